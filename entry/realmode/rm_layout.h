// Layout constants of the setup shared by its assembly, its C++ and its
// build checks.
#pragma once

// Bytes kept free below the stack pointer of setup_main: the deepest call
// path's frames plus what a BIOS service uses of the caller's stack.  The
// build measures the path (-fstack-usage) and fails when it does not fit.
#define SETUP_STACK_RESERVE 0x400
// What a BIOS service may use of the caller's stack, counted into the above.
#define SETUP_BIOS_STACK_USE 0x100
#define SETUP_SIGNATURE 0x5A5AAA55
