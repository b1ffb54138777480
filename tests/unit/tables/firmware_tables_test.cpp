// Firmware table readers over simulated physical memory: the RSDP search
// (page, EFI configuration tables, extended BIOS data area, ROM area), the
// SRAT's fixed ranges and the EFI information of the hand-off page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acpi_builder.h"
#include "base/early_console.h"
#include "base/firmware_tables.h"
#include "efi.h"
#include "handoff.h"
#include "sim_machine.h"

namespace {

namespace acpi = sim::acpi;

constexpr EFI_GUID guid_acpi20 = EFI_ACPI_20_TABLE_GUID;
constexpr EFI_GUID guid_acpi10 = ACPI_TABLE_GUID;
constexpr EFI_GUID guid_other = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};

// Spans 0x7fe00000 to 0x7fffffff, wholly below 4 GiB, so every address in it also fits the 32-bit
// fields of an RSDT, an RSDP or 32-bit firmware tables.
constexpr uint64_t tables_base = 0x7fe00000;  // 2 MiB of table memory
// Lies 0x1f0000 bytes into the table memory, so table_memory() must have run before cmdline()
// writes here.
constexpr uint64_t cmdline_at = 0x7fff0000;

// The table readers called without arguments take their input from active_handoff_page, so the
// fixture points that global at its own zeroed page and puts the old pointer back afterwards.
// SetUp backs no simulated memory: each test adds the regions it wants to be readable, which lets
// a test show that a region was not needed.
struct Tables : ::testing::Test {
    sim::machine* m = nullptr;
    kernel_handoff_page page{};
    kernel_handoff_page* saved = nullptr;

    void SetUp() override {
        m = &sim::reset();
        saved = active_handoff_page;
        active_handoff_page = &page;
    }
    void TearDown() override {
        active_handoff_page = saved;
        // EfiBootWithoutTablesHalts sets this global to 0x3f8; clearing it keeps a later test from
        // printing to a port its fresh machine does not have.
        console_serial_port = 0;
    }
    // Reaches 64 KiB past 1 MiB, so it holds the BIOS data word at 0x40e, the extended BIOS data
    // area and the ROM area the RSDP search walks.
    void low_memory() { m->add_memory(0, 0x110000); }
    void table_memory() { m->add_memory(tables_base, 0x200000); }
    template <typename T>
    void put(uint64_t addr, T v) {
        // The copy makes no demand on alignment, and callers name T explicitly because it decides
        // how many bytes are written: put<uint16_t>(0x40e, ...) must touch two bytes only.
        std::memcpy(m->mem(addr), &v, sizeof v);
    }
    void cmdline(const char* text) {
        // Copies the terminating zero as well, so a shorter line written over a longer one ends
        // where it should. Only the low half of the address is set, which is enough below 4 GiB.
        std::strcpy(reinterpret_cast<char*>(m->mem(cmdline_at)), text);
        page.header_copy.cmdline_addr_lo = static_cast<uint32_t>(cmdline_at);
    }
    // A system table with its configuration tables: 64-bit or 32-bit layout.
    void efi_tables(bool is64, uint64_t st, uint64_t array, const std::vector<std::pair<EFI_GUID, uint64_t>>& entries) {
        page.fw_info.loader_tag = is64 ? loader_tag_el64 : loader_tag_el32;
        page.fw_info.system_table_lo = static_cast<uint32_t>(st);
        page.fw_info.system_table_hi = static_cast<uint32_t>(st >> 32);
        // An entry is a 16-byte GUID followed by a pointer of the firmware's width: 16 + 8 = 24 or
        // 16 + 4 = 20 bytes.
        const uint64_t stride = is64 ? 24 : 20;
        if (is64) {
            put<uint64_t>(st + 0x68, entries.size() | 0xdead'0000'0000'0000ull);  // high half ignored
            put<uint64_t>(st + 0x70, array);
        } else {
            put<uint32_t>(st + 0x40, static_cast<uint32_t>(entries.size()));
            put<uint32_t>(st + 0x44, static_cast<uint32_t>(array));
        }
        // Writes only the entries given and clears nothing behind them, so entries of an earlier,
        // longer array stay in memory and only the count hides them.
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(m->mem(array + i * stride), &entries[i].first, 16);
            if (is64)
                put<uint64_t>(array + i * stride + 16, entries[i].second);
            else
                put<uint32_t>(array + i * stride + 16, static_cast<uint32_t>(entries[i].second));
        }
    }
};

