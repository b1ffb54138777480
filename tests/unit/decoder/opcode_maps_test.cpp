// The opcode attribute maps as the decoder reaches them at run time: the
// selection tables after set-up, and that every group a word names can be
// resolved.
#include <gtest/gtest.h>

#include <set>

#include "confidential/opcode_maps.h"

namespace {

int filled_slots() {
    int n = 0;
    for (auto& row : escape_map_tables)
        for (auto* p : row) n += p != nullptr;
    for (auto& row : avx_map_tables)
        for (auto* p : row) n += p != nullptr;
    for (auto& row : opcode_group_tables)
        for (auto* p : row) n += p != nullptr;
    for (auto* p : xop_map_tables) n += p != nullptr;
    return n;
}

TEST(OpcodeMaps, RuntimeInitFillsExactlyTheArraysThatExist) {
    decoder_tables_runtime_init();
    EXPECT_EQ(78, filled_slots());
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(nullptr, escape_map_tables[0][v]);
        for (int e = 1; e <= 3; ++e) EXPECT_EQ(avx_map_tables[e][v], escape_map_tables[e][v]);
    }
    EXPECT_EQ(nullptr, avx_map_tables[7][1]);
    EXPECT_EQ(nullptr, avx_map_tables[0][0]);
    EXPECT_EQ(nullptr, avx_map_tables[8][0]);
    // Running it again changes nothing.
    decoder_tables_runtime_init();
    EXPECT_EQ(78, filled_slots());
}

// Every group number carried by any word has an array, or is one of the
// groups whose members carry nothing of their own; every group array is
// named by some word; every variant array above 0 is reachable through a
// variant-marked entry (escapes, groups) or by pp (VEX maps).
TEST(OpcodeMaps, EveryGroupIsResolvableAndEveryArrayReachable) {
    decoder_tables_runtime_init();
    const std::set<unsigned> without_array = {1, 2, 3, 12, 19, 20, 22, 23};
    std::set<unsigned> named;
    auto note = [&](opcode_attr_word w) {
        if (opcode_attr::group_of(w)) named.insert(opcode_attr::group_of(w));
    };
    for (int b = 0; b < 256; ++b) note(primary_opcode_attrs[b]);
    for (int m = 0; m < 32; ++m)
        for (int v = 0; v < 4; ++v)
            if (avx_map_tables[m][v])
                for (int b = 0; b < 256; ++b) note(avx_map_tables[m][v][b]);
    for (auto* t : xop_map_tables)
        if (t)
            for (int b = 0; b < 256; ++b) note(t[b]);
    for (unsigned g : named)
        EXPECT_TRUE(opcode_group_tables[g][0] != nullptr || without_array.count(g)) << g;
    for (unsigned g = 0; g < 32; ++g) {
        if (!opcode_group_tables[g][0]) {
            for (int v = 1; v < 4; ++v) EXPECT_EQ(nullptr, opcode_group_tables[g][v]) << g;
            continue;
        }
        EXPECT_TRUE(named.count(g)) << "group " << g << " is never named";
        for (int v = 1; v < 4; ++v) {
            if (!opcode_group_tables[g][v]) continue;
            for (int r = 0; r < 8; ++r)
                if (opcode_group_tables[g][v][r])
                    EXPECT_TRUE(opcode_group_tables[g][0][r] & opcode_attr::variant)
                        << "group " << g << " variant " << v << " member " << r;
        }
    }
    // Escape variants: a legacy prefix reaches an entry only through a
    // variant-marked base entry; the VEX maps 1-3 may use pp directly.
    for (int e = 1; e <= 3; ++e)
        for (int v = 1; v < 4; ++v)
            for (int b = 0; b < 256; ++b) {
                const opcode_attr_word w = escape_map_tables[e][v][b];
                if (w && !(w & opcode_attr::vex_ok))
                    EXPECT_TRUE(escape_map_tables[e][0][b] & opcode_attr::variant)
                        << "escape " << e << " variant " << v << " opcode " << b;
            }
}

TEST(OpcodeMaps, LookupsOutsideTheirRangeFindNothing) {
    decoder_tables_runtime_init();
    EXPECT_EQ(0u, opcode_attr_avx_map(0x10, 32, 0));
    EXPECT_EQ(0u, opcode_attr_avx_map(0x10, 1, 4));
    EXPECT_EQ(0u, opcode_attr_avx_map(0x10, 0, 0));
    EXPECT_EQ(0u, opcode_attr_avx_map(0xf8, 7, 1));  // map 7 has no 0x66 array
    EXPECT_EQ(0u, opcode_attr_xop_map(0x85, 7));
    EXPECT_EQ(0u, opcode_attr_xop_map(0x85, 11));
    EXPECT_EQ(0x00109000u, opcode_attr_xop_map(0x85, 8));
    EXPECT_EQ(0u, opcode_attr_escape(0x10, 1, 0));  // no escape
    EXPECT_EQ(0x00108000u, opcode_attr_escape(0x10, 1, 1u << opcode_attr::escape_shift));
    EXPECT_EQ(0x00188000u, opcode_attr_escape(0x10, 0, 1u << opcode_attr::escape_shift));
    // A group without an array leaves the base word.
    EXPECT_EQ(0x00009000u, opcode_attr_group(0xc0, 0, 0x00009080));
    for (int b = 0; b < 256; ++b) {
        const int expect = b == 0x66 ? 1 : b == 0xf3 ? 2 : b == 0xf2 ? 3 : 0;
        EXPECT_EQ(expect, prefix_variant_index(static_cast<uint8_t>(b))) << b;
        EXPECT_EQ(primary_opcode_attrs[b], opcode_attr_primary(static_cast<uint8_t>(b)));
    }
}

}  // namespace
