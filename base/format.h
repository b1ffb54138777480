// The image's printf-style formatter.
//
// A small subset of the printf family with rules of its own:
//   flags '-', '+', ' ', '#', '0'; width and precision as digits or '*';
//   lengths hh, h, l, ll; conversions c d i o u x X p s and "%%".
//   * Any other conversion character (or the end of the format) ends the
//     output; the rest of the format is ignored.
//   * %p prints a 64-bit value as hexadecimal with precision 16 by default,
//     with "0x" only under '#'.
//   * '#' with x, X and p prints "0x"/"0X" whenever the precision is above
//     0, so zero prints as "0x0".
//   * %s of a null pointer prints "(null)" when the precision is at least 6,
//     nothing otherwise.
//   * %ls and %lc take UTF-16 text and write it as UTF-8; a lone surrogate
//     becomes U+FFFD; a multi-byte character that does not fit the buffer is
//     never stored in part (a NUL goes where its first byte would be).
//   * The result is the length of the whole output, not counting the NUL,
//     whether or not it fit; an output longer than INT32_MAX bytes reports
//     INT32_MAX, so "result >= size" always means "cut".
// No allocation, no global state, no firmware: the formatter serves the
// EFI stub and the code that runs after the firmware alike.
//
// In the image these are the plain C symbols vsnprintf and snprintf.  In
// the host test build they live in namespace boot_format, so the host's C
// library keeps its own; a using-directive lets image code call them by
// their plain names in both builds (such code never includes <stdio.h>).
#pragma once

#include <stdarg.h>
#include <stdint.h>

#if defined(BOOT_HOST_BUILD)
namespace boot_format {
#else
extern "C" {
#endif

// Formats into buffer (size bytes; nothing is stored when size is 0) and
// always NUL-terminates when size > 0.  The argument list is read from a
// private copy; the caller's list is left as it was.
int vsnprintf(char* buffer, uint64_t size, const char* format, va_list args);
int snprintf(char* buffer, uint64_t size, const char* format, ...);

}

#if defined(BOOT_HOST_BUILD)
using namespace boot_format;
#endif
