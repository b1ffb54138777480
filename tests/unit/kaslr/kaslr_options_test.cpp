// The load-address choice: command-line options, messages, run
// arithmetic, region sources and the picks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/build_constants.h"
#include "kaslr_world.h"
#include "randomise/kaslr.h"

using namespace kworld;

namespace {

struct Kaslr : ::testing::Test {
    world w;
};

// --- the command-line scan ----------------------------------------------------

struct option_case {
    const char* line;
    uint64_t ceiling;                        // after the scan, from 2^46
    std::vector<memory_region> memmap;       // excluded_ranges[4..]
    bool overflow;
    bool huge_selected;
    uint64_t keep;
    int repeat_warnings;
};

TEST_F(Kaslr, OptionTable) {
    constexpr uint64_t top = 1ull << 46;
    const std::vector<option_case> cases = {
        {"memmap=64M$0x100000000", top, {{4 * GiB, 64 * MiB}}, false, false, 0, 0},
        {"memmap=1G", GiB, {}, false, false, 0, 0},
        // An address of 0 is a range to avoid, not a limit.
        {"memmap=1G$0", top, {{0, GiB}}, false, false, 0, 0},
        {"memmap=2G#0x0,1M!0", top, {{0, 2 * GiB}, {0, MiB}}, false, false, 0, 0},
        // No address after the marker: a limit, as a bare size is.
        {"memmap=1G$", GiB, {}, false, false, 0, 0},
        {"memmap=64M@0x100000000", top, {}, false, false, 0, 0},
        // An exact map ends the list and turns the physical choice off.
        {"memmap=exactmap,64M$1G", top, {}, true, false, 0, 0},
        {"memmap=1G memmap=exactmap,512M@0", GiB, {}, true, false, 0, 0},
        {"memmap=x64M$1G", top, {}, false, false, 0, 0},
        // An item that does not start with a number ends the option's list.
        {"memmap=x,1M$2G,1G", top, {}, false, false, 0, 0},
        {"memmap=3G,1G", GiB, {}, false, false, 0, 0},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G", top, {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, false, false, 0, 0},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", top, {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, true, false, 0, 0},
        // A fifth range in a separate option is not dropped silently.
        {"memmap=1M$1G,1M$2G memmap=1M$3G,1M$4G memmap=1M$5G", top,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, true, false, 0, 0},
        // Once four ranges are stored, items that store no range (a limit,
        // "@") still work and never turn the choice off.
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=2G", 2 * GiB,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, false, false, 0, 0},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,3G memmap=64M@8G", 3 * GiB,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, false, false, 0, 0},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=2G,1M$5G", 2 * GiB,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, true, false, 0, 0},
        {"memmap", top, {}, false, false, 0, 0},
        {"mem=nopentium", top, {}, false, false, 0, 0},
        {"mem=4G", 4 * GiB, {}, false, false, 0, 0},
        {"mem=4G mem=8G mem=2G", 2 * GiB, {}, false, false, 0, 0},
        // A "mem" value that reads as 0 is ignored and does not hide later options.
        {"mem=0 memmap=64M$4G", top, {{4 * GiB, 64 * MiB}}, false, false, 0, 0},
        {"mem=junk memmap=1G", GiB, {}, false, false, 0, 0},
        {"mem=16E", top, {}, false, false, 0, 0},
        {"hugepagesz=1G hugepages=2", top, {}, false, true, 2, 0},
        {"hugepages=2 hugepagesz=1G", top, {}, false, true, 0, 0},
        {"hugepagesz=1G hugepages=2 hugepages=5", top, {}, false, true, 5, 0},
        {"hugepagesz=1G hugepagesz=2M hugepages=3", top, {}, false, false, 0, 0},
        {"hugepagesz=1G hugepagesz=2G hugepages=3", top, {}, false, false, 0, 0},
        {"hugepagesz=1G hugepagesz=1G", top, {}, false, true, 0, 1},
        {"default_hugepagesz=1G hugepages=2", top, {}, false, false, 0, 0},
        {"-- memmap=64M$4G", top, {}, false, false, 0, 0},
        {"--=x memmap=64M$4G", top, {{4 * GiB, 64 * MiB}}, false, false, 0, 0},
        {"  quiet memmap=64M$4G -- mem=1G", top, {{4 * GiB, 64 * MiB}}, false, false, 0, 0},
        {"memmap=0xffffffffffdfffff$0x200000", top, {{2 * MiB, 0xffffffffffdfffffull}}, false, false, 0, 0},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.line);
        w.reset();
        w.set_cmdline(c.line);
        address_ceiling = top;
        scan_placement_options();
        EXPECT_EQ(address_ceiling, c.ceiling);
        ASSERT_EQ(memmap_range_count, static_cast<int32_t>(c.memmap.size()));
        for (size_t i = 0; i < 4; ++i) {
            const memory_region want = i < c.memmap.size() ? c.memmap[i] : memory_region{0, 0};
            EXPECT_EQ(excluded_ranges[4 + i].start, want.start);
            EXPECT_EQ(excluded_ranges[4 + i].size, want.size);
        }
        EXPECT_EQ(memmap_overflow != 0, c.overflow);
        EXPECT_EQ(huge_1g_selected != 0, c.huge_selected);
        EXPECT_EQ(huge_1g_pages_to_keep, c.keep);
        const std::string warn = shown("Repeatedly set hugeTLB page size of 1G!\n");
        int n = 0;
        for (size_t at = w.serial().find(warn); at != std::string::npos; at = w.serial().find(warn, at + 1)) ++n;
        EXPECT_EQ(n, c.repeat_warnings);
        // The scan works on a heap copy: the line is unchanged, the heap free.
        EXPECT_STREQ(reinterpret_cast<char*>(w.m->mem(cmdline_phys)), c.line);
        EXPECT_EQ(bump_heap_live_blocks, 0u);
    }
}

