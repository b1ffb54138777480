// The paging-depth choice, the low-memory area of the switch and the
// trampoline's bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/paging_globals.h"
#include "base/paging_levels.h"
#include "handoff.h"
#include "paging_switch_sim.h"
#include "sim_machine.h"

namespace {

constexpr uint64_t la57 = uint64_t(1) << 12;
constexpr uint64_t cmdline_at = 0x200000;
constexpr uint64_t tables_at = 0x300000;  // 16 pages for trees in force
constexpr uint64_t spare_at = 0x500000;
constexpr uint64_t enc_bit = uint64_t(1) << 47;

uint8_t low_pattern(uint64_t a) { return static_cast<uint8_t>((a * 7 + (a >> 12)) ^ 0x5a); }

struct paging_levels_test : ::testing::Test {
    kernel_handoff_page* page = nullptr;
    void* mapping = nullptr;
    size_t mapping_size = 0;
    uint8_t* low = nullptr;
    int switches = 0;

    void SetUp() override {
        sim::machine& m = sim::reset();
        low = m.add_memory(0, 0x100000);
        for (uint64_t a = 0; a < 0x100000; ++a) low[a] = low_pattern(a);
        m.add_memory(cmdline_at, 0x1000);
        m.add_memory(tables_at, 0x10000);
        m.add_memory(spare_at, 0x1000);
        m.cr3 = tables_at;
        m.cr4 = 0x20;
        // The hand-off page, followed by a page that faults on any access.
        const size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapping_size = 2 * (ps > 4096 ? ps : 4096);
        mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, mapping);
        ASSERT_EQ(0, mprotect(static_cast<uint8_t*>(mapping) + mapping_size / 2, mapping_size / 2, PROT_NONE));
        page = reinterpret_cast<kernel_handoff_page*>(static_cast<uint8_t*>(mapping) + mapping_size / 2 - 4096);
        set_paging_globals(false);
        phys_addr_mask = 0x000fffffffffffffull;
        mem_enc_mask = 0;
        active_handoff_page = nullptr;
        lowmem_area = 0;
        switches = 0;
        sim::on_paging_switch = [this](uint64_t, uint64_t) { ++switches; };
    }
    void TearDown() override {
        sim::on_paging_switch = nullptr;
        active_handoff_page = nullptr;
        set_paging_globals(false);
        mem_enc_mask = 0;
        munmap(mapping, mapping_size);
    }

