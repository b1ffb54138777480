// Slot counting and choice for the random physical placement, and the
// virtual position drawn from the seed.
#include <gtest/gtest.h>

#include <random>

#include "efi_stub/placement.h"
#include "map_builder.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t buffer = 72 * MiB;  // a 2 MiB multiple, as the stub asks for
constexpr uint64_t pages(uint64_t bytes) { return bytes / 4096; }

uint64_t pick(test_map& m, uint32_t seed, uint64_t max = ~0ull, bool soft_reserve = true, uint64_t size = buffer) {
    uint64_t addr = 0;
    if (!pick_random_slot(m.table(), size, placement_alignment, placement_min_address, max, seed, soft_reserve, &addr))
        return 0;
    return addr;
}

TEST(Placement, ExactFitGivesOneSlotAndOnePageLessNone) {
    test_map exact;
    exact.add(EfiConventionalMemory, 64 * MiB, pages(buffer));
    EXPECT_EQ(pick(exact, 0), 64 * MiB);
    EXPECT_EQ(pick(exact, 0xffffffff), 64 * MiB);
    EXPECT_EQ(exact.table()->descriptor(0)->VirtualStart, 1u);

    test_map short_by_a_page;
    short_by_a_page.add(EfiConventionalMemory, 64 * MiB, pages(buffer) - 1);
    EXPECT_EQ(pick(short_by_a_page, 0), 0u);
}

// Regions that are not conventional memory, hot-pluggable, below 16 MiB or
// unaligned leave no slot or fewer; the slots are numbered in map order.
TEST(Placement, SlotsInMapOrder) {
    test_map m;
    m.add(EfiConventionalMemory, 0, pages(16 * MiB))                                         // below the minimum
        .add(EfiBootServicesData, 16 * MiB, pages(256 * MiB))                               // not free
        .add(EfiConventionalMemory, 300 * MiB + 0x1000, pages(buffer + 4 * MiB - 0x1000))   // 300+2..: 2 slots
        .add(EfiConventionalMemory, 1 * GiB, pages(buffer + 16 * MiB), EFI_MEMORY_HOT_PLUGGABLE)
        .add(EfiConventionalMemory, 2 * GiB, pages(buffer + 14 * MiB));                     // 8 slots
    // 10 slots in all: seed 0x80000000 takes the sixth, the fourth of the last region.
    EXPECT_EQ(pick(m, 0), 302 * MiB);
    EXPECT_EQ(pick(m, 0x19999999), 302 * MiB);
    EXPECT_EQ(pick(m, 0x1999999a), 304 * MiB);
    EXPECT_EQ(pick(m, 0x80000000), 2 * GiB + 6 * MiB);
    EXPECT_EQ(pick(m, 0xffffffff), 2 * GiB + 14 * MiB);
    EXPECT_EQ(m.table()->descriptor(0)->VirtualStart, 0u);
    EXPECT_EQ(m.table()->descriptor(2)->VirtualStart, 2u);
    EXPECT_EQ(m.table()->descriptor(3)->VirtualStart, 0u);
    EXPECT_EQ(m.table()->descriptor(4)->VirtualStart, 8u);
}

TEST(Placement, MoreReliableMemoryAloneTakesPart) {
    test_map m;
    m.add(EfiConventionalMemory, 1 * GiB, pages(buffer + 198 * MiB))  // 100 slots
        .add(EfiConventionalMemory, 3 * GiB, pages(buffer + 4 * MiB), EFI_MEMORY_MORE_RELIABLE);  // 3 slots
    std::mt19937 rng(7);
    for (uint32_t seed : {0u, 0x55555555u, 0xaaaaaaabu, 0xffffffffu, uint32_t(rng()), uint32_t(rng())}) {
        const uint64_t a = pick(m, seed);
        EXPECT_GE(a, 3 * GiB);
        EXPECT_LE(a, 3 * GiB + 4 * MiB);
    }
}

TEST(Placement, SoftReservedExcludedOnlyWhileHonoured) {
    test_map m;
    m.add(EfiConventionalMemory, 1 * GiB, pages(buffer), EFI_MEMORY_SP);
    EXPECT_EQ(pick(m, 0, ~0ull, true), 0u);
    EXPECT_EQ(pick(m, 0, ~0ull, false), 1 * GiB);
}

// On 32-bit firmware the maximum is 0xffffffff: a region across 4 GiB is cut there.
TEST(Placement, RegionAcrossFourGiBIsCutAtTheMaximum) {
    test_map m;
    m.add(EfiConventionalMemory, 3 * GiB, pages(2 * GiB));
    const uint64_t top = pick(m, 0xffffffff, 0xffffffff);
    EXPECT_EQ(top, 4 * GiB - buffer);
    EXPECT_EQ(pick(m, 0xffffffff), 5 * GiB - buffer);
}