TEST_F(Kaslr, CommandLineCopyThatDoesNotFitIsFatal) {
    w.set_cmdline("memmap=1G");
    bump_heap_start = bump_heap_end = 0;  // no heap
    EXPECT_THROW(scan_placement_options(), sim::halted);
    EXPECT_NE(w.serial().find("Failed to allocate space for tmp_cmdline\r\n\r\n -- System halted"), std::string::npos);
}

// --- the whole choice: flags, messages and output --------------------------------

struct run_result {
    uint64_t output, virt;
    std::string serial;
};

run_result run_choice(world& w, uint64_t output = 16 * MiB, uint64_t needed = 72 * MiB) {
    uint64_t virt = 0x1000000;
    randomize_load_addresses(output, 0x1234, &output, needed, &virt);
    return {output, virt, w.serial()};
}

TEST_F(Kaslr, NokaslrLeavesBothAddressesAndTheFlag) {
    w.set_cmdline("root=/dev/sda nokaslr");
    w.add_e820(0, 8 * GiB);
    const run_result r = run_choice(w);
    EXPECT_EQ(r.output, 16 * MiB);
    EXPECT_EQ(r.virt, 0x1000000u);
    EXPECT_EQ(w.page->header_copy.load_mode_flags & load_mode_randomised, 0);
    EXPECT_EQ(r.serial, shown("KASLR disabled: 'nokaslr' on cmdline."));
}

TEST_F(Kaslr, NoCommandLineStillRandomises) {
    w.add_e820(0, 8 * GiB);
    const run_result r = run_choice(w);
    EXPECT_EQ(w.page->header_copy.load_mode_flags & load_mode_randomised, load_mode_randomised);
    EXPECT_EQ(r.serial.find("nokaslr"), std::string::npos);
    EXPECT_EQ(r.output % (2 * MiB), 0u);
    EXPECT_GE(r.output, 16 * MiB);
    EXPECT_LE(r.output + 72 * MiB, 8 * GiB);
    EXPECT_EQ(excluded_ranges[2].start, 0u);  // no command-line range
}