// --- RSDP search ---------------------------------------------------------

TEST_F(Tables, PagePointerWinsWithoutReadingMemory) {
    // A pointer in the page is returned as it stands: no RSDP is written at that address, so its
    // signature and checksum cannot have been looked at.
    page.acpi_root_pointer = 0x7fe14000;
    page.fw_info.loader_tag = loader_tag_el64;  // not even looked at
    EXPECT_EQ(0x7fe14000u, find_acpi_rsdp());  // no memory is backed at all
}

TEST_F(Tables, BiosSearchChecksAndOrder) {
    low_memory();
    // Nothing there yet.
    EXPECT_EQ(0u, find_acpi_rsdp());

    acpi::write_rsdp(0xf5a30, 0, 0x7fe00000, 0);
    EXPECT_EQ(0xf5a30u, find_acpi_rsdp());

    // Revision 2 with a bad extended checksum: rejected, the search goes on.
    acpi::write_rsdp(0xf5a30, 2, 0x7fe00000, 0x7fe10000);
    // Byte 32 lies outside the first 20 bytes, so the short checksum still holds and only the one
    // over the full 36-byte structure breaks. A search that tested just the first would still
    // accept this candidate.
    m->mem(0xf5a30)[32] ^= 1;
    EXPECT_EQ(0u, find_acpi_rsdp());
    // The damaged candidate still stands at the lower address 0xf5a30, so finding this one shows
    // that a rejection does not end the search.
    acpi::write_rsdp(0xf8000, 2, 0x7fe00000, 0x7fe10000);
    EXPECT_EQ(0xf8000u, find_acpi_rsdp());

    // A bad 20-byte checksum, and a candidate off the 16-byte grid, are
    // skipped.
    acpi::write_rsdp(0xe0010, 0, 1, 0);
    // Byte 16 is inside the first 20 bytes. Both new candidates lie below 0xf8000 and would be met
    // first if accepted; 0xe0028 is 8 bytes off a 16-byte boundary.
    m->mem(0xe0010)[16] ^= 1;
    acpi::write_rsdp(0xe0028, 0, 1, 0);
    EXPECT_EQ(0xf8000u, find_acpi_rsdp());

    // The extended BIOS data area comes first ...
    put<uint16_t>(0x40e, 0x9fc0);
    // The word at 0x40e is a real-mode segment: 0x9fc0 * 16 = 0x9fc00. The offset 0x3f0 is the
    // last 16-byte step in the area's first KiB, so the 20-byte structure itself runs 4 bytes past
    // that KiB and must still be accepted.
    acpi::write_rsdp(0x9fc00 + 0x3f0, 0, 1, 0);  // the area's last candidate
    EXPECT_EQ(0x9fff0u, find_acpi_rsdp());
    // ... but not with a segment of 0x40 or below.
    put<uint16_t>(0x40e, 0x40);
    acpi::write_rsdp(0x400, 0, 1, 0);
    EXPECT_EQ(0xf8000u, find_acpi_rsdp());
}

TEST_F(Tables, EfiConfigurationTables) {
    low_memory();
    table_memory();
    acpi::write_rsdp(0xf0000, 0, 1, 0);  // the BIOS fallback
    const uint64_t st = tables_base + 0x1000, array = tables_base + 0x2000;

    // With no ACPI 2.0 entry in the array, the ACPI 1.0 entry is good enough and beats the BIOS
    // search.
    efi_tables(true, st, array, {{guid_other, 0x1111}, {guid_acpi10, 0x7fe14000}});
    EXPECT_EQ(0x7fe14000u, find_acpi_rsdp());

    // The ACPI 2.0 entry wins although it comes second, so the lookup cannot simply take the first
    // ACPI GUID it meets.
    efi_tables(true, st, array, {{guid_acpi10, 0x7fe14000}, {guid_acpi20, 0x7fe15000}});
    EXPECT_EQ(0x7fe15000u, find_acpi_rsdp());

    // The ACPI 2.0 entry of the previous call is still in memory at index 1, but the count is now
    // 1. Falling back to 0xf0000 therefore also shows that the walk stops at the count.
    efi_tables(true, st, array, {{guid_other, 0x1111}});
    EXPECT_EQ(0xf0000u, find_acpi_rsdp());

    // 32-bit firmware: 20-byte entries with 32-bit addresses.
    std::memset(m->mem(array), 0, 0x100);
    // The second entry now starts at array + 20 instead of array + 24, so a reader using the
    // 64-bit stride would miss its GUID.
    efi_tables(false, st, array, {{guid_other, 0x2222}, {guid_acpi20, 0x7fe16000}});
    EXPECT_EQ(0x7fe16000u, find_acpi_rsdp());
    uint64_t tables = 0;
    uint32_t count = 0;
    EXPECT_EQ(0, bp_config_tables(&page, &tables, &count));
    EXPECT_EQ(array, tables);
    EXPECT_EQ(2u, count);
}

