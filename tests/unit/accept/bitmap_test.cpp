// The bitmap side of unaccepted memory: the bit runs against a model,
// recording type-15 ranges (mark_unaccepted), accepting through the bitmap
// after firmware, the table checks and the acceptance dispatcher.
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "accept_world.h"
#include "base/paging_globals.h"
#include "confidential/sev_startup.h"
#include "handoff.h"
#include "sim/sev_platform.h"

namespace accept_test {
namespace {

// Applies a random run to a bitmap and to a vector<bool>, then checks both scans against plain
// loops over that model. Bit i is bit i % 8 of byte i / 8, counted from the low end. The seed is
// fixed, so a failing round number can be reproduced.
TEST(bits, RunsAndScansAgainstAModel) {
    std::mt19937_64 rng(42);
    for (int round = 0; round < 4000; ++round) {
        // 1 to 17 bytes, so that runs can stay inside a byte, cross bytes or cross 8-byte words.
        const uint64_t bytes = 1 + rng() % 17;
        const uint64_t nbits = bytes * 8;
        // Exact-size heap buffer: a byte read or written past it is a fault
        // under the sanitizers and a corrupted neighbour otherwise.
        std::unique_ptr<uint8_t[]> map(new uint8_t[bytes]);
        std::vector<bool> model(nbits);
        for (uint64_t i = 0; i < bytes; ++i) {
            map[i] = static_cast<uint8_t>(rng());
            for (int b = 0; b < 8; ++b) model[i * 8 + b] = (map[i] >> b) & 1;
        }
        // first may equal nbits, which forces count to 0; otherwise the run ends at nbits at the
        // latest. With 16 bits and first = 14, count is 0 to 2.
        const uint64_t first = rng() % (nbits + 1);
        const uint64_t count = rng() % (nbits - first + 1);
        const bool set = rng() & 1;
        if (set)
            bits_set_run(map.get(), first, count);
        else
            bits_clear_run(map.get(), first, count);
        for (uint64_t i = first; i < first + count; ++i) model[i] = set;
        // Compares the whole bitmap and not just the run, so a changed neighbour bit shows too.
        for (uint64_t i = 0; i < nbits; ++i) ASSERT_EQ(((map[i / 8] >> (i % 8)) & 1) != 0, model[i]) << round;

        // size may end inside a byte, and set bits beyond it must not be reported. start may lie
        // past size; the model loops then do not run and the expected answer is size, the "none
        // found" result.
        const uint64_t size = rng() % (nbits + 1);
        const uint64_t start = rng() % (nbits + 2);
        uint64_t want_set = size, want_clear = size;
        for (uint64_t i = start; i < size; ++i)
            if (model[i]) {
                want_set = i;
                break;
            }
        for (uint64_t i = start; i < size; ++i)
            if (!model[i]) {
                want_clear = i;
                break;
            }
        ASSERT_EQ(bits_next_set(map.get(), size, start), want_set) << round;
        ASSERT_EQ(bits_next_clear(map.get(), size, start), want_clear) << round;
    }
}

TEST(bits, ScansReadNothingPastTheBitmap) {
    // The bitmap's last byte ends the page before an inaccessible one.
    const long page = sysconf(_SC_PAGESIZE);
    void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(area) + page, page, PROT_NONE), 0);
    // Two bytes before the protected page: bits 0 to 15 are readable, and touching byte 2 faults.
    uint8_t* map = static_cast<uint8_t*>(area) + page - 2;
    map[0] = 0x0f;
    map[1] = 0xf0;
    // Starts at or past the size must give the size without loading the byte they point to; bit
    // 100 would be in byte 12, inside the protected page.
    for (uint64_t start : {16, 17, 24, 100}) {
        EXPECT_EQ(bits_next_set(map, 16, start), 16u) << start;
        EXPECT_EQ(bits_next_clear(map, 16, start), 16u) << start;
    }
    // 0x0f, 0xf0 sets bits 0 to 3 and 12 to 15. From 5 the next set bit is 12; from 12 no clear
    // bit is left, so the scan runs to the end and returns 16.
    EXPECT_EQ(bits_next_set(map, 16, 5), 12u);
    EXPECT_EQ(bits_next_clear(map, 16, 12), 16u);
    munmap(area, 2 * page);
}

