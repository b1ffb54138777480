// A whole stub boot on the fake firmware, in both widths, of a TDX guest
// whose memory map holds type-15 (unaccepted) ranges: the table reaches the
// kernel with the whole units marked, everything else was accepted through
// the simulated TDX module after boot services ended, and the E820 records
// show the ranges as usable RAM.
#include "accept_world.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/placement.h"
#include "fake_efi.h"
#include "firmware_world.h"
#include "handoff.h"
#include "kernel_jump_sim.h"
#include "tests/unit/efi_main/stub_run.h"
#include "tests/unit/extract/synthetic_kernel.h"
#include "top/stub_main.h"

namespace accept_test {
namespace {

using fake_efi::firmware;
using fake_efi::width;

constexpr uint64_t G4 = 4 * G1;

class stub_boot : public firmware_world {
protected:
    void SetUp() override {
        firmware_world::SetUp();
        kernel.build().install();
        synth::reset_heap();
        td = std::make_unique<sim::tdx_module>(*m);
        td->make_td();
        // Unaccepted: a range with unaligned ends, one under two units, one
        // of whole units.
        fw->add_map_entry(EfiUnacceptedMemoryType, G4 + M1, 8 * M1 / K4);
        fw->add_map_entry(EfiUnacceptedMemoryType, 5 * G1, M1 / K4);
        fw->add_map_entry(EfiUnacceptedMemoryType, 6 * G1, 64 * M1 / K4);
    }
    kernel_handoff_page* boot() { return reinterpret_cast<kernel_handoff_page*>(stub_run::enter_kernel(*fw).page); }
    std::vector<std::pair<uint64_t, uint64_t>> accepted_runs() const { return accept_test::accepted_runs(*td); }
    synth::kernel kernel;
};

TEST_P(stub_boot, TableBuiltMarkedAndEdgesAccepted) {
    kernel_handoff_page* page = boot();
    ASSERT_NE(page, nullptr);
    const auto* t = reinterpret_cast<const unaccepted_memory_table*>(fw->config_table(unaccepted_memory_table_guid));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->first_addr, G4);
    EXPECT_EQ(t->unit_bytes, M2);
    EXPECT_EQ(t->bitmap_bytes, 132u);
    std::vector<uint64_t> want = {1, 2, 3};
    for (uint64_t i = 0; i < 32; ++i) want.push_back((2 * G1) / M2 + i);
    EXPECT_EQ(set_bits(t), want);
    EXPECT_EQ(accepted_runs(), (std::vector<std::pair<uint64_t, uint64_t>>{
                                   {G4 + M1, G4 + M2}, {G4 + 8 * M1, G4 + 9 * M1}, {5 * G1, 5 * G1 + M1}}));
    // Acceptance came after boot services: the firmware was not running.
    EXPECT_TRUE(fw->boot_services_ended());

    bool usable = false;
    for (uint32_t i = 0; i < page->e820_count; ++i) {
        const e820_record& r = page->e820_ranges[i];
        if (r.base == 6 * G1) usable = r.kind == e820_usable && r.length == 64 * M1;
    }
    EXPECT_TRUE(usable);
}

TEST_P(stub_boot, FirmwareTableReused) {
    auto* own = static_cast<unaccepted_memory_table*>(fw->alloc_low(24 + 512));
    own->format_version = 1;
    own->unit_bytes = 0x1000;  // 4 KiB units
    own->first_addr = G4;
    own->bitmap_bytes = 512;   // 16 MiB of coverage
    ASSERT_EQ(fw->install_config_table(unaccepted_memory_table_guid, reinterpret_cast<uint64_t>(own)), EFI_SUCCESS);
    ASSERT_NE(boot(), nullptr);
    EXPECT_EQ(fw->config_table(unaccepted_memory_table_guid), reinterpret_cast<uint64_t>(own));
    // [4G + 1M, 4G + 9M) in 4 KiB units: all recorded; the rest lies
    // beyond the coverage and was accepted at once.
    const std::vector<uint64_t> bits = set_bits(own);
    ASSERT_EQ(bits.size(), 2048u);
    EXPECT_EQ(bits.front(), 256u);
    EXPECT_EQ(bits.back(), 2303u);
    EXPECT_EQ(accepted_runs(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{5 * G1, 5 * G1 + M1}, {6 * G1, 6 * G1 + 64 * M1}}));
}

TEST_P(stub_boot, RefusedFirmwareTableEndsTheBoot) {
    auto* own = static_cast<unaccepted_memory_table*>(fw->alloc_low(24 + 8));
    own->format_version = 1;
    own->unit_bytes = 0;
    own->first_addr = G4;
    own->bitmap_bytes = 8;
    ASSERT_EQ(fw->install_config_table(unaccepted_memory_table_guid, reinterpret_cast<uint64_t>(own)), EFI_SUCCESS);
    try {
        stub_entry_common(reinterpret_cast<void*>(fw->image_handle()), fw->system_table(), nullptr);
        ADD_FAILURE() << "returned";
    } catch (const sim::kernel_entered&) {
        ADD_FAILURE() << "the kernel was entered";
    } catch (const fake_efi::image_exit&) {
    }
    EXPECT_FALSE(fw->boot_services_ended());
    EXPECT_TRUE(td->accepts.empty());
    EXPECT_NE(fw->console_text().find("ERROR: Invalid unaccepted memory table"), std::string::npos);
}