TEST_F(Tables, ConfigTablesRecordOfTheLoader) {
    table_memory();
    const uint64_t st = tables_base + 0x1000, array = tables_base + 0x2000, other = tables_base + 0x3000;
    efi_tables(true, st, array, {{guid_acpi20, 0x7fe15000}});
    std::memcpy(m->mem(other), &guid_acpi20, 16);
    // This array names a different RSDP than the system table's own array, 0x7fe17000 against
    // 0x7fe15000, so the address found tells which array was read.
    put<uint64_t>(other + 16, 0x7fe17000);

    // Packed so that the body follows the header without padding, where a reader of the chain
    // looks for it.
    struct [[gnu::packed]] {
        boot_data_record hdr;
        config_tables_body body;
    } skip{}, rec{};
    // A record of another type comes first, so the reader has to follow next_addr to reach the one
    // it wants.
    skip.hdr.record_type = boot_data_type::cc_blob_record;
    skip.hdr.next_addr = reinterpret_cast<uintptr_t>(&rec);
    rec.hdr.record_type = boot_data_type::config_tables_record;
    rec.hdr.body_len = sizeof rec.body;
    page.header_copy.extra_records = reinterpret_cast<uintptr_t>(&skip);

    // A record holding 0: the system table's own array.
    uint64_t tables = 0;
    uint32_t count = 0;
    ASSERT_EQ(0, bp_config_tables(&page, &tables, &count));
    EXPECT_EQ(array, tables);
    EXPECT_EQ(1u, count);

    rec.body.config_table_addr = other;
    ASSERT_EQ(0, bp_config_tables(&page, &tables, &count));
    EXPECT_EQ(other, tables);
    EXPECT_EQ(1u, count);  // the count still comes from the system table
    EXPECT_EQ(0x7fe17000u, find_acpi_rsdp());

    // 32-bit firmware never consults the record.
    page.fw_info.loader_tag = loader_tag_el32;
    // Both layouts share one block at st, so the 32-bit count and array address have to be filled
    // in separately. The record still names the other array, which makes the expected result tell
    // the two apart.
    put<uint32_t>(st + 0x40, 1);
    put<uint32_t>(st + 0x44, static_cast<uint32_t>(array));
    ASSERT_EQ(0, bp_config_tables(&page, &tables, &count));
    EXPECT_EQ(array, tables);
}