TEST(bits, ZeroCountTouchesNothing) {
    // The run's end lies before its start: a "last bit" taken as first +
    // count - 1 would wrap.
    uint8_t map[2] = {0x00, 0x00};
    // With map + 1 the byte before the run is map[0], so a stray write just below the start is
    // seen by the check at the end.
    bits_set_run(map + 1, 0, 0);
    bits_set_run(map, 0, 0);
    bits_clear_run(map, 0, 0);
    EXPECT_EQ(map[0] | map[1], 0);
}

struct mark : world {};

// Whole units that the bitmap covers become set bits; the remaining edges, and whatever lies below
// the base or past the coverage, are accepted at once. A range shorter than two units is accepted
// entirely, even if it holds a whole unit.
TEST_F(mark, RangesRecordedOrAcceptedAtOnce) {
    struct row {
        const char* name;
        uint64_t base, bitmap_bytes;
        uint64_t start, end;
        std::vector<uint64_t> bits;
        std::vector<std::pair<uint64_t, uint64_t>> accepted;
    };
    // Units are 2 MiB, so a bitmap byte covers 16 MiB. In the second row the base is 4 MiB: 1 MiB
    // + 4 KiB up to 4 MiB is accepted, and 4 to 10 MiB becomes bits 0 to 2. In the fourth, 12 to
    // 16 MiB becomes bits 6 and 7, and 16 to 20 MiB is accepted.
    const row rows[] = {
        {"under two units, a whole unit inside", 0, 2, M2 - K4, 2 * M2 + K4, {}, {{M2 - K4, 2 * M2 + K4}}},
        {"edges and the part below the base", 4 * M1, 2, M1 + K4, 10 * M1, {0, 1, 2}, {{M1 + K4, 4 * M1}}},
        {"aligned, inside", 0, 2, 4 * M2, 8 * M2, {4, 5, 6, 7}, {}},
        {"past the coverage", 0, 1, 12 * M1, 20 * M1, {6, 7}, {{16 * M1, 20 * M1}}},
        {"wholly past the coverage", 0, 1, 32 * M1, 40 * M1, {}, {{32 * M1, 40 * M1}}},
        {"ending at the base", 8 * M1, 1, 2 * M1, 8 * M1, {}, {{2 * M1, 8 * M1}}},
        {"ending below the base", 16 * M1, 1, 2 * M1, 8 * M1, {}, {{2 * M1, 8 * M1}}},
        {"empty", 0, 1, 4 * M2, 4 * M2, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs its own start: this drops the pointer to the previous row's table, which
        // no longer exists, and the next make_td() brings a module with no accepted frames.
        reset_accept_globals();
        make_td();
        table_buffer tb(r.bitmap_bytes, r.base);
        unaccepted_memory_table_in_use = tb.t();
        mark_unaccepted(r.start, r.end);
        EXPECT_EQ(tb.set_bits(), r.bits);
        EXPECT_EQ(accepted_runs(), r.accepted);
        EXPECT_TRUE(tb.canary_intact());
    }
}

TEST_F(mark, EmptyRangeAsksNoPlatform) {
    // Neither TDX nor SNP: any acceptance would halt.
    reset_accept_globals();
    table_buffer tb(1, 0);
    unaccepted_memory_table_in_use = tb.t();
    mark_unaccepted(4 * M2, 4 * M2);
    EXPECT_TRUE(tb.set_bits().empty());
}

TEST_F(mark, WithoutATableEverythingIsAccepted) {
    make_td();
    // The range is aligned and would just be marked if there were a table; with no bitmap to
    // record it in, it has to be accepted now.
    mark_unaccepted(4 * M2, 8 * M2);
    EXPECT_EQ(accepted_runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{4 * M2, 8 * M2}}));
}

struct from_bitmap : world {};