// An exit that fails before the first ExitBootServices call, at any step
// that can fail, leaves nothing behind: the unaccepted-memory table it
// built (which would tell whatever the firmware starts next that the
// memory is accepted) is out of the configuration tables and freed, and so
// are the E820 extension and every map.  A table of the firmware's own
// stays as it was.
TEST_P(stub_boot, FailedExitLeavesNothingBehind) {
    struct row {
        const char* name;
        const char* service;
        int after;  // calls of the service that run first
        EFI_STATUS injected, status;
    };
    // The pool blocks, in order: the private map, the E820 extension, the
    // table, the final map.
    const row rows[] = {
        {"no pool for the extension", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"no pool for the table", "AllocatePool", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"the table cannot be installed", "InstallConfigurationTable", 0, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES},
        {"the final map's probe fails", "GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"no pool for the final map", "AllocatePool", 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"the final map cannot be installed", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES},
        {"the final map cannot be read", "GetMemoryMap", 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        fw->fragment_map(60);  // more than 96 descriptors: an extension
        auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
        const size_t pools = fw->pools_outstanding();
        fw->fail_service(r.service, r.injected, 1, r.after);
        uint32_t count = 0;
        EXPECT_EQ(exit_boot(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), page, &count), r.status);
        EXPECT_EQ(fw->ebs_calls, 0);
        EXPECT_EQ(fw->config_table(unaccepted_memory_table_guid), 0u);
        EXPECT_EQ(fw->config_table(memory_map_table_guid), 0u);
        EXPECT_EQ(fw->pools_outstanding(), pools);
        EXPECT_EQ(unaccepted_memory_table_in_use, nullptr);
        EXPECT_TRUE(td->accepts.empty());
    }

    TearDown();
    SetUp();
    auto* own = static_cast<unaccepted_memory_table*>(fw->alloc_low(24 + 8));
    *own = {1, M2, G4, 8};
    ASSERT_EQ(fw->install_config_table(unaccepted_memory_table_guid, reinterpret_cast<uint64_t>(own)), EFI_SUCCESS);
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    fw->fail_service("GetMemoryMap", EFI_DEVICE_ERROR, 1, 3);
    uint32_t count = 0;
    EXPECT_EQ(exit_boot(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), page, &count), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw->config_table(unaccepted_memory_table_guid), reinterpret_cast<uint64_t>(own));
    EXPECT_EQ(fw->pools_outstanding(), 0u);
}

// After the first ExitBootServices call the firmware may be half shut
// down: an exit that fails then (the retry's map cannot be read,
// ExitBootServices refused twice or failing otherwise) calls nothing but
// GetMemoryMap and ExitBootServices, and what it made stays: the table in
// use and installed, the E820 extension and the final map.
TEST_P(stub_boot, ExitFailingAfterExitBootServicesCallsOnlyWhatUefiAllows) {
    const struct {
        const char* name;
        int failures;
        EFI_STATUS ebs_status;
        bool map_fails;
        EFI_STATUS status;
    } rows[] = {
        {"the retry's map cannot be read", 1, EFI_INVALID_PARAMETER, true, EFI_DEVICE_ERROR},
        {"ExitBootServices refused twice", 2, EFI_INVALID_PARAMETER, false, EFI_INVALID_PARAMETER},
        {"ExitBootServices failing otherwise", 1, EFI_DEVICE_ERROR, false, EFI_DEVICE_ERROR},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        fw->fragment_map(60);
        auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
        const size_t pools = fw->pools_outstanding();
        fw->ebs_forced_failures = r.failures;
        fw->ebs_failure_status = r.ebs_status;
        if (r.map_fails) fw->on_ebs_failure = [&] { fw->fail_service("GetMemoryMap", EFI_DEVICE_ERROR); };
        uint32_t count = 0;
        EXPECT_EQ(exit_boot(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), page, &count), r.status);
        EXPECT_FALSE(fw->boot_services_ended());
        bool after_first = false;
        for (const auto& c : fw->calls) {
            after_first = after_first || c.name == "ExitBootServices";
            if (after_first) EXPECT_TRUE(c.name == "GetMemoryMap" || c.name == "ExitBootServices") << c.name;
        }
        const auto* t = reinterpret_cast<const unaccepted_memory_table*>(fw->config_table(unaccepted_memory_table_guid));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t, unaccepted_memory_table_in_use);
        EXPECT_GE(fw->pool_room(reinterpret_cast<uint64_t>(t)), sizeof *t + t->bitmap_bytes);
        EXPECT_NE(fw->config_table(memory_map_table_guid), 0u);
        EXPECT_EQ(fw->pools_outstanding(), pools + 3);
    }
}

INSTANTIATE_TEST_SUITE_P(widths, stub_boot, ::testing::Values(width::fw64, width::fw32),
                         [](const auto& info) { return info.param == width::fw64 ? "fw64" : "fw32"; });

}  // namespace
}  // namespace accept_test
