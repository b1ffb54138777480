// SEV detection and the encryption-bit checks.
//
// The CPUID test that everything SEV starts from, the status read of the
// EFI stub, the mask of SNP features the image does not support, and the check
// that a new root's mappings really encrypt with the reported bit.
#pragma once

#include <stdint.h>


// SEV status MSR.  The bits of it that the system reads are with the status
// word they describe, cc_status (base/paging_globals.h).
constexpr uint32_t msr_sev_status = 0xc0010131;

// Status bits accepted under SNP are the zero bits of this mask: 0, 1, 2,
// 7, 8, 9, 11, 14, 17, 18 and 23.
constexpr uint64_t snp_unsupported_mask = 0xffffffffff79b478ull;

// SEV status word (cc_status: bit 0 SEV, 1 SEV-ES, 2 SNP) and the
// encryption bit of a page-table entry (mem_enc_mask, 0 when none); both
// live with the paging globals, in the image's initialised data.
#include "base/paging_globals.h"

extern "C" {
// Scratch word of the two encryption-bit checks.
extern uint64_t cbit_check_word;
// 1 when a page must be touched after it is validated (CPUID 0x8000001f
// EBX bit 31 clear); written by every successful sev_cpuid_test.
extern uint8_t needs_page_touch_after_validate;
}

// CPUID 0x80000000 EAX above 0x8000001e and CPUID 0x8000001f EAX bit 1.
// On success stores needs_page_touch_after_validate; *cbit_out (if given)
// receives EBX bits 5:0 of leaf 0x8000001f.
bool sev_cpuid_test(uint32_t* cbit_out = nullptr);

// Whether an encryption-bit position can stand in a page-table entry
// (32 to 51).  Code that means the same in 32-bit and 64-bit mode
// (confidential/cbit_bound.inc): the 32-bit entry's cbit_position and the
// start-up both ask it.  An SEV guest whose position fails it stops: an
// SEV-ES guest asks the hypervisor to terminate it with reason (1, 10); a
// plain SEV guest, which has no GHCB MSR, halts.
extern "C" bool cbit_position_usable(uint32_t position);

// The SEV status MSR when the CPUID test passes, else 0.
uint64_t read_sev_status_if_present();

// status AND snp_unsupported_mask when status has SNP active, else 0.
uint64_t snp_unsupported_feature_mask(uint64_t status);

// Proves that the tables under new_root encrypt memory with the bit in
// mem_enc_mask: a random word written through the current tables must read
// back the same through the new ones.  Returns new_root; halts for ever on
// a mismatch.  Does nothing when memory is not encrypted.
uint64_t cbit_check64(uint64_t new_root);