TEST_F(Kaslr, NoSlotWarnsTwiceInOrderAndKeepsTheOutput) {
    w.set_cmdline("quiet");
    w.add_e820(0, 64 * MiB);  // below 16 MiB + 72 MiB
    const run_result r = run_choice(w);
    EXPECT_EQ(r.output, 16 * MiB);
    EXPECT_EQ(r.serial, shown("Invalid physical address chosen!\n") +
                            shown("Physical KASLR disabled: no suitable memory region!"));
    EXPECT_EQ(w.page->header_copy.load_mode_flags & load_mode_randomised, load_mode_randomised);
    // The virtual choice is made anyway.
    EXPECT_EQ((r.virt - 0x1000000) % (2 * MiB), 0u);
    EXPECT_LE(r.virt + 72 * MiB, GiB);
}

TEST_F(Kaslr, CeilingOrMemmapOverflowSkipsTheScan) {
    for (const char* line : {"mem=64M", "memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", "memmap=exactmap memmap=512M@0"}) {
        SCOPED_TRACE(line);
        w.reset();
        w.set_cmdline(line);
        w.add_e820(0, 8 * GiB);
        const run_result r = run_choice(w);
        EXPECT_EQ(r.output, 16 * MiB);
        EXPECT_EQ(slot_run_count, 0u);
        EXPECT_EQ(r.serial, shown("Physical KASLR disabled: no suitable memory region!"));
    }
}

TEST_F(Kaslr, ExcludedRangesFromThePage) {
    w.set_cmdline("abc");
    w.page->header_copy.footprint_size = 0x2000000;
    w.page->header_copy.initrd_base_lo = 0x10000000;
    w.page->initrd_base_hi = 1;
    w.page->header_copy.initrd_len_lo = 0x800000;
    w.page->initrd_len_hi = 2;
    run_choice(w, 0x4000000);
    EXPECT_EQ(excluded_ranges[0].start, 0x4000000u);
    EXPECT_EQ(excluded_ranges[0].size, 0x2000000u);
    EXPECT_EQ(excluded_ranges[1].start, 0x110000000u);
    EXPECT_EQ(excluded_ranges[1].size, 0x200800000u);
    EXPECT_EQ(excluded_ranges[2].start, cmdline_phys);
    EXPECT_EQ(excluded_ranges[2].size, 4u);
    EXPECT_EQ(excluded_ranges[3].start, w.block_addr());
    EXPECT_EQ(excluded_ranges[3].size, 4096u);
}

// The running image ends where its own footprint says: a smaller value in
// the page (from a loader or a damaged header) never shrinks the range, a
// larger one widens it.
TEST_F(Kaslr, ImageRangeUsesTheLargerFootprint) {
    struct footprint_case {
        uint32_t page, image, want;
    };
    for (const footprint_case c : {footprint_case{0x2000000, 0x2018000, 0x2018000},
                                   footprint_case{0x1fe8000, 0x2000000, 0x2000000},
                                   footprint_case{0x2400000, 0x2000000, 0x2400000},
                                   footprint_case{0x1000, 0x2000000, 0x2000000}}) {
        SCOPED_TRACE(c.page);
        w.reset();
        w.add_e820(0, 256 * MiB);
        w.page->header_copy.footprint_size = c.page;
        image_footprint_size = c.image;
        // The copy runs up to output + footprint; the payload starts in it.
        const uint64_t output = 0x4000000, input = output + c.image - 0x100000;
        uint64_t out = output, virt = 0x1000000;
        randomize_load_addresses(input, 0, &out, 8 * MiB, &virt);
        image_footprint_size = 0;
        EXPECT_EQ(excluded_ranges[0].start, input);
        EXPECT_EQ(excluded_ranges[0].start + excluded_ranges[0].size, output + c.want);
        // No slot reaches into the copy.
        for (uint32_t i = 0; i < slot_run_count; ++i) {
            const uint64_t lo = slot_runs[i].start, hi = lo + (slot_runs[i].count - 1) * 2 * MiB + 8 * MiB;
            EXPECT_TRUE(hi <= input || lo >= output + c.want) << std::hex << lo << " " << hi;
        }
    }
}