// Descriptors whose numbers do not fit in 64 bits contribute nothing: an end
// past 2^64 must not wrap to low addresses (below the 16 MiB minimum), nor a
// start rounded up past 2^64 wrap to 0.
TEST(Placement, DescriptorsPastTheTopOfTheAddressSpaceGiveNoSlot) {
    struct wrap_case {
        const char* what;
        uint64_t start, pages;
    };
    const wrap_case cases[] = {
        {"end passes 2^64", 0xfffffffffff00000ull, 0x10000},
        {"end passes 2^64 far", 0xffffffff00000000ull, 1ull << 40},
        {"byte count passes 2^64", 0, 1ull << 52},
        {"byte count far past 2^64", 32 * MiB, ~0ull},
        {"start rounds up past 2^64", 0xfffffffffff01000ull, 0xff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_map m;
        m.add(EfiConventionalMemory, c.start, c.pages);
        uint64_t addr = 0;
        EXPECT_FALSE(pick_random_slot(m.table(), 2 * MiB, placement_alignment, placement_min_address, ~0ull, 0, true, &addr))
            << std::hex << addr;
        EXPECT_EQ(m.table()->descriptor(0)->VirtualStart, 0u);
    }
    // The last whole 2 MiB slot below 2^64 is still found.
    test_map top;
    top.add(EfiConventionalMemory, 0xffffffffffc00000ull, 0x400);
    EXPECT_EQ(pick(top, 0xffffffff, ~0ull, true, 2 * MiB), 0xffffffffffe00000ull);
    // A total beyond 2^32 slots keeps the seed's proportion.
    test_map huge;
    huge.add(EfiConventionalMemory, 16 * MiB, 1ull << 41);  // 2^32 slots of 2 MiB each
    huge.add(EfiConventionalMemory, 1ull << 54, 1ull << 41);
    EXPECT_GT(pick(huge, 0xffffffff, ~0ull, true, 2 * MiB), 1ull << 54);
    // A size of 0, or one that cannot be rounded up to a page, fits nowhere.
    test_map all;
    all.add(EfiConventionalMemory, 16 * MiB, 1ull << 40);
    for (const uint64_t size : {0ull, ~0ull, ~0ull - 4094}) {
        uint64_t addr = 0;
        EXPECT_FALSE(pick_random_slot(all.table(), size, placement_alignment, placement_min_address, ~0ull, 0x80000000,
                                      true, &addr))
            << std::hex << size << " " << addr;
    }
}

// Descriptors closer together than the structure overlap, and the last
// one reaches past the map: no slot, and the map is not written.
TEST(Placement, ADescriptorSizeBelowTheDescriptorGivesNoSlot) {
    for (const uint64_t stride : {0ull, 1ull, 24ull, 39ull}) {
        SCOPED_TRACE(stride);
        test_map m;
        m.add(EfiConventionalMemory, 64 * MiB, pages(buffer) * 4);
        m.table()->desc_stride = stride;
        m.table()->used_bytes = 48;
        EXPECT_EQ(pick(m, 0), 0u);
        EXPECT_EQ(m.table()->descriptor(0)->VirtualStart, 0u);
    }
    test_map plain(40);
    plain.add(EfiConventionalMemory, 64 * MiB, pages(buffer));
    EXPECT_EQ(pick(plain, 0), 64 * MiB);
}

TEST(Placement, AlignmentAndMinimumDefaults) {
    test_map m;
    m.add(EfiConventionalMemory, 0, pages(64 * 1024));
    uint64_t addr = 1;
    ASSERT_TRUE(pick_random_slot(m.table(), 4096, 0, 0, ~0ull, 0, true, &addr));
    EXPECT_EQ(addr, 4096u);  // alignment raised to 4096, minimum 0 becomes it
    EXPECT_EQ(m.table()->descriptor(0)->VirtualStart, 15u);
    ASSERT_TRUE(pick_random_slot(m.table(), 100, 16, 0, ~0ull, 0xffffffff, true, &addr));
    EXPECT_EQ(addr, 60 * 1024u);  // size rounded up to a page
}

TEST(Placement, VirtualPositionFromSeed) {
    const uint64_t extent = 0x3e30000;
    EXPECT_EQ(virtual_position_from_seed(0, extent), 0x1000000u);
    EXPECT_EQ(virtual_position_from_seed(0x00000000ffffffffull, extent), 0x1000000u);  // low half unused
    const uint64_t top = virtual_position_from_seed(0xffffffff00000000ull, extent);
    EXPECT_EQ(top, 0x3c000000u);
    std::mt19937_64 rng(1);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t v = virtual_position_from_seed(rng(), extent);
        ASSERT_EQ(v % placement_alignment, 0u);
        ASSERT_GE(v, 0x1000000u);
        ASSERT_LE(v + extent, 0x40000000u);
    }
    // A kernel as large as the window, or larger, stays at the default.
    for (const uint64_t big : {virtual_window, virtual_window + 0x200000})
        EXPECT_EQ(virtual_position_from_seed(0xffffffff00000000ull, big), 0x1000000u) << big;
}

TEST(Placement, OldAmiFirmware) {
    const CHAR16 ami[] = u"American Megatrends";
    const CHAR16 longer[] = u"American MegatrendsX";
    const CHAR16 edk[] = u"EDK II";
    EXPECT_TRUE(ami_old_firmware(0x20000, ami));
    EXPECT_TRUE(ami_old_firmware(0x10000, ami));
    EXPECT_FALSE(ami_old_firmware(0x20001, ami));
    EXPECT_FALSE(ami_old_firmware(0x20000, longer));
    EXPECT_FALSE(ami_old_firmware(0x20000, edk));
}

}  // namespace