TEST_F(Tables, EfiInformationEdges) {
    table_memory();
    uint64_t tables = 0;
    uint32_t count = 0;
    EXPECT_EQ(efi_kind_none, bp_efi_kind(&page));
    page.fw_info.loader_tag = 0x34364c46;  // "FL64"
    EXPECT_EQ(efi_kind_none, bp_efi_kind(&page));
    page.fw_info.system_table_lo = 0x1000;
    // A system table address alone is not enough: without a known loader tag the layout is
    // undecided, and the call returns an error.
    EXPECT_EQ(-22, bp_config_tables(&page, &tables, &count));
    EXPECT_EQ(0u, bp_table_by_guid(&page, tables_base, 1, guid_acpi20));

    page.fw_info.loader_tag = loader_tag_el64;
    page.fw_info.system_table_lo = 0;
    page.fw_info.system_table_hi = 1;
    // The two halves are joined as hi << 32 | lo, so hi = 1 with lo = 0 is a valid address above 4
    // GiB and not a missing table.
    EXPECT_EQ(0x100000000u, bp_system_table(&page));
    page.fw_info.system_table_hi = 0;
    EXPECT_EQ(-22, bp_config_tables(&page, &tables, &count));
    page.fw_info.system_table_lo = tables_base;
    EXPECT_EQ(-22, bp_config_tables(&page, nullptr, &count));
    EXPECT_EQ(-22, bp_config_tables(&page, &tables, nullptr));
    EXPECT_EQ(0u, bp_table_by_guid(&page, tables_base, 0, guid_acpi20));

    // A damaged entry count is walked only up to its bound.
    std::memcpy(m->mem(tables_base + 0x10000), &guid_acpi20, 16);
    put<uint64_t>(tables_base + 0x10000 + 16, 0x1234);
    EXPECT_EQ(0x1234u, bp_table_by_guid(&page, tables_base + 0x10000, 0xffffffffu, guid_acpi20));
    // Starting efi_config_table_max entries of 24 bytes earlier puts the matching GUID at index
    // efi_config_table_max, one past the last index the walk may visit, so it must not be found.
    EXPECT_EQ(0u, bp_table_by_guid(&page, tables_base + 0x10000 - 24 * efi_config_table_max, 0xffffffffu,
                                   guid_acpi20));
}

TEST_F(Tables, EfiBootWithoutTablesHalts) {
    table_memory();
    auto& uart = m->add_uart(0x3f8);
    console_serial_port = 0x3f8;
    page.fw_info.loader_tag = loader_tag_el64;
    // The loader tag promises EFI while the system table address is still 0. This halts instead of
    // falling back to the BIOS search.
    EXPECT_THROW(find_acpi_rsdp(), sim::halted);
    EXPECT_NE(std::string::npos, uart.output.find("EFI support advertised, but unable to locate system table."));

    uart.output.clear();
    // Now the system table exists but its array address is 0, which has a message of its own. The
    // output was cleared first so that the text of the first halt cannot satisfy these checks.
    efi_tables(true, tables_base + 0x1000, 0, {});
    EXPECT_THROW(find_acpi_rsdp(), sim::halted);
    EXPECT_NE(std::string::npos, uart.output.find("EFI config table not found."));
    EXPECT_NE(std::string::npos, uart.output.find(" -- System halted"));
}

// --- SRAT ------------------------------------------------------------------

struct Srat : Tables {
    const uint64_t rsdp = tables_base + 0x100;
    const uint64_t rsdt = tables_base + 0x1000;
    const uint64_t xsdt = tables_base + 0x2000;
    const uint64_t srat = tables_base + 0x10000;
    const uint64_t srat2 = tables_base + 0x80000;
    const uint64_t other = tables_base + 0x3000;

    void SetUp() override {
        Tables::SetUp();
        table_memory();
        // Has to follow table_memory(), which backs the command line's address. The empty line
        // means no acpi= option is in force unless a test sets one.
        cmdline("");
        acpi::write_sdt_header(other, "APIC", 44);
    }
    // RSDP revision 2 with both roots; the XSDT names srat, the RSDT srat2.
    void both_roots() {
        acpi::write_rsdp(rsdp, 2, static_cast<uint32_t>(rsdt), xsdt);
        // The SRAT comes last, behind a table with another signature and an empty slot, so the
        // search has to pass over both.
        acpi::write_xsdt(xsdt, {other, 0, srat});
        acpi::write_rsdt(rsdt, {static_cast<uint32_t>(other), static_cast<uint32_t>(srat2)});
        page.acpi_root_pointer = rsdp;
    }
    // Reads the first n slots of the global result array, where n is the count the collector
    // returned; slots past it may hold ranges of an earlier call.
    std::vector<std::pair<uint64_t, uint64_t>> ranges(int n) {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (int i = 0; i < n; ++i) v.push_back({srat_fixed_ranges[i].start, srat_fixed_ranges[i].size});
        return v;
    }
};

