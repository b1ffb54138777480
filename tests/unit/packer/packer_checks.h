// What the packer's tests check of a payload, shared by its test files.
#pragma once

#include "packer.h"
#include "unit/packer/fixture_elf.h"

#include <gtest/gtest.h>

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <cstdint>
#include <vector>

namespace packer_checks {

inline constexpr uint64_t V = 0xffffffff81000000ull;  // link address of physical 16 MiB

inline uint32_t u32_at(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | (uint32_t)v[at + 3] << 24;
}

inline std::vector<uint8_t> decompress(const std::vector<uint8_t>& payload) {
    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    EXPECT_FALSE(ZSTD_isError(frame));
    EXPECT_EQ(frame + 4, payload.size());  // one frame, then the u32 length
    // As large as the trailing length says (a wrong one fails here or below).
    std::vector<uint8_t> out(payload.size() < 4 ? 0 : u32_at(payload, payload.size() - 4));
    size_t n = ZSTD_decompress(out.data(), out.size(), payload.data(), frame);
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// Packs `k`: refused with just `refusal` when that is set (false), packed
// otherwise (true; a fatal failure if not).
inline bool packs_unless_refused(const fixture::kernel& k, const char* refusal, packer::pack_result& r) {
    r = packer::pack_kernel(k.bytes(), {.level = 1});
    if (refusal) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, refusal);
        return false;
    }
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok;
}

}  // namespace packer_checks
