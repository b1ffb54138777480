// The boot heap and memcpy.  Built with loop-pattern recognition off, so
// that the copy loops do not turn back into calls of memcpy.
#include "base/boot_heap.h"

#include "base/early_console.h"

alignas(64) uint8_t bump_heap_area[bump_heap_size];
uint64_t bump_heap_start;
uint64_t bump_heap_end;
uint64_t bump_heap_next;
uint32_t bump_heap_live_blocks;

void bump_heap_place() {
    bump_heap_start = reinterpret_cast<uintptr_t>(bump_heap_area);
    bump_heap_end = bump_heap_start + bump_heap_size;
}

void* bump_heap_alloc(int32_t size) {
    if (size < 0) return nullptr;
    // An unplaced heap would hand out address 0 and low memory.
    if (bump_heap_start == 0) return nullptr;
    uint64_t pos = bump_heap_next ? bump_heap_next : bump_heap_start;
    pos = (pos + 7) & ~uint64_t{7};
    bump_heap_next = pos + static_cast<uint32_t>(size);
    if (bump_heap_next < bump_heap_end || bump_heap_end == 0) {
        ++bump_heap_live_blocks;
        return reinterpret_cast<void*>(static_cast<uintptr_t>(pos));
    }
    return nullptr;
}

void bump_heap_free(void*) {
    if (--bump_heap_live_blocks == 0) bump_heap_next = bump_heap_start;
}

namespace {
constexpr size_t string_move_threshold = 512;
}

extern "C" void* BOOT_LIBC(memcpy)(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    const uintptr_t du = reinterpret_cast<uintptr_t>(d), su = reinterpret_cast<uintptr_t>(s);
    if (su >= du || du - su >= n) {
        // Long copies (segments of the kernel, large literals) go through
        // the processor's string move, still 8 bytes per step, which runs
        // at the memory's speed; short ones through the loop.
        if (n >= string_move_threshold) {
            size_t words = n / 8;
            asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
            n &= 7;
        }
        for (; n >= 8; n -= 8, d += 8, s += 8) {
            uint64_t w;
            __builtin_memcpy(&w, s, 8);
            __builtin_memcpy(d, &w, 8);
        }
        while (n--) *d++ = *s++;
        return dst;
    }
    print_warning("Avoiding potentially unsafe overlapping memcpy()!");
    while (n--) d[n] = s[n];
    return dst;
}