// --- run arithmetic -------------------------------------------------------------

TEST_F(Kaslr, RunCounts) {
    struct row {
        uint64_t start, size, needed;
        std::vector<slot_run> runs;
    };
    const std::vector<row> rows = {
        {2 * GiB, 72 * MiB, 72 * MiB, {{2 * GiB, 1}}},
        {2 * GiB, 74 * MiB, 72 * MiB, {{2 * GiB, 2}}},
        {2 * GiB, 75 * MiB, 72 * MiB, {{2 * GiB, 2}}},
        {2 * GiB + 1, 72 * MiB, 72 * MiB, {}},
        {2 * GiB + 1, 76 * MiB, 72 * MiB, {{2 * GiB + 2 * MiB, 2}}},
        {2 * GiB + 1, 74 * MiB, 72 * MiB, {{2 * GiB + 2 * MiB, 1}}},
        {0, 20 * MiB, 2 * MiB, {{16 * MiB, 2}}},  // minimum 16 MiB
    };
    for (const row& r : rows) {
        w.reset();
        address_ceiling = 1ull << 46;
        scan_region(r.start, r.size, 16 * MiB, r.needed);
        ASSERT_EQ(slot_run_count, r.runs.size()) << r.start << " " << r.size;
        uint64_t total = 0;
        for (size_t i = 0; i < r.runs.size(); ++i) {
            EXPECT_EQ(slot_runs[i].start, r.runs[i].start);
            EXPECT_EQ(slot_runs[i].count, r.runs[i].count);
            total += r.runs[i].count;
        }
        EXPECT_EQ(total_slots, total);
    }
}

TEST_F(Kaslr, HugePagesKeepTheFirstWholeGigabytes) {
    w.set_cmdline("hugepagesz=1G hugepages=2");
    w.add_e820(4 * GiB, 8 * GiB);
    run_choice(w);
    ASSERT_EQ(slot_run_count, 1u);
    EXPECT_EQ(slot_runs[0].start, 6 * GiB);
    EXPECT_EQ(slot_runs[0].count, 3037u);
    EXPECT_EQ(huge_1g_pages_to_keep, 0u);
}

TEST_F(Kaslr, HugePagesKeptAcrossPiecesWithHeadAndTail) {
    // [512M, 2G + 512M) holds one whole gigabyte [1G, 2G); the next region
    // [3G + 256M, 5G + 512M) holds [4G, 5G).  Three pages asked: both kept.
    w.set_cmdline("hugepagesz=1G hugepages=3");
    w.add_e820(512 * MiB, 2 * GiB);
    w.add_e820(3 * GiB + 256 * MiB, 2 * GiB + 256 * MiB);
    run_choice(w);
    ASSERT_EQ(slot_run_count, 4u);
    EXPECT_EQ(slot_runs[0].start, 512 * MiB);
    EXPECT_EQ(slot_runs[0].count, ((512 - 72) >> 1) + 1u);
    EXPECT_EQ(slot_runs[1].start, 2 * GiB);
    EXPECT_EQ(slot_runs[2].start, 3 * GiB + 256 * MiB);
    EXPECT_EQ(slot_runs[3].start, 5 * GiB);
    EXPECT_EQ(huge_1g_pages_to_keep, 1u);
}

TEST_F(Kaslr, RunTableStopsAtOneHundred) {
    for (int i = 0; i < 120; ++i) w.add_e820((1 + i) * 128 * MiB, 64 * MiB);
    run_choice(w, 16 * MiB, 2 * MiB);
    EXPECT_EQ(slot_run_count, 100u);
    uint64_t sum = 0;
    for (const slot_run& r : slot_runs) sum += r.count;
    EXPECT_EQ(total_slots, sum);
}