// Acceptance works in whole units: a marked unit that the area merely touches is accepted
// completely and its bit cleared, while marked units outside the area keep their bits.
TEST_F(from_bitmap, AcceptsOverlappingRunsWhole) {
    struct row {
        const char* name;
        uint64_t base;
        std::vector<uint64_t> marked;
        uint64_t start, size;
        std::vector<std::pair<uint64_t, uint64_t>> accepted;
        std::vector<uint64_t> left;
    };
    // In the first row the area is 3 to 5 MiB. It touches units 1 and 2, so 2 to 6 MiB is accepted
    // and bits 0 and 3 stay. In the row passing 2^64, start + size wraps to just below 14 MiB; the
    // area must still reach the end of the coverage, so unit 7 is accepted and unit 6, which ends
    // at 14 MiB, is not.
    const row rows[] = {
        {"one run, partly overlapped at both ends", 0, {0, 1, 2, 3}, 3 * M1, 2 * M1, {{M2, 3 * M2}}, {0, 3}},
        {"two runs", 0, {1, 2, 5}, 0, 16 * M1, {{M2, 3 * M2}, {5 * M2, 6 * M2}}, {}},
        {"two runs one clear unit apart", 0, {1, 2, 4}, 0, 16 * M1, {{M2, 3 * M2}, {4 * M2, 5 * M2}}, {}},
        {"all clear", 0, {}, 0, 16 * M1, {}, {}},
        {"area below the base", 32 * M1, {0, 1}, 0, 16 * M1, {}, {0, 1}},
        {"area ending at the base", 32 * M1, {0, 1}, 16 * M1, 16 * M1, {}, {0, 1}},
        {"area starting below the base", 32 * M1, {0, 1, 3}, 16 * M1, 20 * M1, {{32 * M1, 36 * M1}}, {3}},
        {"area whose end passes 2^64", 0, {6, 7}, 14 * M1, ~0ull, {{14 * M1, 16 * M1}}, {6}},
        {"area beyond the coverage", 0, {6, 7}, 15 * M1, 100 * M1, {{14 * M1, 16 * M1}}, {6}},
        {"marked run longer than the area", 0, {2, 3, 4, 5}, 4 * M1, M2, {{4 * M1, 6 * M1}}, {3, 4, 5}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reset_accept_globals();
        make_td();
        table_buffer tb(1, r.base);
        // Sets the bits directly, so the result does not depend on how mark_unaccepted treats
        // edges.
        for (uint64_t b : r.marked) bits_set_run(tb.t()->bitmap, b, 1);
        unaccepted_memory_table_in_use = tb.t();
        accept_from_bitmap(r.start, r.size);
        EXPECT_EQ(accepted_runs(), r.accepted);
        EXPECT_EQ(tb.set_bits(), r.left);
    }
    // Without a table nothing happens.
    reset_accept_globals();
    make_td();
    accept_from_bitmap(0, 16 * M1);
    // accepts also logs refused calls, so an empty log means that no acceptance was even tried.
    EXPECT_TRUE(td->accepts.empty());
}

TEST_F(from_bitmap, SnpGuestAcceptsByPageStateChanges) {
    sim::sev_platform p(*m);
    p.make_guest(sim::sev_platform::kind::snp);
    cc_status = 7;
    snp_guest_confirmed = 0;
    const uint64_t base = 0x40000000;
    m->add_memory(base, 8 * M2);
    p.rmp_set(base, 4 * M2, false, false);
    table_buffer tb(1, base);
    bits_set_run(tb.t()->bitmap, 1, 2);
    unaccepted_memory_table_in_use = tb.t();
    accept_from_bitmap(base, 8 * M2);
    // Two 2 MiB units are 2 * 512 = 1024 pages, with one trace entry for each 4 KiB page. The
    // first is the start of unit 1, base + 2 MiB.
    EXPECT_EQ(p.traced("psc ").size(), 1024u);
    EXPECT_EQ(p.traced("psc ").front(), "psc 0x40200000 private");
    EXPECT_TRUE(p.rmp_at(base + M2).validated);
    // The last page of unit 2 is validated, while unit 0, whose bit was clear, is left alone.
    EXPECT_TRUE(p.rmp_at(base + 3 * M2 - K4).validated);
    EXPECT_FALSE(p.rmp_at(base).validated);
    EXPECT_TRUE(tb.set_bits().empty());
    // reset_accept_globals() does not cover these two globals, so they are put back here for the
    // tests that follow.
    cc_status = 0;
    snp_guest_confirmed = 0;
}

struct dispatch : world {};

TEST_F(dispatch, PlatformTestedOnce) {
    make_td();
    int probes = 0;
    // Returning false lets the CPUID table still answer, so the hook counts the queries without
    // changing them. The second range must use the remembered platform and not ask leaf 0x21
    // again.
    m->cpuid_hook = [&](uint32_t leaf, uint32_t, hw::cpuid_result*) {
        if (leaf == 0x21) ++probes;
        return false;
    };
    accept_range_for_platform(0, M2);
    accept_range_for_platform(M2, 2 * M2);
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(td->is_accepted(0, 2 * M2));
}

TEST_F(dispatch, FailuresHaltWithTheirMessages) {
    // Neither TDX nor SNP.
    EXPECT_THROW(accept_range_for_platform(0, M2), sim::halted);
    // This message keeps its own newline, hence three before the halt line; the TDX message below
    // has two.
    EXPECT_EQ(console(), "\n\nCannot accept memory: unknown platform\n\n\n -- System halted");

    // A refused TDX acceptance: the message loses its newline.
    uart->output.clear();
    // The platform answer is remembered after the first probe, so it must be cleared before the
    // machine turns into a TD.
    reset_accept_globals();
    make_td();
    // One frame inside the range is already accepted. The module then refuses the 2 MiB page as a
    // size mismatch and that 4 KiB frame as already accepted, so neither size can complete the
    // range.
    td->accepted.insert(K4);
    EXPECT_THROW(accept_range_for_platform(0, M2), sim::halted);
    EXPECT_EQ(console(), "\n\nTDX: Failed to accept memory\n\n -- System halted");
}

TEST_F(dispatch, FatalPrintfDropsOneNewlineOfAWholeText) {
    struct row {
        std::string text, shown;
    };
    const std::string long_text(1100, 'x');
    // The expected texts follow from a limit of 1023 characters plus the NUL. 1022 characters and
    // a newline just fit, and the newline is dropped. With 1023 characters the newline is already
    // cut off, and no further character may be lost. Of two trailing newlines just one goes.
    const row rows[] = {
        {"a\n", "a"},
        {"a\n\n", "a\n"},
        {"a", "a"},
        {long_text + "\n", long_text.substr(0, 1023)},
        {std::string(1022, 'y') + "\n", std::string(1022, 'y')},
        {std::string(1023, 'z') + "\n", std::string(1023, 'z')},  // cut: the NUL took the newline's place
    };
    for (const row& r : rows) {
        uart->output.clear();
        EXPECT_THROW(fatal_printf("%s", r.text.c_str()), sim::halted);
        EXPECT_EQ(console(), "\n\n" + r.shown + "\n\n -- System halted");
    }
}

TEST(table_check, GeometryRefused) {
    struct row {
        uint32_t version, unit;
        uint64_t base, bytes;
        unaccepted_table_check want;
    };
    // The overflow rows wrap in 64 bits. A 2^31 unit times 2^34 bits is 2^65, which wraps to 0;
    // 2^49 + 1 bytes of 4 KiB units wrap to 32 KiB. 2^20 bytes of 2 MiB units cover 2^44: from
    // base 2^64 - 2^40 that passes 2^64, while the last row starts 2^44 lower and ends at 2^64 -
    // 2^40, which fits.
    const row rows[] = {
        {1, 0x200000, 0, 256, unaccepted_table_check::usable},
        {1, 0x1000, 0xfff000, 1, unaccepted_table_check::usable},
        {2, 0x200000, 0, 256, unaccepted_table_check::unknown_version},
        {0, 0x200000, 0, 256, unaccepted_table_check::unknown_version},
        {1, 0, 0, 256, unaccepted_table_check::bad_geometry},
        {1, 0x800, 0, 256, unaccepted_table_check::bad_geometry},
        {1, 0x3000, 0, 256, unaccepted_table_check::bad_geometry},
        {1, 0x200000, 0x100000, 256, unaccepted_table_check::bad_geometry},  // base between units
        {1, 0x1000, 0xfff800, 1, unaccepted_table_check::bad_geometry},
        {1, 0x80000000, 0, 1ull << 31, unaccepted_table_check::bad_geometry},         // 2^65 bytes
        {1, 0x1000, 0, (1ull << 49) + 1, unaccepted_table_check::bad_geometry},       // 2^64 + 32 KiB
        {1, 0x200000, ~0ull << 40, 1ull << 20, unaccepted_table_check::bad_geometry},  // base + coverage wraps
        {1, 0x200000, (~0ull << 40) - (1ull << 44), 1ull << 20, unaccepted_table_check::usable},
    };
    for (const row& r : rows) {
        // The buffer holds no bitmap at all; bitmap_bytes is overwritten below with sizes far
        // beyond it, so the check has to decide from the header fields.
        table_buffer tb(0, r.base, r.unit);
        tb.t()->format_version = r.version;
        tb.t()->bitmap_bytes = r.bytes;
        EXPECT_EQ(check_unaccepted_table(tb.t()), r.want) << r.version << " " << r.unit << " " << r.bytes;
    }
}

}  // namespace
}  // namespace accept_test

