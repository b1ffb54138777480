/* Forced into every zstd file of the image build: the memory routines
 * that the library calls directly.  The image defines them itself; they keep
 * default visibility so that the same objects also link into host tests. */
#include <stddef.h>
#pragma GCC visibility push(default)
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
#pragma GCC visibility pop