// A piece cut around kept gigabytes gives two runs; with one place left in
// the table only the first is recorded, and nothing is written past it.
TEST_F(Kaslr, RunTableFullBetweenTheHeadAndTheTailOfAPiece) {
    address_ceiling = 1ull << 46;
    slot_run_count = slot_run_max - 1;
    huge_1g_pages_to_keep = 1;
    record_slot_runs({512 * MiB, 2 * GiB}, 72 * MiB);  // head [512M, 1G), kept [1G, 2G), tail [2G, 2G + 512M)
    EXPECT_EQ(slot_run_count, slot_run_max);
    EXPECT_EQ(slot_runs[slot_run_max - 1].start, 512 * MiB);
    EXPECT_EQ(total_slots, ((512 - 72) >> 1) + 1u);
}

// --- overflow-safe range ends ------------------------------------------------------

TEST_F(Kaslr, HugeRangeValuesNeitherHangNorWrap) {
    const char* lines[] = {
        "memmap=0xffffffffffdfffff$0x200000",
        "memmap=0xffffffffffffffff$0x40000000",
        "memmap=16E$1G",
        "memmap=0x1000$0xfffffffffffff000",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        w.reset();
        w.set_cmdline(line);
        w.add_e820(0, 4 * GiB);
        w.add_e820(0xfffffffffff00000ull, 0x200000);  // wraps past the top
        w.page->header_copy.initrd_base_lo = 0xfff00000u;
        w.page->initrd_base_hi = 0xffffffffu;
        w.page->header_copy.initrd_len_lo = 0xffffffffu;
        w.page->initrd_len_hi = 0xffffffffu;
        const run_result r = run_choice(w);
        for (uint32_t i = 0; i < slot_run_count; ++i) {
            EXPECT_GE(slot_runs[i].start, 16 * MiB);
            EXPECT_LE(slot_runs[i].start + (slot_runs[i].count - 1) * 2 * MiB + 72 * MiB, 4 * GiB);
        }
        if (r.output != 16 * MiB) {
            EXPECT_LE(r.output + 72 * MiB, 4 * GiB);
        }
    }
    // A range from 1 GiB to the top of the address space: slots from the
    // image's end (20 MiB) up to 1 GiB remain.
    w.reset();
    w.set_cmdline("memmap=0xffffffffffffffff$0x40000000");
    w.add_e820(0, 4 * GiB);
    run_choice(w);
    ASSERT_EQ(slot_run_count, 1u);
    EXPECT_EQ(slot_runs[0].start, 20 * MiB);
    EXPECT_EQ(slot_runs[0].start + (slot_runs[0].count - 1) * 2 * MiB + 72 * MiB, GiB);
}

// --- region sources ------------------------------------------------------------------

TEST_F(Kaslr, RegionListRecord) {
    // Length 0: not a source; the E820 table is used.
    w.add_e820(GiB, 74 * MiB);
    w.set_region_list({}, 0);
    run_choice(w);
    ASSERT_EQ(slot_run_count, 1u);
    EXPECT_EQ(slot_runs[0].start, GiB);

    // A list whose region yields nothing: no fallback, both warnings.
    w.reset();
    w.add_e820(GiB, 74 * MiB);
    w.set_region_list({{2 * GiB, 10 * MiB}});
    const run_result r = run_choice(w);
    EXPECT_EQ(slot_run_count, 0u);
    EXPECT_EQ(r.output, 16 * MiB);
    EXPECT_EQ(r.serial, shown("Invalid physical address chosen!\n") +
                            shown("Physical KASLR disabled: no suitable memory region!"));

    // A list: only its regions.
    w.reset();
    w.add_e820(GiB, 74 * MiB);
    w.set_region_list({{3 * GiB, 76 * MiB}, {5 * GiB, 72 * MiB}});
    run_choice(w);
    ASSERT_EQ(slot_run_count, 2u);
    EXPECT_EQ(slot_runs[0].start, 3 * GiB);
    EXPECT_EQ(slot_runs[0].count, 3u);
    EXPECT_EQ(slot_runs[1].start, 5 * GiB);

    // A length whose entry count is negative as a signed 32-bit number.
    w.reset();
    w.add_e820(GiB, 74 * MiB);
    w.set_region_list({{3 * GiB, 76 * MiB}}, 0x80000000ull * 16);
    run_choice(w);
    EXPECT_EQ(slot_run_count, 0u);
}

