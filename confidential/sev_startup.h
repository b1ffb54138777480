// Confidential-guest start-up: decides once per boot what kind of SEV
// guest this is and prepares what the later SEV code relies on (the SNP
// CPUID table, the VMPL and SVSM, the SEV status, the GHCB protocol, the
// encryption-bit mask).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"
#include "handoff.h"

// The confidential-computing hand-off block that firmware or the loader
// provides (read, never written).
struct [[gnu::packed]] cc_handoff_blob {
    uint32_t magic;  // "AMDE"
    uint32_t unread_04;
    uint64_t secrets_page_addr;
    uint32_t secrets_page_len;
    uint32_t unread_14;
    uint64_t cpuid_page_addr;
    uint32_t cpuid_page_len;
    uint32_t unread_24;
};
static_assert(sizeof(cc_handoff_blob) == 0x28);
static_assert(offsetof(cc_handoff_blob, cpuid_page_addr) == 0x18);

inline constexpr uint32_t cc_blob_magic = 0x45444d41;
inline constexpr EFI_GUID cc_blob_guid = {0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

// Fields of the SNP secrets page read under an SVSM.
namespace cc_secrets {
inline constexpr uint64_t svsm_area_size = 0x148;         // u64, not 0
inline constexpr uint64_t svsm_calling_area_addr = 0x150;  // u64, 4 KiB aligned
inline constexpr uint64_t svsm_guest_vmpl = 0x15c;         // u8, not 0
}  // namespace cc_secrets

// SVSM state: svsm_vmpl 0 means no SVSM (the guest runs at VMPL 0);
// svsm_calling_area is the physical (= identity-mapped) address of the
// SVSM calling area.  Initialised data.
extern "C" {
extern uint8_t svsm_vmpl;
extern uint64_t svsm_calling_area;
// 1 once snp_guest_probe_cached has seen an SNP guest.
extern uint8_t snp_guest_confirmed;
}

// Called with the hand-off page (or null) by the 64-bit entry and by the
// EFI stub after boot services.  Returns in every outcome that is not
// fatal; fatal ones ask the hypervisor to terminate the guest, or halt.
extern "C" void confidential_guest_init(kernel_handoff_page* page);

// True in an SNP guest; remembers a yes.  Finds an SVSM through CPUID
// when the start-up has not run yet.
bool snp_guest_probe_cached();

// map_cc_blob_and_cpuid_page and snp_enforce_supported_features are
// declared with the paging globals (base/paging_globals.h), whose code
// calls them.
