// Shared set-up of the SEV start-up, CPUID table and page-state tests: a
// fresh simulated machine with the SEV platform model, every SEV global
// back at its image value, and helpers to place the firmware blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/early_console.h"
#include "confidential/ghcb_msr.h"
#include "confidential/ghcb_page.h"
#include "confidential/page_state.h"
#include "confidential/sev_detect.h"
#include "confidential/sev_startup.h"
#include "confidential/snp_cpuid.h"
#include "efi.h"
#include "handoff.h"
#include "sim/sev_platform.h"

namespace snp_test {

using term = sim::sev_hypervisor::termination;
using kind = sim::sev_platform::kind;

// Simulated physical addresses of the firmware blocks.
constexpr uint64_t blob_at = 0x7f000000;
constexpr uint64_t cpuid_page_at = 0x7f001000;
constexpr uint64_t secrets_at = 0x7f002000;
constexpr uint64_t calling_area_at = 0x7f003000;
constexpr uint64_t efi_st_at = 0x7f100000;
constexpr uint64_t efi_tables_at = 0x7f101000;

inline void reset_sev_globals() {
    cc_status = 0;
    mem_enc_mask = 0;
    ghcb_protocol_version = 0;
    needs_page_touch_after_validate = 0;
    std::memset(&snp_cpuid_local_copy, 0, sizeof snp_cpuid_local_copy);
    cpuid_table_max_std_leaf = cpuid_table_max_hyp_leaf = cpuid_table_max_ext_leaf = 0;
    svsm_vmpl = 0;
    svsm_calling_area = 0;
    snp_guest_confirmed = 0;
    active_ghcb = nullptr;
    active_handoff_page = nullptr;
}

struct world : ::testing::Test {
    sim::machine* m = nullptr;
    std::unique_ptr<sim::sev_platform> p;
    kernel_handoff_page page{};
    uint8_t cc_record[20] = {};
    sim::uart16550* uart = nullptr;

    void SetUp() override {
        m = &sim::reset();
        page = {};
        std::memset(cc_record, 0, sizeof cc_record);
        p = std::make_unique<sim::sev_platform>(*m);
        reset_sev_globals();
        // The image's own pages stand at their own addresses.
        m->add_identity(ghcb_page_storage, sizeof ghcb_page_storage);
        uart = &m->add_uart(0x3f8);
        uart_configure(0x3f8, 115200);
        uart->output.clear();
        m->set_cpuid(0, {0x10, 0x68747541, 0x444d4163, 0x69746e65});
    }
    void TearDown() override {
        p.reset();
        reset_sev_globals();
        console_serial_port = 0;
    }

    // A hand-off block with a valid CPUID page (built from the machine's
    // CPUID, as firmware does) and a secrets page for an SVSM at the given
    // VMPL (0: the secrets page names none).
    void place_blocks(uint8_t svsm_vmpl_in_secrets = 0) {
        // The firmware's page knows nothing of an SVSM (leaf 0x8000001f
        // EAX bit 28 clear): the guest marks it itself.
        auto entries = p->cpuid_entries_from_machine();
        for (auto& e : entries)
            if (e.leaf == 0x8000001f) e.eax &= ~(1u << 28);
        p->place_cpuid_page(cpuid_page_at, entries);
        p->place_secrets_page(secrets_at, svsm_vmpl_in_secrets ? 0x100000 : 0, calling_area_at,
                              svsm_vmpl_in_secrets);
        p->place_cc_blob(blob_at, secrets_at, 0x1000, cpuid_page_at, 0x1000);
    }
    // Names the block through a type-7 record of the chain.
    void blob_in_record(uint64_t addr = blob_at) {
        auto* rec = reinterpret_cast<boot_data_record*>(cc_record);
        rec->next_addr = 0;
        rec->record_type = boot_data_type::cc_blob_record;
        rec->body_len = 4;
        const uint32_t a32 = static_cast<uint32_t>(addr);
        std::memcpy(rec->body(), &a32, 4);
        if (!page.header_copy.extra_records) page.header_copy.extra_records = reinterpret_cast<uint64_t>(rec);
    }
    // Names the block through the 64-bit EFI configuration table.
    void blob_in_efi_table(uint64_t addr = blob_at) {
        m->add_memory(efi_st_at, 0x2000);
        page.fw_info.loader_tag = loader_tag_el64;
        page.fw_info.system_table_lo = static_cast<uint32_t>(efi_st_at);
        put<uint64_t>(efi_st_at + 0x68, 2);
        put<uint64_t>(efi_st_at + 0x70, efi_tables_at);
        const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        std::memcpy(m->mem(efi_tables_at), &other, 16);
        put<uint64_t>(efi_tables_at + 16, 0x1234000);
        std::memcpy(m->mem(efi_tables_at + 24), &cc_blob_guid, 16);
        put<uint64_t>(efi_tables_at + 40, addr);
    }
    template <typename T>
    void put(uint64_t addr, T v) {
        std::memcpy(m->mem(addr), &v, sizeof v);
    }
    template <typename T>
    T get(uint64_t addr) {
        T v;
        std::memcpy(&v, m->mem(addr), sizeof v);
        return v;
    }

    // Runs f, which must stop the guest through the hypervisor; returns
    // the one termination it saw.
    template <typename F>
    term stops(F f) {
        EXPECT_THROW(f(), sim::halted);
        EXPECT_EQ(p->hv.terminations.size(), 1u);
        return p->hv.terminations.empty() ? term{99, 99} : p->hv.terminations.back();
    }
    // Runs f, which must halt with a fatal message and no termination.
    template <typename F>
    std::string fatal(F f) {
        EXPECT_THROW(f(), sim::halted);
        EXPECT_TRUE(p->hv.terminations.empty());
        std::string s;
        for (char c : uart->output)
            if (c != '\r') s.push_back(c);
        return s;
    }
};

// A first-stage #VC handler's way with CPUID: the SNP CPUID table, and the
// hypervisor over the MSR protocol when there is no table.
inline hw::cpuid_result vc_cpuid_first_stage(uint32_t leaf, uint32_t subleaf) {
    cpuid_exchange_record r{leaf, subleaf, 0, 0, 0, 0};
    int32_t rc = snp_cpuid_table_lookup(ghcb_msr_cpuid_or_stop, nullptr, r);
    if (rc == -95) rc = ghcb_msr_cpuid(r);
    if (rc != 0) ghcb_msr_terminate(0, 0);
    return {r.eax, r.ebx, r.ecx, r.edx};
}

}  // namespace snp_test