    void set_bda(uint16_t base_kib, uint16_t ebda_segment) {
        std::memcpy(low + 0x413, &base_kib, 2);
        std::memcpy(low + 0x40e, &ebda_segment, 2);
    }
    void set_e820(std::vector<e820_record> map) {
        for (size_t i = 0; i < map.size(); ++i) page->e820_ranges[i] = map[i];
        page->e820_count = static_cast<uint8_t>(map.size());
    }
    void set_cmdline(const char* text) {
        if (!text) {
            page->header_copy.cmdline_addr_lo = 0;
            return;
        }
        std::strcpy(static_cast<char*>(hw::phys_ptr(cmdline_at)), text);
        page->header_copy.cmdline_addr_lo = cmdline_at;
    }
    void set_cpu(bool has_la57, uint32_t max_leaf = 0xd) {
        sim::machine& m = sim::current();
        m.set_cpuid(0, {max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
        m.set_cpuid(7, {0, 0, has_la57 ? 0x10000u : 0u, 0}, 0);
    }
    uint64_t* table(uint64_t addr) { return static_cast<uint64_t*>(hw::phys_ptr(addr)); }
    bool low_memory_intact() {
        for (uint64_t a = 0; a < 0x100000; ++a)
            if (low[a] != low_pattern(a) && a != 0x413 && a != 0x414 && a != 0x40e && a != 0x40f) return false;
        return true;
    }
};

// --- the limit of the area ---------------------------------------------------

TEST_F(paging_levels_test, LimitFromBiosDataOrUefiTag) {
    struct limit_case {
        const char* name;
        uint32_t tag;
        uint16_t base_kib, ebda_segment;
        uint64_t limit;
    };
    const limit_case cases[] = {
        {"640 KiB, no EBDA: above 0x9f000", 0, 640, 0, 0x9f000},
        {"512 KiB with EBDA at 508 KiB", 0, 512, 0x7f00, 0x7f000},
        {"639 KiB with EBDA at 639 KiB", 0, 639, 0x9fc0, 0x9f000},
        {"EBDA below base memory, rounded down", 0, 639, 0x9e80, 0x9e000},
        {"EBDA at 128 KiB is not above it", 0, 639, 0x2000, 0x9f000},
        {"EBDA above base memory", 0, 512, 0x9fc0, 0x80000},
        {"base memory below 128 KiB", 0, 100, 0, 0x9f000},
        {"base memory not on a page", 0, 511, 0, 0x7f000},
        {"EL64: BIOS data not used", loader_tag_el64, 512, 0x7f00, 0x9f000},
        {"EL32: BIOS data not used", loader_tag_el32, 512, 0x7f00, 0x9f000},
        {"EL6 and a zero: not UEFI", 0x00364c45u, 512, 0x7f00, 0x7f000},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        page->fw_info.loader_tag = c.tag;
        set_bda(c.base_kib, c.ebda_segment);
        EXPECT_EQ(c.limit, lowmem_limit(page));
    }
}

// --- the area from the memory map --------------------------------------------

TEST_F(paging_levels_test, AreaFromMemoryMap) {
    struct area_case {
        const char* name;
        std::vector<e820_record> map;
        uint64_t limit, area;
    };
    const area_case cases[] = {
        {"no entries", {}, 0x9f000, 0x9d000},
        {"RAM 0 to 639 KiB, limit 636 KiB", {{0, 0x9fc00, 1}}, 0x9f000, 0x9d000},
        {"a PC map, walked from the end",
         {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {0x100000, 0x7ff00000, 1}},
         0x9f000,
         0x9d000},
        {"the last range below the limit is too small",
         {{0, 0x80000, 1}, {0x90000, 0x1000, 1}, {0x9fc00, 0x400, 2}},
         0x9f000,
         0x7e000},
        {"a range ending at 4 KiB ends the walk", {{0x40000, 0x20000, 1}, {0, 0x1000, 1}}, 0x9f000, 0x9d000},
        {"only reserved memory", {{0, 0xa0000, 2}}, 0x7f000, 0x7d000},
        {"a length that wraps", {{0x1000, ~uint64_t(0), 1}}, 0x9f000, 0x9d000},
        {"a range above the limit only", {{0x9f000, 0x1000, 1}}, 0x9f000, 0x9d000},
        {"range end rounded down to 4 KiB", {{0x10000, 0x50800, 1}}, 0x9f000, 0x5e000},
    };
    for (const area_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(page->e820_ranges, 0, sizeof page->e820_ranges);
        set_e820(c.map);
        EXPECT_EQ(c.area, choose_lowmem_area(page, c.limit));
    }
}

// A count beyond the page's 128 records (a stale copy carries 0xff) is
// clamped: the walk starts at record 127 and never reads past the records.
TEST_F(paging_levels_test, CountAbove128IsClamped) {
    for (uint32_t i = 0; i < 128; ++i) page->e820_ranges[i] = {0x100000 + i * 0x1000, 0x1000, 1};
    page->e820_ranges[127] = {0x60000, 0x10000, 1};
    for (uint8_t count : {uint8_t(129), uint8_t(200), uint8_t(255)}) {
        page->e820_count = count;
        EXPECT_EQ(0x6e000u, choose_lowmem_area(page, 0x9f000)) << int(count);
    }
}

// Nothing in use while the switch runs may lie in the area: the area moves
// below each busy page.
TEST_F(paging_levels_test, AreaAvoidsWhatIsInUse) {
    sim::machine& m = sim::current();
    set_e820({{0, 0x9fc00, 1}});

    // A 4-level tree whose root and one level-3 table lie in low memory;
    // a 2 MiB leaf that maps low memory is not a table.
    m.cr3 = 0x9e000 | 0x18;
    std::memset(low + 0x9e000, 0, 0x1000);
    std::memset(low + 0x9a000, 0, 0x1000);
    table(0x9e000)[0] = 0x9a000 | 0x63;
    table(0x9a000)[0] = tables_at | 0x63;  // level 2 at tables_at
    std::memset(table(tables_at), 0, 0x1000);
    table(tables_at)[0] = 0x0 | 0x83;      // 2 MiB leaf at 0
    table(tables_at)[1] = (tables_at + 0x1000) | 0x63;  // a level-1 table
    std::memset(table(tables_at + 0x1000), 0, 0x1000);
    table(tables_at + 0x1000)[0] = 0x9c000 | 0x3;  // a 4 KiB leaf: not a table
    EXPECT_EQ(0x9e000u, lowmem_busy_page(0x9c000, 0x9f000));
    EXPECT_EQ(no_busy_page, lowmem_busy_page(0x9b000, 0x9e000));
    EXPECT_EQ(0x9c000u, choose_lowmem_area(page, 0x9f000));

    // A level-1 table at 0x9d000 moves it once more.
    table(tables_at)[1] = 0x9d000 | 0x63;
    EXPECT_EQ(0x9b000u, choose_lowmem_area(page, 0x9f000));

    // The fallback moves down as well.
    page->e820_count = 0;
    EXPECT_EQ(0x9b000u, choose_lowmem_area(page, 0x9f000));

    // A 5-level tree: the level-4 table under the root counts.
    m.cr3 = tables_at;
    m.cr4 |= la57;
    std::memset(table(tables_at), 0, 0x1000);
    table(tables_at)[0] = 0x9d000 | enc_bit | 0x63;
    std::memset(low + 0x9d000, 0, 0x1000);
    mem_enc_mask = enc_bit;
    set_e820({{0, 0x9fc00, 1}});
    EXPECT_EQ(0x9b000u, choose_lowmem_area(page, 0x9f000));
    mem_enc_mask = 0;

    // Descriptor tables.
    m.cr4 &= ~la57;
    std::memset(table(tables_at), 0, 0x1000);
    m.gdt = {0x2f, 0x9c010};
    m.idt = {0xfff, 0x9e000};
    EXPECT_EQ(0x9e000u, lowmem_busy_page(0x9b000, 0x9f000));
    EXPECT_EQ(0x9c000u, lowmem_busy_page(0x9b000, 0x9e000));
    EXPECT_EQ(0x9a000u, choose_lowmem_area(page, 0x9f000));

    // Page 0 is never part of the area.
    m.gdt = {0, 0};
    m.idt = {0, 0};
    set_e820({{0, 0x3000, 1}});
    EXPECT_EQ(0x1000u, choose_lowmem_area(page, 0x3000));
    set_e820({{0, 0x2000, 1}});
    EXPECT_EQ(0u, choose_lowmem_area(page, 0x2000));
}

// --- the trampoline's bytes -------------------------------------------------

TEST_F(paging_levels_test, BlobCopyIsPatchedForItsRunAddress) {
    const uint16_t jump = paging_switch_jump_offset;
    // The u16 follows the code at 0x66, the zero bytes fill the copy.
    uint16_t stored;
    std::memcpy(&stored, paging_switch_blob + 0x66, 2);
    EXPECT_EQ(jump, stored);
    EXPECT_EQ(&paging_switch_jump_offset, reinterpret_cast<const uint16_t*>(paging_switch_blob + 0x66));
    for (uint32_t i = 0x68; i < paging_switch_blob_size; ++i) EXPECT_EQ(0, paging_switch_blob[i]) << i;
    // A far jump (EA, 32-bit target, selector 0x10) inside the code.
    ASSERT_LE(jump + 6u, 0x66u);
    EXPECT_EQ(0xea, paging_switch_blob[jump - 1]);
    EXPECT_EQ(0x10, paging_switch_blob[jump + 4]);
    EXPECT_EQ(0x00, paging_switch_blob[jump + 5]);
    uint32_t target;
    std::memcpy(&target, paging_switch_blob + jump, 4);
    ASSERT_LT(target, uint32_t(jump));
    // The return path takes ESP zero-extended (mov %esp,%esp), then shifts
    // the saved upper half into place (shl $32,%rbx) and combines them.
    const uint8_t return_path[] = {0x89, 0xe4, 0x48, 0xc1, 0xe3, 0x20, 0x48, 0x09, 0xdc};
    EXPECT_EQ(0, std::memcmp(paging_switch_blob + target, return_path, sizeof return_path));

    for (uint64_t dest : {uint64_t(0x9e000), uint64_t(0x1000), uint64_t(0x7f000)}) {
        SCOPED_TRACE(dest);
        std::memset(low + dest - 16, 0xee, 0x200);
        paging_switch_install(dest);
        const uint8_t* copy = low + dest;
        uint32_t patched;
        std::memcpy(&patched, copy + jump, 4);
        EXPECT_EQ(target + uint32_t(dest), patched);
        for (uint32_t i = 0; i < paging_switch_blob_size; ++i)
            if (i < jump || i >= jump + 4u) EXPECT_EQ(paging_switch_blob[i], copy[i]) << i;
        EXPECT_EQ(0xee, copy[-1]);
        EXPECT_EQ(0xee, copy[paging_switch_blob_size]);
    }
}

// --- the choice ---------------------------------------------------------------

struct choice_case {
    const char* name;
    bool cpu_la57;
    uint32_t max_leaf;
    const char* cmdline;
    bool la57_on_entry;
    bool switched;
    bool five_after;
};

TEST_F(paging_levels_test, ChoiceTable) {
    const choice_case cases[] = {
        {"no LA57, 4-level", false, 0xd, "console=ttyS0", false, false, false},
        {"LA57, no5lvl", true, 0xd, "console=ttyS0 no5lvl", false, false, false},
        {"LA57, no command line", true, 0xd, nullptr, false, false, false},
        {"LA57, entered at 5 levels", true, 0xd, "quiet", true, false, true},
        {"LA57, entered at 5 levels, no5lvl", true, 0xd, "no5lvl quiet", true, true, false},
        {"LA57, entered at 4 levels", true, 0xd, "quiet", false, true, true},
        {"LA57, empty command line", true, 0xd, "", false, true, true},
        {"leaf 7 bit without leaf 7", true, 6, "quiet", false, false, false},
        {"no5lvl=1 is not the flag", true, 0xd, "no5lvl=1", false, true, true},
        {"no LA57, entered at 5 levels", false, 0xd, "quiet", true, true, false},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sim::machine& m = sim::current();
        set_cpu(c.cpu_la57, c.max_leaf);
        set_cmdline(c.cmdline);
        set_e820({{0, 0x9fc00, 1}, {0x100000, 0x1000000, 1}});
        set_bda(639, 0x9fc0);
        std::memset(table(tables_at), 0, 0x2000);
        table(tables_at)[0] = (tables_at + 0x1000) | 0x63;  // for the 5 -> 4 copy
        if (c.la57_on_entry) m.cr4 |= la57;

        select_paging_levels(page, spare_at);

        EXPECT_EQ(c.switched ? 1 : 0, switches);
        EXPECT_EQ(c.five_after, (m.cr4 & la57) != 0);
        EXPECT_EQ(c.five_after ? 1u : 0u, l5_active);
        EXPECT_EQ(c.five_after ? 48u : 39u, top_level_shift);
        EXPECT_EQ(c.five_after ? 512u : 1u, l5_fanout);
        EXPECT_EQ(page, active_handoff_page);
        if (c.switched) {
            EXPECT_EQ(spare_at, m.cr3);
            EXPECT_EQ(0x9d000u, lowmem_area);
        } else {
            EXPECT_TRUE(m.cr3_writes.empty());
            EXPECT_EQ(tables_at, m.cr3);
        }
        EXPECT_TRUE(low_memory_intact());
    }
}

// A stale copy is scrubbed before anything reads it.
TEST_F(paging_levels_test, StalePageIsScrubbedFirst) {
    set_cpu(false);
    set_cmdline("quiet");
    page->stale_copy_marker = 0xff;
    page->acpi_root_pointer = 0x12345;
    page->keyboard_flags = 3;
    select_paging_levels(page, spare_at);
    EXPECT_EQ(0u, page->stale_copy_marker);
    EXPECT_EQ(0u, page->acpi_root_pointer);
    EXPECT_EQ(0u, page->keyboard_flags);
    EXPECT_EQ(cmdline_at, page->header_copy.cmdline_addr_lo);
    EXPECT_EQ(page, active_handoff_page);
}

// --- the switch ---------------------------------------------------------------

// To 5 levels: the old root, without its flags and the encryption bit,
// becomes entry 0 of a new root; the blob runs from page 2 of the area;
// the spare page ends as the root in force and low memory as it was.
TEST_F(paging_levels_test, SwitchToFiveLevels) {
    sim::machine& m = sim::current();
    set_cpu(true);
    set_cmdline("quiet");
    set_e820({{0, 0x9fc00, 1}});
    set_bda(639, 0x9fc0);
    mem_enc_mask = enc_bit;
    m.cr3 = tables_at | enc_bit | 0x18;
    std::memset(table(tables_at), 0, 0x1000);
    std::memset(hw::phys_ptr(spare_at), 0xcc, 0x1000);

    std::vector<uint64_t> root_seen;
    uint64_t code_seen = 0, root_arg = 0;
    bool blob_ok = false;
    sim::on_paging_switch = [&](uint64_t code, uint64_t new_root) {
        ++switches;
        code_seen = code;
        root_arg = new_root;
        const uint64_t* r = table(new_root);
        root_seen.assign(r, r + 512);
        std::vector<uint8_t> expect(paging_switch_blob, paging_switch_blob + paging_switch_blob_size);
        uint32_t t;
        std::memcpy(&t, &expect[paging_switch_jump_offset], 4);
        t += uint32_t(code);
        std::memcpy(&expect[paging_switch_jump_offset], &t, 4);
        blob_ok = std::memcmp(hw::phys_ptr(code), expect.data(), expect.size()) == 0;
        // The rest of the area was cleared.
        const uint8_t* p = static_cast<const uint8_t*>(hw::phys_ptr(code));
        for (uint32_t i = paging_switch_blob_size; i < 0x1000; ++i)
            if (p[i]) blob_ok = false;
    };

    select_paging_levels(page, spare_at);

    ASSERT_EQ(1, switches);
    EXPECT_EQ(0x9d000u, root_arg);
    EXPECT_EQ(0x9e000u, code_seen);
    EXPECT_TRUE(blob_ok);
    ASSERT_EQ(512u, root_seen.size());
    EXPECT_EQ(tables_at | 0x67, root_seen[0]);
    for (int i = 1; i < 512; ++i) EXPECT_EQ(0u, root_seen[i]) << i;
    EXPECT_EQ(0, std::memcmp(hw::phys_ptr(spare_at), root_seen.data(), 4096));
    EXPECT_EQ((std::vector<uint64_t>{0x9d000, spare_at}), m.cr3_writes);
    EXPECT_TRUE(m.cr4 & la57);
    EXPECT_TRUE(low_memory_intact());
    EXPECT_EQ(1u, l5_active);
}

// To 4 levels: the level-4 table under the old root's entry 0 (masks
// applied) is copied; the old tables stay as they were.
TEST_F(paging_levels_test, SwitchToFourLevels) {
    sim::machine& m = sim::current();
    set_cpu(true);
    set_cmdline("no5lvl");
    set_e820({{0, 0x9fc00, 1}});
    set_bda(639, 0x9fc0);
    mem_enc_mask = enc_bit;
    m.cr4 |= la57;
    m.cr3 = tables_at | enc_bit;
    std::memset(table(tables_at), 0, 0x1000);
    table(tables_at)[0] = (tables_at + 0x2000) | enc_bit | 0x63;
    table(tables_at)[1] = (tables_at + 0x3000) | 0x63;  // above 256 TiB: dropped
    uint64_t* l4 = table(tables_at + 0x2000);
    // Entries that are not present: nothing below them is walked.
    for (int i = 0; i < 512; ++i) l4[i] = (0x1000000 + uint64_t(i) * 0x1000) | 0x62;
    std::memset(table(tables_at + 0x3000), 0, 0x1000);
    const std::vector<uint64_t> l4_before(l4, l4 + 512);

    select_paging_levels(page, spare_at);

    EXPECT_EQ(1, switches);
    EXPECT_EQ(0, std::memcmp(hw::phys_ptr(spare_at), l4_before.data(), 4096));
    EXPECT_EQ(l4_before, std::vector<uint64_t>(l4, l4 + 512));
    EXPECT_EQ(spare_at, m.cr3);
    EXPECT_FALSE(m.cr4 & la57);
    EXPECT_EQ(0u, l5_active);
    EXPECT_EQ(39u, top_level_shift);
    EXPECT_TRUE(low_memory_intact());
}

// The loader's tables in low memory are left alone: the area moves below
// them, and the switch to 4 levels copies the real level-4 table.
TEST_F(paging_levels_test, SwitchKeepsLowTablesInForce) {
    sim::machine& m = sim::current();
    set_cpu(true);
    set_cmdline("no5lvl");
    set_e820({{0, 0x9fc00, 1}});
    set_bda(639, 0x9fc0);
    m.cr4 |= la57;
    m.cr3 = 0x9e000;
    std::memset(low + 0x9e000, 0, 0x1000);
    std::memset(low + 0x9c000, 0, 0x1000);
    table(0x9e000)[0] = 0x9c000 | 0x63;
    table(0x9c000)[0] = tables_at | 0x63;
    table(0x9c000)[5] = (tables_at + 0x1000) | 0x63;
    std::memset(table(tables_at), 0, 0x2000);
    const std::vector<uint8_t> before(low, low + 0x100000);

    select_paging_levels(page, spare_at);

    EXPECT_EQ(0x9a000u, lowmem_area);
    EXPECT_EQ(0, std::memcmp(hw::phys_ptr(spare_at), low + 0x9c000, 4096));
    EXPECT_EQ((tables_at + 0x1000) | 0x63, table(spare_at)[5]);
    EXPECT_EQ(before, std::vector<uint8_t>(low, low + 0x100000));
}

}  // namespace
