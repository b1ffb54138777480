// The boot heap and memcpy with its overlap guard.
#include "base/boot_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/early_console.h"
#include "sim/sim_machine.h"
#include "synthetic_kernel.h"

namespace {

// Every test starts from a cleared heap that has just been placed, because the heap's state sits
// in globals that outlive a test. start is then the address of the first block and the place to
// which the heap rewinds.
struct BootHeap : ::testing::Test {
    uint64_t start = 0;
    void SetUp() override {
        synth::reset_heap();
        bump_heap_place();
        start = bump_heap_start;
    }
    // Addresses as integers, so that tests can add offsets to them; a null result reads as 0.
    uint64_t alloc(int32_t n) { return reinterpret_cast<uintptr_t>(bump_heap_alloc(n)); }
};

TEST_F(BootHeap, BlocksFollowEachOtherOnEightByteBoundaries) {
    EXPECT_EQ(start, reinterpret_cast<uintptr_t>(bump_heap_area));
    EXPECT_EQ(bump_heap_end, start + 0x30000);
    EXPECT_EQ(alloc(3), start);
    // The 3-byte block ends at start + 3, which is rounded up to start + 8; the 5-byte one ends at
    // start + 13, rounded up to start + 16. The empty block takes no room but still counts, hence
    // 4 live blocks at the end.
    EXPECT_EQ(alloc(5), start + 8);
    EXPECT_EQ(alloc(0), start + 16);  // a zero-size block is a live block
    EXPECT_EQ(alloc(1), start + 16);
    EXPECT_EQ(bump_heap_live_blocks, 4u);
}

TEST_F(BootHeap, LimitsAndExhaustion) {
    EXPECT_EQ(alloc(0x2ffff), start);  // ends one byte below the end
    bump_heap_free(nullptr);
    EXPECT_EQ(alloc(0x30000), 0u);     // would end exactly at the end
    EXPECT_EQ(alloc(8), 0u);           // exhausted until every block is back
    EXPECT_EQ(alloc(0), 0u);
    EXPECT_EQ(alloc(8), 0u);
    EXPECT_EQ(bump_heap_live_blocks, 0u);

    // A fresh heap, this time with one live block when space runs out. Giving that block back ends
    // the exhaustion, so 8 bytes fit at start again.
    SetUp();
    ASSERT_EQ(alloc(16), start);
    EXPECT_EQ(alloc(0x30000), 0u);
    EXPECT_EQ(alloc(8), 0u);
    bump_heap_free(nullptr);
    EXPECT_EQ(alloc(8), start);
}

TEST_F(BootHeap, NegativeSizeChangesNothing) {
    alloc(8);
    const uint64_t next = bump_heap_next;
    // Unlike a request that is too large, a negative one does not exhaust the heap.
    EXPECT_EQ(alloc(-1), 0u);
    EXPECT_EQ(alloc(INT32_MIN), 0u);
    EXPECT_EQ(bump_heap_next, next);
    EXPECT_EQ(bump_heap_live_blocks, 1u);
}

TEST_F(BootHeap, ReleaseResetsOnlyWhenTheLastBlockGoes) {
    alloc(8);
    alloc(8);
    const uint64_t next = bump_heap_next;
    // The pointer plays no part in a release: only the live count matters, here going from 2 to 1
    // and then to 0.
    bump_heap_free(nullptr);
    EXPECT_EQ(bump_heap_next, next);
    bump_heap_free(nullptr);
    EXPECT_EQ(bump_heap_next, start);
    EXPECT_EQ(alloc(8), start);
}

TEST_F(BootHeap, NoEndMeansEveryAllocationSucceeds) {
    bump_heap_end = 0;
    // Each block is larger than the 0x30000 bytes placed by SetUp, so the test compares addresses
    // and never writes to them.
    EXPECT_EQ(alloc(0x100000), start);
    EXPECT_EQ(alloc(0x100000), start + 0x100000);
}

TEST_F(BootHeap, UnplacedHeapGivesNoBlocks) {
    // This leaves the end at 0 too, which on a placed heap means no limit, so the missing start
    // has to be what refuses the request.
    synth::reset_heap();
    EXPECT_EQ(bump_heap_alloc(8), nullptr);
    EXPECT_EQ(bump_heap_alloc(0), nullptr);
    EXPECT_EQ(bump_heap_live_blocks, 0u);
    EXPECT_EQ(bump_heap_next, 0u);
}

// memcpy against a reference move, over sizes and relative positions.  The
// warning appears exactly when the destination overlaps the source from
// above.
TEST(Memcpy, MatchesMemmoveAndWarnsOnlyOnUpwardOverlap) {
    sim::reset();
    auto& uart = sim::current().add_uart(0x3f8);
    // Also makes this UART the console, so the warning can be read from its output.
    uart_configure(0x3f8, 115200);
    const std::string warning = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";
    for (int n = 0; n <= 33; ++n) {
        for (int shift = -9; shift <= 9; ++shift) {
            std::vector<uint8_t> a(96), ref(96);
            for (size_t i = 0; i < a.size(); ++i) a[i] = ref[i] = uint8_t(i * 13 + 1);
            // With at most 33 bytes and a shift of 9, the copies stay within bytes 31 to 81 of the
            // 96.
            const int src = 40, dst = src + shift;
            uart.output.clear();
            void* r = boot_memcpy(a.data() + dst, a.data() + src, n);
            std::memmove(ref.data() + dst, ref.data() + src, n);
            ASSERT_EQ(r, a.data() + dst);
            ASSERT_EQ(a, ref) << "n=" << n << " shift=" << shift;
            // A shift of 3 with 5 bytes overlaps by two; a shift of 5 only touches the source's
            // end and must stay silent.
            const bool overlap_up = shift > 0 && shift < n;
            ASSERT_EQ(uart.output, overlap_up ? warning : "") << "n=" << n << " shift=" << shift;
        }
    }
    console_serial_port = 0;
}

// Long copies take the string-move path; the result must not change.
TEST(Memcpy, LongCopiesInEveryPosition) {
    sim::reset();
    for (size_t n : {511u, 512u, 513u, 4099u}) {
        // Shifts of 4100 either way clear even the 4099-byte copy; the small ones overlap it from
        // below and above.
        for (long shift : {-4100L, -9L, -1L, 0L, 1L, 7L, 4100L}) {
            std::vector<uint8_t> a(3 * 4200), ref;
            for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 31 + 7);
            ref = a;
            const long src = 4200, dst = src + shift;
            boot_memcpy(a.data() + dst, a.data() + src, n);
            std::memmove(ref.data() + dst, ref.data() + src, n);
            ASSERT_EQ(a, ref) << "n=" << n << " shift=" << shift;
        }
    }
}

}  // namespace
