// What the fuzz targets share: the check that stops a run with the rule it
// broke, little-endian field access in byte buffers, and the values most
// firmware-table and memory-map inputs are drawn from.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Shown with a failed check when not empty (a target's input in words).
inline std::string context;

[[noreturn]] inline void check_failed(const char* rule, int line) {
    fprintf(stderr, "check failed: %s (line %d)\n", rule, line);
    if (!context.empty()) fprintf(stderr, "%s\n", context.c_str());
    abort();
}

template <typename T>
T get(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void put(uint8_t* p, T v) {
    memcpy(p, &v, sizeof v);
}

// An address or size: any 64-bit value, or one on the page, 2 MiB or
// 1 GiB grid, where the interesting layouts are.
inline uint64_t grid_value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return in.ConsumeIntegral<uint64_t>();
        case 1: return uint64_t(in.ConsumeIntegral<uint32_t>()) << 12;
        case 2: return uint64_t(in.ConsumeIntegral<uint16_t>()) << 21;
        case 3: return uint64_t(in.ConsumeIntegral<uint8_t>()) << 30;
        default: return (uint64_t(in.ConsumeIntegral<uint16_t>()) << 21) + in.ConsumeIntegral<uint16_t>();
    }
}

}  // namespace fuzz

#define CHECK(cond)                                  \
    do {                                             \
        if (!(cond)) fuzz::check_failed(#cond, __LINE__); \
    } while (0)
