// #VC handling of SEV-ES and SEV-SNP guests after firmware, and the GHCB
// page's life: set-up on first use, the general exit to the hypervisor,
// and teardown before the kernel starts.
//
// Two handlers sit behind gate 29 (base/exception_stubs.S):
//   - vc_handler_cpuid_msr_only, from the 64-bit entry until the second
//     IDT: CPUID only, answered by the SNP CPUID table or the GHCB MSR
//     protocol, no GHCB page;
//   - vc_handler_with_ghcb, from the second IDT on: decodes the faulting
//     instruction and emulates CPUID, IN/OUT, INS/OUTS (with and without
//     REP), RDTSC and RDTSCP through the GHCB page.
// Both change the interrupted registers in the fault frame and move past
// the instruction; every failure asks the hypervisor to terminate the
// guest (reason set 0, code 0).
#pragma once

#include <stdint.h>

#include "base/early_idt.h"
#include "confidential/ghcb_msr.h"
#include "confidential/ghcb_page.h"
#include "confidential/insn_decoder.h"

// GHCB exit codes (the hypervisor's intercept codes).
namespace vc_exit {
inline constexpr uint64_t rdtsc = 0x6e;
inline constexpr uint64_t cpuid = 0x72;
inline constexpr uint64_t ioio = 0x7b;
inline constexpr uint64_t rdtscp = 0x87;
inline constexpr uint64_t exception_first = 0x40, exception_last = 0x5f;
}  // namespace vc_exit

// Results of an exit.
namespace vc_result {
inline constexpr int done = 0;
inline constexpr int hv_error = 2;
inline constexpr int decode_failed = 3;
inline constexpr int exception = 4;  // the hypervisor asks for #UD or #GP
}  // namespace vc_result

// The state of one #VC, on the handler's stack.
struct vc_context {
    fault_frame* frame;
    uint8_t insn_bytes[insn_max_length];  // copied from the saved RIP
    decoded_insn insn;                    // points into insn_bytes
    uint64_t exception_vector;      // when the hypervisor asked for an exception
    uint64_t exception_error_code;
};

// What the second stage hands to the SNP CPUID table's hypervisor fetch.
struct ghcb_fetch_context {
    ghcb* page;
    vc_context* context;
};

// True for any address inside the GHCB page.
bool addr_in_ghcb_page(uint64_t addr);
// True when the processor has RDRAND; halts with a message otherwise.
bool require_rdrand_for_sev_es();
// Encrypts and unmaps the page again; nothing when it was never set up.
void ghcb_page_teardown();

int ghcb_hypervisor_exit(ghcb* g, vc_context& ctx, uint64_t exit_code, uint64_t info1, uint64_t info2);
int ghcb_exit_result_check(ghcb* g, vc_context& ctx);
// The SNP CPUID table's hypervisor fetch in the second stage (context: a
// ghcb_fetch_context); stops the guest (1, 5) when the exit fails.
void cpuid_via_ghcb_page(void* context, cpuid_exchange_record& record);
// Decodes the 15 bytes at the saved RIP in 64-bit mode into ctx.insn.
int vc_read_faulting_insn(vc_context& ctx);

extern "C" void vc_handler_cpuid_msr_only(fault_frame* frame, uint64_t exit_code);
extern "C" void vc_handler_with_ghcb(fault_frame* frame, uint64_t exit_code);