using range_list = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(Srat, FixedRangesOnly) {
    both_roots();
    // Only the first and last entries qualify: the second is hot-pluggable and the third has size
    // 0. The survivors keep their table order.
    acpi::write_srat(srat, {{0x0, 0xa0000, acpi::srat_enabled},
                            {0x100000000, 0x40000000, acpi::srat_enabled | acpi::srat_hot_pluggable},
                            {0x200000000, 0, acpi::srat_enabled},
                            {0x100000, 0x7ff00000, acpi::srat_enabled}});
    const int32_t n = collect_srat_fixed_ranges();
    ASSERT_EQ(2, n);
    EXPECT_EQ((range_list{{0x0, 0xa0000}, {0x100000, 0x7ff00000}}), ranges(n));
}

TEST_F(Srat, RootTableChoice) {
    both_roots();
    acpi::write_srat(srat, {{0x1000000, 0x1000, 1}});
    acpi::write_srat(srat2, {{0x2000000, 0x2000, 1}});
    EXPECT_EQ(1, collect_srat_fixed_ranges());
    EXPECT_EQ(0x1000000u, srat_fixed_ranges[0].start);  // XSDT

    cmdline("quiet acpi=rsdt");
    EXPECT_EQ(1, collect_srat_fixed_ranges());
    EXPECT_EQ(0x2000000u, srat_fixed_ranges[0].start);  // RSDT though an XSDT exists

    cmdline("acpi=rsdtx");  // not exactly "rsdt"
    collect_srat_fixed_ranges();
    EXPECT_EQ(0x1000000u, srat_fixed_ranges[0].start);

    cmdline("acpi=off");
    EXPECT_EQ(0, collect_srat_fixed_ranges());
    cmdline("acpi=offline");
    EXPECT_EQ(1, collect_srat_fixed_ranges());

    // Revision 0 (or 1): the RSDT whatever the XSDT field holds.
    cmdline("");
    acpi::write_rsdp(rsdp, 1, static_cast<uint32_t>(rsdt), xsdt);
    EXPECT_EQ(1, collect_srat_fixed_ranges());
    EXPECT_EQ(0x2000000u, srat_fixed_ranges[0].start);

    // No RSDT: nothing.
    acpi::write_rsdp(rsdp, 0, 0, 0);
    EXPECT_EQ(0, collect_srat_fixed_ranges());
    // No RSDP at all.
    page.acpi_root_pointer = 0;
    EXPECT_EQ(0, collect_srat_fixed_ranges());
}

// An ACPI 1.0 root pointer is 20 bytes long: its XSDT field is read only
// when the revision says that it exists and that root is wanted.
TEST_F(Srat, RootPointerReadOnlyAsFarAsItsRevisionGoes) {
    struct row {
        uint8_t revision;
        const char* line;
        uint64_t first_start;  // the SRAT named by the root used
        bool xsdt_field_read;
    };
    const row rows[] = {
        {0, "", 0x2000000, false},
        {1, "", 0x2000000, false},
        {2, "acpi=rsdt", 0x2000000, false},
        {2, "", 0x1000000, true},
    };
    acpi::write_srat(srat, {{0x1000000, 0x1000, 1}});
    acpi::write_srat(srat2, {{0x2000000, 0x2000, 1}});
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.revision));
        both_roots();
        acpi::write_rsdp(rsdp, r.revision, static_cast<uint32_t>(rsdt), xsdt);
        cmdline(r.line);
        bool beyond_20 = false;
        // Offsets 20 to 35 are the part of the RSDP that exists only from revision 2 on. The hook
        // is set after the tables are written, so it sees the collector's reads, and a single hit
        // keeps the flag set.
        m->on_phys_access = [&](uint64_t a) { beyond_20 |= a >= rsdp + 20 && a < rsdp + 36; };
        EXPECT_EQ(1, collect_srat_fixed_ranges());
        // The hook holds a reference to beyond_20, which dies at the end of this pass, so it must
        // be removed before then.
        m->on_phys_access = nullptr;
        EXPECT_EQ(r.first_start, srat_fixed_ranges[0].start);
        EXPECT_EQ(r.xsdt_field_read, beyond_20);
    }
}

