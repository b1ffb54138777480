// The memory and string routines that image code uses.
//
// In the image they are the image's own (base/string.cpp, and memcpy in
// the boot heap's file), with their standard names, since the compiler and
// the zstd library call them too.  In the host test build the C library
// serves the image code, and the image's own routines are built under a
// "boot_" prefix so that tests reach them without replacing the host's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(BOOT_HOST_BUILD)
#include <string.h>
#define BOOT_LIBC(name) boot_##name
#else
#define BOOT_LIBC(name) name
extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
void* memmove(void* dst, const void* src, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);
}
#endif

#if defined(BOOT_HOST_BUILD)
extern "C" {
void* boot_memcpy(void* dst, const void* src, size_t n);
void* boot_memset(void* dst, int c, size_t n);
void* boot_memmove(void* dst, const void* src, size_t n);
int boot_memcmp(const void* a, const void* b, size_t n);
size_t boot_strlen(const char* s);
size_t boot_strnlen(const char* s, size_t max);
int boot_strcmp(const char* a, const char* b);
int boot_strncmp(const char* a, const char* b, size_t n);
char* boot_strstr(const char* haystack, const char* needle);
char* boot_strchr(const char* s, int c);
}
#endif