TEST_F(Kaslr, EfiMemoryMap) {
    using d = world::efi_desc;
    constexpr uint64_t reliable = 0x10000, sp = 0x40000;
    const uint64_t pages74 = 74 * MiB / 4096;
    struct row {
        const char* name;
        std::vector<d> descs;
        uint32_t stride;
        std::vector<uint64_t> starts;
    };
    const std::vector<row> rows = {
        {"types 7 and 15 only", {{7, 1 * GiB, pages74, 0}, {15, 2 * GiB, pages74, 0}, {2, 3 * GiB, pages74, 0}, {4, 4 * GiB, pages74, 0}}, 48, {1 * GiB, 2 * GiB}},
        {"soft-reserved skipped", {{7, 1 * GiB, pages74, sp}, {7, 2 * GiB, pages74, 0}}, 40, {2 * GiB}},
        {"reliable only when any descriptor is", {{7, 1 * GiB, pages74, 0}, {7, 2 * GiB, pages74, reliable}, {2, 3 * GiB, 1, reliable}}, 48, {2 * GiB}},
        {"reliable flag on a reserved descriptor", {{7, 1 * GiB, pages74, 0}, {0, 0, 1, reliable}}, 48, {}},
        {"stride below a descriptor", {{7, 1 * GiB, pages74, 0}}, 24, {}},
        {"stride 0", {{7, 1 * GiB, pages74, 0}}, 0, {}},
        // A descriptor whose size or end does not fit in 64 bits contributes
        // nothing: neither a wrapped size nor all memory above its start.
        {"byte count passes 2^64", {{7, 1 * GiB, (1ull << 52) + pages74, 0}, {7, 2 * GiB, pages74, 0}}, 48, {2 * GiB}},
        {"end passes 2^64", {{7, 0xffffffffff000000ull, 0x10000, 0}, {7, 2 * GiB, pages74, 0}}, 48, {2 * GiB}},
        {"end passes 2^64 from low memory", {{7, 1 * GiB, (1ull << 52) - (1ull << 18) + 1, 0}, {7, 2 * GiB, pages74, 0}}, 48, {2 * GiB}},
        {"end exactly at 2^64", {{7, 0xffffffffff000000ull, 0x1000, 0}, {7, 2 * GiB, pages74, 0}}, 48, {2 * GiB}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        w.reset();
        w.add_e820(5 * GiB, 74 * MiB);  // never used when the map is there
        if (r.stride >= 24) {
            w.set_efi_map(r.descs, r.stride);
        } else {
            w.set_efi_map(r.descs, 48);
            w.page->fw_info.desc_stride = r.stride;
        }
        run_choice(w);
        std::vector<uint64_t> starts;
        for (uint32_t i = 0; i < slot_run_count; ++i) starts.push_back(slot_runs[i].start);
        EXPECT_EQ(starts, r.starts);
    }
    // "EL32" counts as an EFI boot too; other tags use the E820 table.
    w.reset();
    w.add_e820(5 * GiB, 74 * MiB);
    w.set_efi_map({{7, GiB, pages74, 0}}, 48, loader_tag_el32);
    run_choice(w);
    ASSERT_EQ(slot_run_count, 1u);
    EXPECT_EQ(slot_runs[0].start, GiB);
    w.reset();
    w.add_e820(5 * GiB, 74 * MiB);
    w.set_efi_map({{7, GiB, pages74, 0}}, 48, 0x12345678);
    run_choice(w);
    ASSERT_EQ(slot_run_count, 1u);
    EXPECT_EQ(slot_runs[0].start, 5 * GiB);
}

// Under 32-bit firmware the whole kernel stays below 4 GiB, whatever the
// paging depth, a higher "mem" or the source of the regions; under 64-bit
// firmware the same memory is used up to its end.
TEST_F(Kaslr, ThirtyTwoBitFirmwareKeepsTheWholeKernelBelow4G) {
    const uint64_t needed = 72 * MiB;
    const uint64_t below_4g = (GiB - needed) / (2 * MiB) + 1;  // slots of [3 GiB, 4 GiB)
    struct row {
        const char* name;
        uint32_t tag;
        bool region_list, l5;
        const char* line;
        std::vector<memory_region> memory;
        uint64_t ceiling;
        std::vector<slot_run> runs;
    };
    const std::vector<row> rows = {
        {"EL32, memory across 4 GiB", loader_tag_el32, false, false, "quiet", {{3 * GiB, 3 * GiB}}, 4 * GiB, {{3 * GiB, below_4g}}},
        {"EL32, 5 levels and mem=8G", loader_tag_el32, false, true, "mem=8G", {{3 * GiB, 3 * GiB}}, 4 * GiB, {{3 * GiB, below_4g}}},
        {"EL32, mem lower still", loader_tag_el32, false, false, "mem=3584M", {{3 * GiB, 3 * GiB}}, 3584 * MiB,
         {{3 * GiB, (512 * MiB - needed) / (2 * MiB) + 1}}},
        {"EL32, a region list", loader_tag_el32, true, false, "quiet", {{3 * GiB, 3 * GiB}, {5 * GiB, GiB}}, 4 * GiB, {{3 * GiB, below_4g}}},
        // The last slot ends exactly at 4 GiB.
        {"EL32, the kernel's end at 4 GiB", loader_tag_el32, false, false, "quiet", {{4 * GiB - needed, GiB}}, 4 * GiB, {{4 * GiB - needed, 1}}},
        {"EL32, memory above 4 GiB only", loader_tag_el32, false, false, "quiet", {{4 * GiB, 4 * GiB}}, 4 * GiB, {}},
        {"EL64, memory across 4 GiB", loader_tag_el64, false, false, "quiet", {{3 * GiB, 3 * GiB}}, 1ull << 46,
         {{3 * GiB, (3 * GiB - needed) / (2 * MiB) + 1}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        w.reset();
        l5_active = r.l5;
        w.set_cmdline(r.line);
        if (r.region_list) {
            w.page->fw_info.loader_tag = r.tag;  // with no EFI map
            w.set_region_list(r.memory);
        } else {
            std::vector<world::efi_desc> descs;
            for (const memory_region& m : r.memory) descs.push_back({7, m.start, m.size / 4096, 0});
            w.set_efi_map(descs, 48, r.tag);
        }
        const run_result got = run_choice(w);
        EXPECT_EQ(address_ceiling, r.ceiling);
        ASSERT_EQ(slot_run_count, r.runs.size());
        for (size_t i = 0; i < r.runs.size(); ++i) {
            EXPECT_EQ(slot_runs[i].start, r.runs[i].start);
            EXPECT_EQ(slot_runs[i].count, r.runs[i].count);
        }
        if (r.runs.empty()) {
            EXPECT_EQ(got.output, 16 * MiB);
            EXPECT_NE(got.serial.find(shown("Physical KASLR disabled: no suitable memory region!")), std::string::npos);
        } else {
            EXPECT_LE(got.output + needed, r.ceiling);
        }
    }
}

TEST_F(Kaslr, E820CountBeyondThePageIsClamped) {
    for (int i = 0; i < 128; ++i) w.add_e820(0x1000 * i, 0x1000, e820_reserved);
    // A usable-looking record just past the 128 slots of the page.
    e820_record stray{2 * GiB, 74 * MiB, e820_usable};
    std::memcpy(reinterpret_cast<uint8_t*>(w.page) + 0x2d0 + 20 * 128, &stray, sizeof(stray));
    w.page->e820_count = 200;
    run_choice(w);
    EXPECT_EQ(slot_run_count, 0u);
}

TEST_F(Kaslr, SratFixedRangesCutRegions) {
    w.add_e820(0, 8 * GiB);
    w.set_srat({{GiB, 100 * MiB, false}, {3 * GiB, GiB, true}, {4 * GiB, 72 * MiB, false}});
    run_choice(w);
    EXPECT_EQ(srat_fixed_range_count, 2);
    ASSERT_EQ(slot_run_count, 2u);
    EXPECT_EQ(slot_runs[0].start, GiB);
    EXPECT_EQ(slot_runs[0].count, 15u);
    EXPECT_EQ(slot_runs[1].start, 4 * GiB);
    EXPECT_EQ(slot_runs[1].count, 1u);
}

TEST_F(Kaslr, RecordsAndIndirectTargetsAreAvoided) {
    w.add_e820(0, 16 * GiB);
    const uint64_t node = w.block_addr();
    // A node with a long body, an indirect record pointing at [2G, 3G), and
    // one whose inner type is itself indirect (its target is not avoided).
    w.add_record(99, 0x10000000);
    indirect_record_body ind{1, 0, GiB, 2 * GiB};
    w.add_record(boot_data_type::indirect_record, sizeof(ind), &ind, sizeof(ind));
    indirect_record_body self{boot_data_type::indirect_record, 0, GiB, 4 * GiB};
    w.add_record(boot_data_type::indirect_record, sizeof(self), &self, sizeof(self));
    run_choice(w);
    for (uint64_t p : world::counted_slots()) {
        EXPECT_FALSE(p < 3 * GiB && p + 72 * MiB > 2 * GiB) << std::hex << p;
        if (node < 16 * GiB)
            EXPECT_FALSE(p < node + 0x1000 + 16 + 0x10000000 && p + 72 * MiB > node + 0x1000) << std::hex << p;
    }
    bool slot_in_4g = false;
    for (uint64_t p : world::counted_slots()) slot_in_4g |= p == 4 * GiB;
    EXPECT_TRUE(slot_in_4g);
}

// --- the picks -----------------------------------------------------------------------

TEST_F(Kaslr, PhysicalPickWalksTheRuns) {
    slot_runs[0] = {GiB, 3};
    slot_runs[1] = {4 * GiB, 2};
    slot_run_count = 2;
    total_slots = 5;
    EXPECT_EQ(slot_address_for(0), GiB);
    EXPECT_EQ(slot_address_for(2), GiB + 4 * MiB);
    EXPECT_EQ(slot_address_for(3), 4 * GiB);
    EXPECT_EQ(slot_address_for(4), 4 * GiB + 2 * MiB);
    EXPECT_EQ(slot_address_for(5), GiB);
    total_slots = 0;
    EXPECT_EQ(slot_address_for(7), 0u);
}

TEST_F(Kaslr, VirtualPick) {
    EXPECT_EQ(virtual_address_for(0, 72 * MiB), 0x1000000u);
    EXPECT_EQ(virtual_address_for(468, 72 * MiB), 0x3b800000u);
    EXPECT_EQ(virtual_address_for(469, 72 * MiB), 0x1000000u);
    EXPECT_EQ(virtual_address_for(~0ull, 0x3f000000), 0x1000000u);
    for (uint64_t r = 0; r < 2000; r += 7) {
        const uint64_t v = virtual_address_for(r * 0x9e3779b97f4a7c15ull, 72 * MiB);
        EXPECT_EQ(v % (2 * MiB), 0u);
        EXPECT_LE(v + 72 * MiB, GiB);
    }
}

}  // namespace
