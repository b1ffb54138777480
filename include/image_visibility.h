/* Forced into every image translation unit: every symbol, declared or
 * defined, is hidden, so that code reaches globals and functions relative to
 * the instruction pointer and the link needs no GOT and no run-time
 * relocation. */
#pragma GCC visibility push(hidden)
