// The standard memory and string routines of the image (memcpy, with its
// overlap guard, lives with the boot heap; memmove's ascending copies go
// through it).  Built with loop-pattern
// recognition off, so that the compiler does not turn these loops back into
// calls of themselves.
#include "libc.h"

namespace {
// From this many bytes on, runs are moved and filled with the processor's
// string instructions (8 bytes per step, at the memory's speed, as memcpy
// does); shorter ones through the loops.
constexpr size_t string_move_threshold = 512;
}  // namespace

extern "C" {

void* BOOT_LIBC(memset)(void* dst, int c, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto b = static_cast<unsigned char>(c);
    uint64_t word = 0x0101010101010101ull * b;
    while (n && (reinterpret_cast<uintptr_t>(d) & 7)) {
        *d++ = b;
        --n;
    }
    if (n >= string_move_threshold) {
        size_t words = n / 8;
        asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(word) : "memory");
        n &= 7;
    }
    for (; n >= 8; n -= 8, d += 8) __builtin_memcpy(d, &word, 8);
    while (n--) *d++ = b;
    return dst;
}

// Forwards whenever the destination does not start inside the source (the
// ascending copy then reads every byte before it is overwritten): that is
// memcpy's own safe case.  Backwards otherwise.  The direction flag stays
// clear throughout (an exception taken in the middle runs handlers that rely
// on it), so a long backward move goes in chunks no longer than the
// distance between destination and source, from the top down, each one an
// ascending copy that does not overlap itself and overwrites only source
// bytes already moved; a short distance goes word by word.
void* BOOT_LIBC(memmove)(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d == s || n == 0) return dst;
    // How far the destination lies above the source; one below the source
    // wraps to a distance beyond any length, and moves in one ascending copy
    // (so does one far enough above not to overlap).
    const size_t distance = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);
    if (distance >= string_move_threshold) {
        while (n) {
            const size_t chunk = n < distance ? n : distance;
            n -= chunk;
            BOOT_LIBC(memcpy)(d + n, s + n, chunk);
        }
        return dst;
    }
    d += n;
    s += n;
    for (; n >= 8; n -= 8) {
        d -= 8;
        s -= 8;
        uint64_t w;
        __builtin_memcpy(&w, s, 8);
        __builtin_memcpy(d, &w, 8);
    }
    while (n--) *--d = *--s;
    return dst;
}

int BOOT_LIBC(memcmp)(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

size_t BOOT_LIBC(strlen)(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t BOOT_LIBC(strnlen)(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

int BOOT_LIBC(strcmp)(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) ++x, ++y;
    return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int BOOT_LIBC(strncmp)(const char* a, const char* b, size_t n) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (; n; --n, ++x, ++y) {
        if (*x != *y) return *x < *y ? -1 : 1;
        if (!*x) return 0;
    }
    return 0;
}

char* BOOT_LIBC(strchr)(const char* s, int c) {
    const char ch = static_cast<char>(c);
    for (;; ++s) {
        if (*s == ch) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

char* BOOT_LIBC(strstr)(const char* haystack, const char* needle) {
    const size_t n = BOOT_LIBC(strlen)(needle);
    if (n == 0) return const_cast<char*>(haystack);
    for (; *haystack; ++haystack)
        if (*haystack == *needle && BOOT_LIBC(strncmp)(haystack, needle, n) == 0) return const_cast<char*>(haystack);
    return nullptr;
}

}  // extern "C"
