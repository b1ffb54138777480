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

INSTANTIATE_TEST_SUITE_P(widths, stub_boot, ::testing::Values(width::fw64, width::fw32),
                         [](const auto& info) { return info.param == width::fw64 ? "fw64" : "fw32"; });

}  // namespace
}  // namespace accept_test