TEST_F(Srat, AcpiRsdpOption) {
    acpi::write_srat(srat, {{0x1000000, 0x1000, 1}});
    acpi::write_srat(srat2, {{0x2000000, 0x2000, 1}});
    // These come to 0x7fe14000 and 0x7fe15000, the addresses spelled out in the option strings
    // below; changing tables_base or the offsets means changing those strings too.
    const uint64_t rsdp_a = tables_base + 0x14000, rsdp_b = tables_base + 0x15000;
    const uint64_t rsdt_a = tables_base + 0x16000, rsdt_b = tables_base + 0x17000;
    acpi::write_rsdp(rsdp_a, 0, static_cast<uint32_t>(rsdt_a), 0);
    acpi::write_rsdt(rsdt_a, {static_cast<uint32_t>(srat)});
    acpi::write_rsdp(rsdp_b, 0, static_cast<uint32_t>(rsdt_b), 0);
    acpi::write_rsdt(rsdt_b, {static_cast<uint32_t>(srat2)});
    // The page names the second RSDP, so a start of 0x2000000 below means that the option was
    // ignored, or that it named this RSDP itself.
    page.acpi_root_pointer = rsdp_b;

    struct option_case {
        const char* line;
        uint64_t start;  // which SRAT was used
    };
    // The value is read as hexadecimal with or without the 0x prefix. One that is not a number, is
    // zero or is empty leaves the page's pointer in use.
    const option_case cases[] = {
        {"acpi_rsdp=0x7fe14000", 0x1000000},
        {"acpi_rsdp=7fe14000", 0x1000000},
        {"acpi_rsdp=zz", 0x2000000},
        {"acpi_rsdp=0", 0x2000000},
        {"acpi_rsdp=", 0x2000000},
        {"acpi_rsdp=0x7fe14000 acpi_rsdp=0x7fe15000", 0x2000000},  // the last counts
        // Cut to the 18 characters that fit, this would read 0x7f: not used.
        {"acpi_rsdp=0x000000000000007fe14000", 0x2000000},
    };
    for (const auto& c : cases) {
        cmdline(c.line);
        ASSERT_EQ(1, collect_srat_fixed_ranges()) << c.line;
        EXPECT_EQ(c.start, srat_fixed_ranges[0].start) << c.line;
    }
}

TEST_F(Srat, TooManyRangesGiveNone) {
    both_roots();
    std::vector<acpi::srat_memory> many;
    // Each range is 2 MiB and ends where the next begins, yet 2047 are counted, so touching ranges
    // are not merged. One more range makes the collector return 0 and not the first 2047.
    for (int i = 0; i < 2047; ++i) many.push_back({uint64_t(i) << 21, 1 << 21, 1});
    acpi::write_srat(srat, many);
    EXPECT_EQ(2047, collect_srat_fixed_ranges());
    many.push_back({uint64_t(5000) << 21, 1 << 21, 1});
    acpi::write_srat(srat, many);
    EXPECT_EQ(0, collect_srat_fixed_ranges());
}

