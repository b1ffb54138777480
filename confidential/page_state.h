// Page-state changes of an SEV-SNP guest and the SVSM calls they need.
//
// A 4 KiB page turns private or shared in two steps in a fixed order: the
// hypervisor changes the page's entry in the platform's page table (a
// page-state change request of the GHCB MSR protocol), and the guest
// changes the page's validation (PVALIDATE at VMPL 0, or a PVALIDATE call
// to the SVSM below it).  A shared page loses its validation before the
// request; a private page is validated after it.
#pragma once

#include <stdint.h>

struct page_state_request {
    uint32_t op;       // page_state_private or page_state_shared
    uint64_t ca_virt;  // SVSM calling area, virtual and physical address
    uint64_t ca_phys;
};
inline constexpr uint32_t page_state_private = 1;
inline constexpr uint32_t page_state_shared = 2;

// One SVSM call: the registers in and out.
struct svsm_request_record {
    uint64_t calling_area;  // virtual address of the SVSM calling area
    uint64_t rax_in, rcx_in, rdx_in, r8_in, r9_in;
    uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};
static_assert(sizeof(svsm_request_record) == 88);

// The SVSM core protocol's PVALIDATE call (protocol 0, call 1) and the
// results that ask for the call again.
inline constexpr uint64_t svsm_core_pvalidate = 1;
inline constexpr uint64_t svsm_result_incomplete = 0x80000000;
inline constexpr uint64_t svsm_result_busy = 0x80000007;

// One page; returns only when both steps succeeded, else the guest is
// terminated: (1, 1) for a refused request, (1, 2) for a failed
// validation.
void change_page_state_msr(uint64_t vaddr, uint64_t paddr, const page_state_request& request);

// Around a change of a mapping's encryption bit (4 KiB-aligned address);
// nothing without SNP.
void early_make_page_private(uint64_t addr);
void early_make_page_shared(uint64_t addr);

// Makes every page of [start, end) private, one request per 4 KiB page in
// rising order.  The caller has checked for SNP.
void snp_accept_range_by_psc(uint64_t start, uint64_t end);

// Asks the SVSM to validate (1) or rescind (0) one 4 KiB page; returns only
// on success, else terminates (1, 2).  Runs with interrupts disabled and
// gives the caller's interrupt state back.
void svsm_validate_one_page(uint64_t paddr, uint8_t validate, uint64_t ca_virt, uint64_t ca_phys);

// One SVSM call through the run-at-VMPL request: 0, -11 (try again) or -22.
// The GHCB MSR holds its earlier value afterwards.
int32_t svsm_call_over_msr(svsm_request_record& record);

// The register exchange of an SVSM call: the inputs go to the registers,
// the call-pending byte of the calling area is set, VMGEXIT, the byte is
// exchanged with *byte (which receives its old value), and the registers
// go to the outputs.
void svsm_vmgexit_exchange(svsm_request_record& record, uint8_t& byte);

// rax_out as an error number: 0, -11 (try again) or -22.
int32_t svsm_status_to_errno(const svsm_request_record& record);
