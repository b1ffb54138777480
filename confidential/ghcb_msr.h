// The GHCB MSR protocol: the guest-hypervisor exchanges of an SEV-ES or
// SEV-SNP guest that need no shared GHCB page.  Each exchange writes one
// 64-bit request to the GHCB MSR, executes VMGEXIT and reads the
// hypervisor's response back from the same MSR.
//
// The 32-bit routines used by the 32-bit entry live in ghcb_msr32.S (image
// only); they take their arguments in registers:
//   ghcb_msr_cpuid32     EAX = register (0 EAX, 1 EBX, 2 ECX, 3 EDX),
//                        EDX = leaf.  Returns EAX = 0 and EDX = the value,
//                        or EAX = 0xffffffff.  Other registers are kept.
//   vc_handler32_cpuid   the 32-bit #VC handler (gate 29 of idt32_table).
//   idt32_set_gate       EAX = handler, EDX = vector, ECX = table.  Every
//                        register is kept.
//   idt32_load           no arguments; installs idt32_table with gate 29
//                        set to vc_handler32_cpuid.  Every register is kept.
//   idt32_table          32 gates of 8 bytes, initialised data.
//   idt32_desc           LIDT operand: u16 limit 0xff, u32 base.
#pragma once

#include <stdint.h>

// One CPUID query and its answer.  The leaf and subleaf are inputs; eax to
// edx are filled by whoever answers (the SNP CPUID table, the hypervisor).
struct cpuid_exchange_record {
    uint32_t leaf;
    uint32_t subleaf;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};
static_assert(sizeof(cpuid_exchange_record) == 24);

// A routine that asks the hypervisor for a CPUID leaf on behalf of the SNP
// CPUID table.  It fills eax to edx of the record, or stops the guest.
using cpuid_hv_fetch_fn = void (*)(void* context, cpuid_exchange_record& record);

inline constexpr uint32_t ghcb_msr_index = 0xc0010130;

// Request and response codes (bits 11:0 of the MSR value).
namespace ghcb_msr_code {
inline constexpr uint64_t mask = 0xfff;
inline constexpr uint64_t sev_info_response = 0x001;
inline constexpr uint64_t sev_info_request = 0x002;
inline constexpr uint64_t cpuid_request = 0x004;
inline constexpr uint64_t cpuid_response = 0x005;
inline constexpr uint64_t register_gpa_request = 0x012;
inline constexpr uint64_t register_gpa_response = 0x013;
inline constexpr uint64_t page_state_request = 0x014;
inline constexpr uint64_t page_state_response = 0x015;
inline constexpr uint64_t run_vmpl_request = 0x016;
inline constexpr uint64_t run_vmpl_response = 0x017;
inline constexpr uint64_t hv_features_request = 0x080;
inline constexpr uint64_t hv_features_response = 0x081;
inline constexpr uint64_t terminate_request = 0x100;
}  // namespace ghcb_msr_code

// Termination reasons: a reason set (0 the GHCB protocol's own, 1 this
// image's) and a code within it.
namespace ghcb_reason {
inline constexpr uint64_t set_general = 0;
inline constexpr uint64_t general_failure = 0;        // any #VC handler failure
inline constexpr uint64_t protocol_unsupported = 1;   // version negotiation failed
inline constexpr uint64_t snp_unsupported = 2;        // SNP requirements not met

inline constexpr uint64_t set_boot = 1;
inline constexpr uint64_t register_gpa_failed = 0;
inline constexpr uint64_t page_state_failed = 1;
inline constexpr uint64_t pvalidate_failed = 2;
inline constexpr uint64_t svsm_feature_missing = 3;
inline constexpr uint64_t cpuid_page_invalid = 4;
inline constexpr uint64_t cpuid_hv_failed = 5;
inline constexpr uint64_t secrets_page_invalid = 6;
inline constexpr uint64_t svsm_area_size_zero = 7;
inline constexpr uint64_t svsm_vmpl_zero = 8;
inline constexpr uint64_t svsm_calling_area_misaligned = 9;  // or 0
inline constexpr uint64_t cbit_position_unusable = 10;       // SEV-ES active, bit outside 32..51
}  // namespace ghcb_reason

// Hypervisor feature bits (of the feature request's bitmap).
inline constexpr uint64_t ghcb_hv_feature_snp = 1ull << 0;
inline constexpr uint64_t ghcb_hv_feature_multi_vmpl = 1ull << 5;  // needed under an SVSM

// The negotiated GHCB protocol version (1 or 2), 0 before negotiation.
// In initialised data: it is written before the image copies itself and
// clears its zero-initialised data.
extern uint16_t ghcb_protocol_version;

// True when CPUID's answer for the leaf depends on the subleaf in ECX.
bool cpuid_leaf_takes_subleaf(uint32_t leaf);

// One exchange: writes the request, VMGEXIT, returns the response (which
// the MSR keeps).
uint64_t ghcb_msr_exchange(uint64_t request);

// Asks the hypervisor to terminate the guest, then halts for ever.
[[noreturn]] void ghcb_msr_terminate(uint64_t reason_set, uint64_t reason_code);

// Fills eax to edx of the record from the hypervisor.  0; -22 for a leaf
// that takes a subleaf asked with a non-zero subleaf (nothing is sent);
// -5 for a response with the wrong code (registers already read keep their
// new values).
int32_t ghcb_msr_cpuid(cpuid_exchange_record& record);

// The hypervisor-fetch routine over the MSR protocol: ghcb_msr_cpuid, and
// termination (1, 5) when it fails.  The context is not used.
void ghcb_msr_cpuid_or_stop(void* context, cpuid_exchange_record& record);

// Agrees on a protocol version with the hypervisor and stores it in
// ghcb_protocol_version.  False (version unchanged) when the hypervisor's
// range holds neither 1 nor 2 or its answer is malformed.
bool ghcb_protocol_negotiate();

// The hypervisor's feature bitmap; 0 before protocol version 2 or when the
// hypervisor does not answer properly.
uint64_t query_hypervisor_feature_bits();

// Registers the GHCB page's physical address with the hypervisor; returns
// only when the hypervisor accepts it, else terminates (1, 0).
void ghcb_register_gpa_msr(uint64_t ghcb_address);
