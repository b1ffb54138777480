// The EFI road of an SEV-SNP guest: the stub, started by the fake firmware
// on the simulated SEV platform, leaves boot services and then runs the
// confidential-guest start-up with the hand-off block of the firmware's
// configuration table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "base/paging_globals.h"
#include "confidential/sev_startup.h"
#include "confidential/snp_cpuid.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/placement.h"
#include "fake_efi.h"
#include "kernel_jump_sim.h"
#include "sev_platform.h"
#include "sim_machine.h"
#include "tests/unit/efi_main/stub_run.h"
#include "tests/unit/extract/synthetic_kernel.h"
#include "top/stub_main.h"

namespace {

constexpr uint64_t blob_at = 0x7f000000, cpuid_page_at = 0x7f001000;

class SevRoad : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::current().tsc_step = 0;
        fw = std::make_unique<fake_efi::firmware>(fake_efi::width::fw64);
        fake_efi::attach_stub(*fw);
        // The firmware's memory is guest memory at its own addresses.
        sim::current().add_identity(reinterpret_cast<void*>(fw->arena_base()), fw->arena_size());
        kernel.build().install();
        synth::reset_heap();
        stub_run::reset_state();
        opt_pci_dma_off = 0;
        opt_mem_encrypt = 0;
        reset_sev();
        platform = std::make_unique<sim::sev_platform>();
    }
    void TearDown() override {
        platform.reset();
        fw.reset();
        reset_sev();
    }
    static void reset_sev() {
        cc_status = mem_enc_mask = 0;
        ghcb_protocol_version = 0;
        std::memset(&snp_cpuid_local_copy, 0, sizeof snp_cpuid_local_copy);
        cpuid_table_max_std_leaf = cpuid_table_max_hyp_leaf = cpuid_table_max_ext_leaf = 0;
        svsm_vmpl = 0;
        svsm_calling_area = 0;
    }
    sim::kernel_entered boot() { return stub_run::enter_kernel(*fw); }

    std::unique_ptr<fake_efi::firmware> fw;
    std::unique_ptr<sim::sev_platform> platform;
    synth::kernel kernel;
};

TEST_F(SevRoad, SnpGuestStartsAfterBootServicesWithTheFirmwaresBlock) {
    platform->make_guest(sim::sev_platform::kind::snp);
    platform->place_cpuid_page(cpuid_page_at, platform->cpuid_entries_from_machine());
    platform->place_cc_blob(blob_at, 0, 0, cpuid_page_at, 0x1000);
    ASSERT_EQ(fw->install_config_table(cc_blob_guid, blob_at), EFI_SUCCESS);

    const auto e = boot();
    const auto* page = reinterpret_cast<const kernel_handoff_page*>(e.page);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(fw->boot_services_ended());
    EXPECT_EQ(page->cc_handoff_addr, blob_at);
    EXPECT_EQ(cc_status, 7u);
    EXPECT_EQ(mem_enc_mask, uint64_t(1) << 51);
    EXPECT_NE(snp_cpuid_local_copy.entry_count, 0u);
    EXPECT_EQ(platform->hv.request_codes(), (std::vector<uint16_t>{0x002, 0x080}));
    EXPECT_EQ(platform->traced("rmpadjust").size(), 1u);
}

TEST_F(SevRoad, EncryptionBitThatCannotStandInAnEntryEndsTheGuest) {
    // A hypervisor that reports bit 0 (the present bit): the start-up after
    // boot services asks an SEV-ES guest's hypervisor for termination
    // (1, 10); a plain SEV guest, which has no GHCB MSR, halts.
    using kind = sim::sev_platform::kind;
    for (kind k : {kind::sev_es, kind::sev}) {
        SCOPED_TRACE(k == kind::sev ? "SEV" : "SEV-ES");
        TearDown();
        SetUp();
        platform->hv.cbit_position = 0;
        platform->make_guest(k);
        EXPECT_THROW(boot(), sim::halted);
        EXPECT_TRUE(fw->boot_services_ended());
        using terms = std::vector<sim::sev_hypervisor::termination>;
        const terms expected = k == kind::sev ? terms{} : terms{{1, 10}};
        EXPECT_EQ(platform->hv.terminations, expected);
        if (k == kind::sev)
            for (const auto& [msr, value] : sim::current().msr_writes) EXPECT_NE(msr, 0xc0010130u);
        EXPECT_EQ(mem_enc_mask, 0u);
    }
}

TEST_F(SevRoad, PlainGuestSeesNoSevAndTouchesNoMsr) {
    const auto e = boot();
    const auto* page = reinterpret_cast<const kernel_handoff_page*>(e.page);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->cc_handoff_addr, 0u);
    EXPECT_EQ(cc_status, 0u);
    EXPECT_TRUE(sim::current().msr_writes.empty());
    EXPECT_TRUE(platform->hv.log.empty());
}

}  // namespace