// A damaged subtable costs only itself: a memory subtable too short for its
// fields is passed over, and one that runs past the table ends the walk with
// the ranges found before it.
TEST_F(Srat, DamagedSubtableCostsOnlyItself) {
    struct damage {
        const char* what;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
        range_list expect;
    };
    // The memory subtables start 64 bytes into the SRAT and take 40 bytes each. Byte 0 of a
    // subtable is its type and byte 1 its length, hence the writes at + 1.
    const uint64_t first = srat + 64, second = srat + 64 + 40, third = srat + 64 + 80;
    // Each shortened subtable is followed by a filler of type 0xff that makes up the 40 bytes, 24
    // + 16 or 16 + 24, so the walk lands exactly on the next one. The table ends at 64 + 3 * 40 =
    // 184, so a length of 41 in the third overshoots by one byte.
    const damage cases[] = {
        // The first memory subtable cut to 24 bytes, a filler of 16 after it.
        {"short memory subtable", {{first + 1, {24}}, {first + 24, {0xff, 16}}}, {{0x2000000, 0x1000}, {0x3000000, 0x1000}}},
        {"short memory subtable in the middle", {{second + 1, {16}}, {second + 16, {0xff, 24}}}, {{0x1000000, 0x1000}, {0x3000000, 0x1000}}},
        {"last subtable runs past the table", {{third + 1, {41}}}, {{0x1000000, 0x1000}, {0x2000000, 0x1000}}},
        {"middle subtable runs past the table", {{second + 1, {255}}}, {{0x1000000, 0x1000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        both_roots();
        acpi::write_srat(srat, {{0x1000000, 0x1000, 1}, {0x2000000, 0x1000, 1}, {0x3000000, 0x1000, 1}});
        for (const auto& [at, bytes] : c.writes) std::memcpy(m->mem(at), bytes.data(), bytes.size());
        const int32_t n = collect_srat_fixed_ranges();
        EXPECT_EQ(c.expect, ranges(n));
    }
}

TEST_F(Srat, DamagedTablesGiveNone) {
    both_roots();
    acpi::write_srat(srat, {{0x1000000, 0x1000, 1}, {0x2000000, 0x1000, 1}});
    // Shows that the undamaged tables give two ranges, so a lower count below comes from the
    // damage.
    ASSERT_EQ(2, collect_srat_fixed_ranges());

    struct damage {
        const char* what;
        uint64_t at;
        std::vector<uint8_t> bytes;
        int32_t expect;
    };
    // A zero length would never advance the walk and discards even the range already found, while
    // an overrun keeps it. The XSDT has a 36-byte header and 8-byte entries: 43 bytes hold no
    // whole entry, and 36 + 16 hold only the two before the SRAT.
    const damage cases[] = {
        {"subtable length 0", srat + 64 + 40 + 1, {0}, 0},
        {"last subtable runs past the table", srat + 64 + 40 + 1, {41}, 1},
        {"SRAT length beyond the bound", srat + 4, {0x00, 0x00, 0x20, 0x00}, 0},
        {"SRAT ends inside the first memory subtable", srat + 4, {64 + 20, 0, 0, 0}, 0},
        {"SRAT ends after the first memory subtable", srat + 4, {64 + 40, 0, 0, 0}, 1},
        {"XSDT length beyond the bound", xsdt + 4, {0xff, 0xff, 0xff, 0xff}, 0},
        {"XSDT without a whole entry", xsdt + 4, {43, 0, 0, 0}, 0},
        {"XSDT shorter than its header", xsdt + 4, {20, 0, 0, 0}, 0},
        {"XSDT cut before the SRAT entry", xsdt + 4, {36 + 16, 0, 0, 0}, 0},
        {"SRAT signature wrong", srat, {'S', 'R', 'A', 'X'}, 0},
    };
    for (const auto& c : cases) {
        // The tables are rebuilt on each pass because the damage is written over them in place and
        // would otherwise add up.
        both_roots();
        acpi::write_srat(srat, {{0x1000000, 0x1000, 1}, {0x2000000, 0x1000, 1}});
        std::memcpy(m->mem(c.at), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.expect, collect_srat_fixed_ranges()) << c.what;
    }

    // An SRAT that claims more than the bound is refused whole, even when
    // subtables could be walked up to its claimed end.
    both_roots();
    acpi::write_srat(srat, {{0x1000000, 0x1000, 1}, {0x2000000, 0x1000, 1}});
    uint32_t real_length;
    std::memcpy(&real_length, m->mem(srat + 4), 4);
    const uint32_t claimed = acpi_table_length_max + 0x10;
    put<uint32_t>(srat + 4, claimed);
    // Stored little-endian, 0x02ff is the bytes ff 02: a subtable of type 0xff and length 2. The
    // walk could step through these to the claimed end, so the 0 must come from the length bound
    // and not from a zero-length subtable.
    for (uint64_t at = srat + real_length; at + 2 <= srat + claimed; at += 2) put<uint16_t>(at, 0x02ff);
    EXPECT_EQ(0, collect_srat_fixed_ranges());
    // Removes the filler before srat2 is written, so the clearing cannot wipe the table the last
    // checks depend on.
    std::memset(m->mem(srat + real_length), 0, claimed - real_length);

    // An RSDT shorter than one entry.
    acpi::write_rsdp(rsdp, 0, static_cast<uint32_t>(rsdt), 0);
    acpi::write_srat(srat2, {{0x2000000, 0x1000, 1}});
    // 39 is the 36-byte header plus 3 bytes, one short of a 4-byte entry. The 44 below holds both
    // entries, and the second of them names srat2.
    put<uint32_t>(rsdt + 4, 39);
    EXPECT_EQ(0, collect_srat_fixed_ranges());
    put<uint32_t>(rsdt + 4, 44);
    EXPECT_EQ(1, collect_srat_fixed_ranges());
}

}  // namespace
