// The formatter on arbitrary format strings: no crash, no sanitizer report,
// never a byte written outside the buffer, the same result whatever the
// buffer size.
//
// Input: one byte of buffer size, 32 bytes of argument values (eight 32-bit
// numbers, any value, so '*' widths and precisions include huge, negative
// and the most negative int), then the format string.  The format is walked
// with the formatter's grammar to give every argument it will fetch a value
// of the right kind: numbers from the input, and for %s / %ls a pointer to a
// valid NUL-terminated string (or null).
// fuzz-sources: base/format.cpp
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/format.h"

namespace {

constexpr int kSlots = 16;
constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xa5;

enum class slot_kind { int32, int64, text, wide_text };

// Assigns a kind to each argument the format fetches, in order.  Returns
// the number of slots; the format is cut before a conversion that would
// need more than kSlots.
int plan_arguments(char* format, slot_kind* kinds) {
    int n = 0;
    char* p = format;
    while (*p) {
        if (*p++ != '%') continue;
        char* start = p - 1;
        if (*p == '%') {
            ++p;
            continue;
        }
        int need = 0;
        slot_kind local[3];
        while (*p && strchr("-+ #0", *p)) ++p;
        if (*p == '*') {
            local[need++] = slot_kind::int32;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                local[need++] = slot_kind::int32;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        bool l = false, ll = false;
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            l = true;
            if (*p == 'l') {
                ++p;
                ll = true;
            }
        }
        const char c = *p;
        if (c && strchr("diouxXc", c)) {
            local[need++] = (l || ll) && c != 'c' ? slot_kind::int64 : slot_kind::int32;
        } else if (c == 'p') {
            local[need++] = slot_kind::int64;
        } else if (c == 's') {
            local[need++] = l && !ll ? slot_kind::wide_text : slot_kind::text;
        }
        // An unknown conversion ends the output, but the formatter has read
        // its '*' width and precision by then: they need slots too.
        const bool stops = !(c && strchr("diouxXcps", c));
        if (n + need > kSlots) {
            *start = 0;
            return n;
        }
        for (int i = 0; i < need; ++i) kinds[n++] = local[i];
        if (stops) return n;
        ++p;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 33) return 0;
    const size_t buffer_size = data[0];
    int32_t numbers[8];
    memcpy(numbers, data + 1, sizeof numbers);
    std::vector<char> format(data + 33, data + size);
    format.push_back(0);

    // The strings that %s and %ls may receive.
    static const char text[] = "text \xc3\xa9 \xff end";
    uint16_t wide[9];
    for (int i = 0; i < 8; ++i) wide[i] = static_cast<uint16_t>(numbers[i] ^ (numbers[(i + 3) & 7] >> 16));
    wide[8] = 0;

    slot_kind kinds[kSlots];
    const int count = plan_arguments(format.data(), kinds);
    uint64_t args[kSlots] = {};
    for (int i = 0; i < count; ++i) {
        const int32_t v = numbers[i & 7];
        switch (kinds[i]) {
            case slot_kind::int32: args[i] = static_cast<uint32_t>(v); break;
            case slot_kind::int64:
                args[i] = static_cast<uint64_t>(static_cast<uint32_t>(numbers[(i + 1) & 7])) << 32 |
                          static_cast<uint32_t>(v);
                break;
            case slot_kind::text: args[i] = v % 5 == 0 ? 0 : reinterpret_cast<uintptr_t>(text); break;
            case slot_kind::wide_text: args[i] = v % 5 == 0 ? 0 : reinterpret_cast<uintptr_t>(wide); break;
        }
    }

#define FORMAT_ARGS args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9], \
                    args[10], args[11], args[12], args[13], args[14], args[15]
    const int whole = boot_format::snprintf(nullptr, 0, format.data(), FORMAT_ARGS);

    std::vector<unsigned char> area(kGuard + buffer_size + kGuard, kGuardByte);
    char* buffer = reinterpret_cast<char*>(area.data() + kGuard);
    const int n = boot_format::snprintf(buffer, buffer_size, format.data(), FORMAT_ARGS);
#undef FORMAT_ARGS

    if (n != whole || n < 0) __builtin_trap();
    for (size_t i = 0; i < kGuard; ++i)
        if (area[i] != kGuardByte || area[kGuard + buffer_size + i] != kGuardByte) __builtin_trap();
    if (buffer_size > 0) {
        const size_t end = static_cast<size_t>(n) < buffer_size ? static_cast<size_t>(n) : buffer_size - 1;
        if (buffer[end] != 0) __builtin_trap();
    }
    return 0;
}
