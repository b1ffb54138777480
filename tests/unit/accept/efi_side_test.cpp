// Unaccepted memory on the firmware's side, in both firmware widths on the
// fake firmware (type-15 descriptors, a firmware table of its own): the
// table built or reused before boot services end, its refusals, and a whole
// stub boot whose type-15 ranges end up in the bitmap or accepted through
// the simulated TDX module.  Also the table's discovery after firmware.
#include <tuple>

#include "accept_world.h"
#include "efi_base/fw_call.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/placement.h"
#include "fake_efi.h"
#include "firmware_world.h"
#include "handoff.h"
#include "kernel_jump_sim.h"
#include "tests/unit/extract/synthetic_kernel.h"
#include "top/stub_main.h"

namespace accept_test {
namespace {

using fake_efi::firmware;
using fake_efi::width;

constexpr uint64_t G4 = 4 * G1;

class efi_side : public firmware_world {
protected:
    void SetUp() override {
        firmware_world::SetUp();
        con_attach(reinterpret_cast<EFI_SYSTEM_TABLE*>(fw->system_table()));
    }
    // Runs create over the firmware's current map.
    EFI_STATUS create() {
        memory_map_table* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
        const EFI_STATUS s = create_unaccepted_memory_table(static_cast<uint32_t>(map->descriptor_count()), map);
        free_memory_map(map);
        return s;
    }
    // The firmware console's text without carriage returns.
    std::string shown() const {
        std::string s;
        for (char c : fw->console_text())
            if (c != '\r') s.push_back(c);
        return s;
    }
    unaccepted_memory_table* installed() {
        return reinterpret_cast<unaccepted_memory_table*>(fw->config_table(unaccepted_memory_table_guid));
    }
};

TEST_P(efi_side, TableBuiltFromTheTypeFifteenRanges) {
    struct row {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, pages
        uint64_t base, bitmap_bytes;
        bool descending = false;
    };
    const row rows[] = {
        {"one page above 1 MiB", {{M1, 1}}, 0, 1},
        {"4 GiB to 8 GiB", {{G4, G1 * 4 / K4}}, G4, 256},
        {"two ranges, lowest start and highest end", {{G4 + 3 * M1, 16}, {G4 + 40 * M1 + K4, 1}}, G4 + M2, 3},
        {"three ranges, the map in falling order", {{G4 + 3 * M1, 16}, {G4 + 20 * M1, 1}, {G4 + 40 * M1 + K4, 1}},
         G4 + M2, 3, true},
        {"an empty range below the others adds nothing", {{M1, 0}, {G4, G1 * 4 / K4}}, G4, 256},
        {"the highest base whose coverage ends below 2^64", {{0xfffffffffee00000ull, 1}}, 0xfffffffffee00000ull, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        for (const auto& [start, pages] : r.ranges) fw->add_map_entry(EfiUnacceptedMemoryType, start, pages);
        fw->poison_pool = true;
        fw->map_descending = r.descending;
        const size_t pools = fw->pools_outstanding();
        ASSERT_EQ(create(), EFI_SUCCESS);
        unaccepted_memory_table* t = installed();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t, unaccepted_memory_table_in_use);
        EXPECT_EQ(t->format_version, 1u);
        EXPECT_EQ(t->unit_bytes, M2);
        EXPECT_EQ(t->first_addr, r.base);
        EXPECT_EQ(t->bitmap_bytes, r.bitmap_bytes);
        for (uint64_t i = 0; i < r.bitmap_bytes; ++i) EXPECT_EQ(t->bitmap[i], 0) << i;
        EXPECT_EQ(fw->memory_type_at(reinterpret_cast<uint64_t>(t)), EfiACPIReclaimMemory);
        const fake_efi::call_record* alloc = fw->last_call("AllocatePool");
        ASSERT_NE(alloc, nullptr);
        EXPECT_EQ(alloc->raw[1], 24 + r.bitmap_bytes);
        EXPECT_EQ(fw->pools_outstanding(), pools + 1);
    }
}

TEST_P(efi_side, NoTypeFifteenNoTable) {
    EXPECT_EQ(create(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(unaccepted_memory_table_in_use, nullptr);
    EXPECT_EQ(fw->call_count("AllocatePool"), 1u);  // the map's own buffer only

    // Nor with only an empty type-15 range.
    fw->add_map_entry(EfiUnacceptedMemoryType, G4, 0);
    EXPECT_EQ(create(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw->call_count("AllocatePool"), 2u);
}

// Ranges whose table cannot be made: an end past 2^64, a coverage past
// 2^64, or a table larger than the firmware's UINTN carries (32-bit
// firmware would allocate from the low 32 bits of its size while the
// bitmap is cleared over the whole).  Each is refused as invalid before
// anything is allocated; a table the width carries is asked for whole.
TEST_P(efi_side, TableThatCannotBeMadeIsRefused) {
    constexpr uint64_t top = ~0ull;
    // From base 0, a range ending at (n - 1) x 16 MiB + 4 KiB needs a
    // bitmap of n bytes.
    const auto bitmap_of = [](uint64_t n) { return (n - 1) * (16 * M1) + K4; };
    const uint64_t largest32 = 0xffffffffull - 24;  // bitmap bytes of a 0xffffffff-byte table
    struct row {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, pages
        uint64_t pool64, pool32;  // table size AllocatePool gets (0: refused as invalid)
    };
    const row rows[] = {
        {"pages past 2^52", {{G4, (1ull << 52) + 1}}, 0, 0},
        {"end past 2^64", {{G4, 1}, {top - K4 + 1, 2}}, 0, 0},
        {"end exactly at 2^64", {{G4, 1}, {top - K4 + 1, 1}}, 0, 0},
        {"coverage past 2^64", {{top - 4 * M1 + 1, 0x200}}, 0, 0},
        {"a span of all 2^64 bytes", {{0, 1}, {top - 2 * K4 + 1, 1}}, 0, 0},
        {"table of 0xffffffff bytes", {{0, 1}, {bitmap_of(largest32) - K4, 1}}, 24 + largest32, 24 + largest32},
        {"one bitmap byte more", {{0, 1}, {bitmap_of(largest32 + 1) - K4, 1}}, 24 + largest32 + 1, 0},
        {"unaccepted memory at 2^56", {{0, 1}, {1ull << 56, 1}}, 24 + (1ull << 32) + 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        for (const auto& [start, pages] : r.ranges) fw->add_map_entry(EfiUnacceptedMemoryType, start, pages);
        const uint64_t pool = fw->is_64bit() ? r.pool64 : r.pool32;
        const EFI_STATUS got = create();
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(unaccepted_memory_table_in_use, nullptr);
        if (pool == 0) {
            EXPECT_EQ(got, EFI_UNSUPPORTED);
            EXPECT_EQ(shown(), "EFI stub: ERROR: Invalid unaccepted memory table\n");
            EXPECT_EQ(fw->call_count("AllocatePool"), 1u);  // the map's own buffer only
        } else {
            // Too large for the fake: the allocation fails whole.
            EXPECT_TRUE(EFI_ERROR(got));
            ASSERT_EQ(fw->call_count("AllocatePool"), 2u);
            EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], pool);
        }
    }
}

TEST_P(efi_side, FirmwareTableReusedOrRefused) {
    struct row {
        const char* name;
        uint32_t version, unit;
        uint64_t bitmap_bytes;
        EFI_STATUS status;
        const char* message;
    };
    const row rows[] = {
        {"version 1, 4 KiB units", 1, 0x1000, 64, EFI_SUCCESS, nullptr},
        {"version 2", 2, M2, 8, EFI_UNSUPPORTED, "ERROR: Unknown version of unaccepted memory table\n"},
        {"unit 0", 1, 0, 8, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table\n"},
        {"unit not a power of two", 1, 0x3000, 8, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table\n"},
        {"coverage past 2^64", 1, 0x80000000u, 1ull << 32, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        fw->add_map_entry(EfiUnacceptedMemoryType, G4, 512);
        auto* t = static_cast<unaccepted_memory_table*>(fw->alloc_low(24 + 64));
        t->format_version = r.version;
        t->unit_bytes = r.unit;
        t->first_addr = G4;
        t->bitmap_bytes = r.bitmap_bytes;
        ASSERT_EQ(fw->install_config_table(unaccepted_memory_table_guid, reinterpret_cast<uint64_t>(t)), EFI_SUCCESS);
        const size_t tables = fw->config_table_count();
        EXPECT_EQ(create(), r.status);
        EXPECT_EQ(fw->config_table_count(), tables);
        EXPECT_EQ(fw->call_count("InstallConfigurationTable"), 0u);
        EXPECT_EQ(unaccepted_memory_table_in_use, r.status == EFI_SUCCESS ? t : nullptr);
        if (r.message)
            EXPECT_NE(shown().find(r.message), std::string::npos) << shown();
        else
            EXPECT_EQ(fw->console_text(), "");
    }
}

TEST_P(efi_side, FirmwareFailuresReported) {
    fw->add_map_entry(EfiUnacceptedMemoryType, G4, 512);
    memory_map_table* map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_unaccepted_memory_table(static_cast<uint32_t>(map->descriptor_count()), map),
              EFI_OUT_OF_RESOURCES);
    free_memory_map(map);
    EXPECT_NE(shown().find("ERROR: Failed to allocate unaccepted memory config table\n"), std::string::npos);
    EXPECT_EQ(installed(), nullptr);

    // A refused installation gives the table back.
    map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    const size_t pools = fw->pools_outstanding();
    const size_t frees = fw->call_count("FreePool");
    fw->fail_service("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_unaccepted_memory_table(static_cast<uint32_t>(map->descriptor_count()), map),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->pools_outstanding(), pools);
    EXPECT_EQ(fw->call_count("FreePool"), frees + 1);
    free_memory_map(map);
    EXPECT_NE(shown().find("ERROR: Failed to install unaccepted memory config table!\n"), std::string::npos);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(unaccepted_memory_table_in_use, nullptr);
}

INSTANTIATE_TEST_SUITE_P(widths, efi_side, ::testing::Values(width::fw64, width::fw32),
                         [](const auto& info) { return info.param == width::fw64 ? "fw64" : "fw32"; });

}  // namespace
}  // namespace accept_test
