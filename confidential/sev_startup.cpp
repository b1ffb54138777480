// Confidential-guest start-up: see sev_startup.h.
#include "confidential/sev_startup.h"

#include "base/early_console.h"
#include "base/firmware_tables.h"
#include "base/ident_map.h"
#include "base/paging_globals.h"
#include "confidential/ghcb_msr.h"
#include "confidential/ghcb_page.h"
#include "confidential/sev_detect.h"
#include "confidential/snp_cpuid.h"
#include "hw.h"
#include "libc.h"

[[gnu::section(".data")]] uint8_t svsm_vmpl = 0;
[[gnu::section(".data")]] uint64_t svsm_calling_area = 0;
uint8_t snp_guest_confirmed = 0;

namespace {

constexpr uint32_t msr_svsm_calling_area = 0xc001f000;
constexpr uint32_t cpuid_page_min_len = 0x1000;
constexpr uint32_t secrets_page_len = 0x1000;
// CPUID 0x8000001f EAX bit 28: an SVSM is present.
constexpr uint32_t cpuid_svsm_present = 1u << 28;
// The hypervisor feature response: code 0x081 with feature bit 0 (SNP).
constexpr uint64_t hv_features_snp_response = 0x1081;

[[noreturn]] void terminate(uint64_t set, uint64_t code) { ghcb_msr_terminate(set, code); }

// The SVSM calling area, from the secrets page or from its MSR: requests
// are written through it, so it must be a page of its own.
bool calling_area_usable(uint64_t calling_area) { return calling_area != 0 && (calling_area & 0xfff) == 0; }

// The hand-off block: the EFI configuration table, else the first type-7
// record of the chain (an address of 0 there means none).
uint64_t find_cc_blob(const kernel_handoff_page* page) {
    uint64_t tables = 0;
    uint32_t count = 0;
    if (bp_config_tables(page, &tables, &count) == 0) {
        if (const uint64_t blob = bp_table_by_guid(page, tables, count, cc_blob_guid)) return blob;
    }
    if (const boot_data_record* rec = boot_data_find(page, boot_data_type::cc_blob_record))
        return reinterpret_cast<const cc_blob_body*>(rec->body())->cc_blob_addr32;
    return 0;
}

void copy_cpuid_table(uint64_t cpuid_page) {
    memcpy(&snp_cpuid_local_copy, hw::phys_ptr(cpuid_page), sizeof(snp_cpuid_table));
    const uint32_t count = snp_cpuid_local_copy.entry_count;
    for (uint32_t i = 0; i < count; ++i) {
        const snp_cpuid_entry& e = snp_cpuid_local_copy.entries[i];
        if (e.in_leaf == 0) cpuid_table_max_std_leaf = e.out_eax;
        else if (e.in_leaf == 0x40000000) cpuid_table_max_hyp_leaf = e.out_eax;
        else if (e.in_leaf == 0x80000000) cpuid_table_max_ext_leaf = e.out_eax;
    }
}

// The guest runs below an SVSM: take its VMPL and calling area from the
// secrets page, and let the table say that an SVSM is present.
void adopt_svsm(const cc_handoff_blob& blob) {
    if (blob.secrets_page_addr == 0 || blob.secrets_page_len != secrets_page_len)
        terminate(ghcb_reason::set_boot, ghcb_reason::secrets_page_invalid);
    const uint64_t secrets = blob.secrets_page_addr;
    if (hw::phys_read<uint64_t>(secrets + cc_secrets::svsm_area_size) == 0)
        terminate(ghcb_reason::set_boot, ghcb_reason::svsm_area_size_zero);
    const uint8_t vmpl = hw::phys_read<uint8_t>(secrets + cc_secrets::svsm_guest_vmpl);
    if (vmpl == 0) terminate(ghcb_reason::set_boot, ghcb_reason::svsm_vmpl_zero);
    svsm_vmpl = vmpl;
    const uint64_t calling_area = hw::phys_read<uint64_t>(secrets + cc_secrets::svsm_calling_area_addr);
    if (!calling_area_usable(calling_area))
        terminate(ghcb_reason::set_boot, ghcb_reason::svsm_calling_area_misaligned);
    svsm_calling_area = calling_area;
    const uint32_t count = snp_cpuid_local_copy.entry_count;
    for (uint32_t i = 0; i < count; ++i) {
        snp_cpuid_entry& e = snp_cpuid_local_copy.entries[i];
        if (e.in_leaf == 0x8000001f) e.out_eax |= cpuid_svsm_present;
    }
}

// Takes the block's CPUID table and finds the VMPL.
void adopt_cc_blob(kernel_handoff_page* page, uint64_t blob_addr) {
    const cc_handoff_blob blob = hw::phys_read<cc_handoff_blob>(blob_addr);
    if (blob.magic != cc_blob_magic) terminate(ghcb_reason::set_general, ghcb_reason::snp_unsupported);
    if (blob.cpuid_page_addr == 0 || blob.cpuid_page_len < cpuid_page_min_len)
        terminate(ghcb_reason::set_boot, ghcb_reason::cpuid_page_invalid);
    const uint32_t count = hw::phys_read<uint32_t>(blob.cpuid_page_addr);
    if (count < 1 || count > snp_cpuid_max_entries) terminate(ghcb_reason::set_boot, ghcb_reason::cpuid_page_invalid);
    copy_cpuid_table(blob.cpuid_page_addr);

    // RMPADJUST exists only in an SNP guest: without SNP in the status the
    // probe would fault.  Such a guest stops below for want of SNP.
    if (hw::rdmsr(msr_sev_status) & sev_status_snp) {
        // Only VMPL 0 may lower VMPL 1's permissions to none.
        const uint64_t probe_page = reinterpret_cast<uint64_t>(ghcb_page_storage);
        if (hw::rmpadjust(probe_page, false, 1) != 0) adopt_svsm(blob);
    }

    // The field holds 32 bits: a block above them is not handed on
    // truncated (and is then not mapped either).
    if (page && !(blob_addr >> 32)) page->cc_handoff_addr = static_cast<uint32_t>(blob_addr);
}

}  // namespace