namespace accept_test {
namespace {

// The table's discovery after firmware, through the hand-off page's EFI
// system table (64-bit layout) and its configuration tables.
struct locate : world {
    // Both addresses lie in the one 0x2000-byte region that SetUp adds: the system table in its
    // first page, the configuration tables in its second.
    static constexpr uint64_t st_at = 0x7f100000, tables_at = 0x7f101000;
    kernel_handoff_page page{};
    table_buffer tb{4, 0, M2};

    void SetUp() override {
        world::SetUp();
        m->add_memory(st_at, 0x2000);
        // The table is found through its host address, which must therefore resolve as a physical
        // one. This has to come after world::SetUp(), which resets the machine.
        m->add_identity(tb.bytes.data(), tb.bytes.size());
        page = {};
        active_handoff_page = &page;
    }
    void TearDown() override {
        // page is a member of the fixture, so the global must not point to it once the test is
        // over.
        active_handoff_page = nullptr;
        world::TearDown();
    }
    // Builds a 64-bit EFI system table, with the entry count at 0x68 and the pointer to the
    // entries at 0x70. Entries are 24 bytes, a GUID and an address. The first one is foreign, so
    // the search has to step on to the second at offset 24, whose address is at 40. Without
    // with_table both GUIDs are foreign.
    void efi_boot(uint64_t table_count, bool with_table) {
        page.fw_info.loader_tag = loader_tag_el64;
        page.fw_info.system_table_lo = static_cast<uint32_t>(st_at);
        put(st_at + 0x68, table_count);
        put(st_at + 0x70, table_count ? tables_at : 0);
        const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        std::memcpy(m->mem(tables_at), &other, 16);
        put(tables_at + 16, 0x1234000);
        std::memcpy(m->mem(tables_at + 24), with_table ? &unaccepted_memory_table_guid : &other, 16);
        put(tables_at + 40, reinterpret_cast<uint64_t>(tb.t()));
    }
    void put(uint64_t addr, uint64_t v) { std::memcpy(m->mem(addr), &v, 8); }
};

// Neither a boot without EFI nor an EFI boot without the table is an error: both return false, the
// first with nothing on the console. A table that is found and usable is published in
// unaccepted_memory_table_in_use.
TEST_F(locate, FindsAndChecksTheTable) {
    EXPECT_FALSE(locate_unaccepted_memory_table());  // not an EFI boot
    EXPECT_EQ(console(), "");

    efi_boot(2, false);
    EXPECT_FALSE(locate_unaccepted_memory_table());
    efi_boot(2, true);
    ASSERT_TRUE(locate_unaccepted_memory_table());
    EXPECT_EQ(unaccepted_memory_table_in_use, tb.t());

    // Then the kernel's output area is accepted from it.
    make_td();
    // Bits 8 to 11 stand for 16 to 24 MiB. The 1 MiB area starting 4 KiB into unit 8 touches that
    // unit alone, so 16 to 18 MiB is accepted and bits 9 to 11 stay.
    bits_set_run(tb.t()->bitmap, 8, 4);
    accept_from_bitmap(16 * M1 + K4, M1);
    EXPECT_EQ(accepted_runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{16 * M1, 18 * M1}}));
    EXPECT_EQ(tb.set_bits(), (std::vector<uint64_t>{9, 10, 11}));
}