extern "C" void confidential_guest_init(kernel_handoff_page* page) {
    if (page) page->cc_handoff_addr = 0;
    uint32_t cbit = 0;
    if (!sev_cpuid_test(&cbit)) return;

    const uint64_t blob = page ? find_cc_blob(page) : 0;
    if (blob) {
        adopt_cc_blob(page, blob);
        // Under SEV-ES the CPUID now answers from the table just taken.
        if (!sev_cpuid_test(&cbit)) fatal_halt("SEV-SNP support indicated by CC blob, but not CPUID.");
    } else if (!sev_cpuid_test(&cbit)) {
        return;
    }

    cc_status = hw::rdmsr(msr_sev_status);
    if (!(cc_status & sev_status_sev)) return;
    // The position comes from the hypervisor: one that cannot stand in a
    // page-table entry would make the mask a flag or an ignored bit.
    if (!cbit_position_usable(cbit)) {
        // Only an SEV-ES guest has the GHCB MSR: under plain SEV the
        // hypervisor may answer a write to it with #GP, so the guest halts.
        if (cc_status & sev_status_es) terminate(ghcb_reason::set_boot, ghcb_reason::cbit_position_unusable);
        hw::halt_forever();
    }

    if ((cc_status & sev_status_es) && !ghcb_protocol_negotiate())
        terminate(ghcb_reason::set_general, ghcb_reason::protocol_unsupported);

    if (cc_status & sev_status_snp) {
        if (ghcb_protocol_version < 2) terminate(ghcb_reason::set_general, ghcb_reason::snp_unsupported);
        const uint64_t features = ghcb_msr_exchange(ghcb_msr_code::hv_features_request);
        if ((features & 0x1fff) != hv_features_snp_response)
            terminate(ghcb_reason::set_general, ghcb_reason::snp_unsupported);
        if (svsm_vmpl != 0 && !((features >> 12) & ghcb_hv_feature_multi_vmpl))
            terminate(ghcb_reason::set_boot, ghcb_reason::svsm_feature_missing);
    } else if (blob) {
        fatal_halt("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    }

    mem_enc_mask = uint64_t(1) << cbit;
}

uint64_t map_cc_blob_and_cpuid_page(uint64_t new_root) {
    // Without a block (none found, or one above 4 GiB that was not handed
    // on) there is nothing to map: address 0 is not read as a block.
    const kernel_handoff_page* page = active_handoff_page;
    if ((cc_status & sev_status_snp) && page && page->cc_handoff_addr) {
        const uint64_t blob_addr = page->cc_handoff_addr;
        ensure_identity_mapped(blob_addr, blob_addr + sizeof(cc_handoff_blob));
        const cc_handoff_blob blob = hw::phys_read<cc_handoff_blob>(blob_addr);
        ensure_identity_mapped(blob.cpuid_page_addr, blob.cpuid_page_addr + blob.cpuid_page_len);
    }
    return cbit_check64(new_root);
}

void snp_enforce_supported_features() {
    if (!(cc_status & sev_status_snp)) return;
    const uint64_t unsupported = cc_status & snp_unsupported_mask;
    if (!unsupported) return;
    if (ghcb_protocol_version < 2) terminate(ghcb_reason::set_general, ghcb_reason::snp_unsupported);
    // Only the request through a GHCB page can carry the bits: set one up
    // when no #VC has needed one yet.  When none can be had, the MSR
    // protocol's request carries the reason alone.
    if (!active_ghcb && !ghcb_page_setup()) terminate(ghcb_reason::set_general, ghcb_reason::snp_unsupported);

    // The page names the agreed protocol version (a page just set up says
    // 0, which the hypervisor may refuse) and the standard usage.
    ghcb* g = active_ghcb;
    g->usage_field = 0;
    g->version_field = ghcb_protocol_version;
    g->valid_field_bits[0] = 0;
    g->valid_field_bits[1] = 0;
    g->exitcode_field = ghcb_exit_terminate;
    g->exitinfo1_field = (ghcb_reason::set_general & 0xf) | (ghcb_reason::snp_unsupported << 4);
    g->exitinfo2_field = unsupported;
    ghcb_mark_valid(g, offsetof(ghcb, exitcode_field));
    ghcb_mark_valid(g, offsetof(ghcb, exitinfo1_field));
    ghcb_mark_valid(g, offsetof(ghcb, exitinfo2_field));
    hw::wrmsr(ghcb_msr_index, reinterpret_cast<uint64_t>(g));
    hw::vmgexit();
    hw::halt_forever();
}

bool snp_guest_probe_cached() {
    if (snp_guest_confirmed) return true;
    if (!sev_cpuid_test()) return false;
    if (!(hw::rdmsr(msr_sev_status) & sev_status_snp)) return false;
    snp_guest_confirmed = 1;
    if (svsm_vmpl == 0 && (hw::cpuid(0x8000001f).eax & cpuid_svsm_present)) {
        const uint64_t calling_area = hw::rdmsr(msr_svsm_calling_area);
        if (!calling_area_usable(calling_area))
            terminate(ghcb_reason::set_boot, ghcb_reason::svsm_calling_area_misaligned);
        svsm_calling_area = calling_area;
        svsm_vmpl = 0xff;
    }
    return true;
}