// A missing system table gives a warning and false, whereas a table that is present but has an
// unknown version or a bad unit size halts.
TEST_F(locate, RefusalsAndWarning) {
    page.fw_info.loader_tag = loader_tag_el64;  // EFI, but no system table
    EXPECT_FALSE(locate_unaccepted_memory_table());
    EXPECT_EQ(console(), "\n\nEFI config table not found.\n\n");

    struct row {
        uint32_t version, unit;
        const char* message;
    };
    const row rows[] = {
        {2, M2, "Unknown version of unaccepted memory table\n"},
        {1, 0, "Invalid unaccepted memory table\n"},
        {1, 0x1800, "Invalid unaccepted memory table\n"},
    };
    for (const row& r : rows) {
        uart->output.clear();
        // Starts each row from null, so the last check shows that a refused table was not left in
        // use.
        unaccepted_memory_table_in_use = nullptr;
        efi_boot(2, true);
        // tb is shared by the rows, so both fields are written each time and nothing carries over
        // from the row before.
        tb.t()->format_version = r.version;
        tb.t()->unit_bytes = r.unit;
        EXPECT_THROW(locate_unaccepted_memory_table(), sim::halted);
        EXPECT_EQ(console(), std::string("\n\n") + r.message + "\n\n -- System halted");
        EXPECT_EQ(unaccepted_memory_table_in_use, nullptr);
    }
}

}  // namespace
}  // namespace accept_test
