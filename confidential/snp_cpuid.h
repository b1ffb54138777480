// The SNP CPUID table: CPUID answers that the platform has validated,
// copied from the firmware's CPUID page at start-up, and the lookup that
// the #VC handlers use instead of asking the hypervisor.
#pragma once

#include <stdint.h>

#include "confidential/ghcb_msr.h"

// One entry of the CPUID page.
struct [[gnu::packed]] snp_cpuid_entry {
    uint32_t in_leaf;
    uint32_t in_subleaf;
    uint64_t in_xcr0;  // leaf 0xd: the XCR0 the entry is for
    uint64_t in_xss;   // leaf 0xd: the IA32_XSS the entry is for
    uint32_t out_eax;
    uint32_t out_ebx;
    uint32_t out_ecx;
    uint32_t out_edx;
    uint64_t unread;
};
static_assert(sizeof(snp_cpuid_entry) == 48);

inline constexpr uint32_t snp_cpuid_max_entries = 64;

// The used part of the CPUID page (the page itself is at least 4 KiB).
struct [[gnu::packed]] snp_cpuid_table {
    uint32_t entry_count;  // 1 to 64 in a valid page; 0 here: no table
    uint8_t unread[12];
    snp_cpuid_entry entries[snp_cpuid_max_entries];
};
static_assert(sizeof(snp_cpuid_table) == 0xc10);

// The image's copy and the highest leaves it declares (out_eax of its
// entries for leaves 0, 0x40000000 and 0x80000000).  Initialised data:
// the 64-bit entry fills them before the image copies itself.
extern snp_cpuid_table snp_cpuid_local_copy;
extern uint32_t cpuid_table_max_std_leaf;
extern uint32_t cpuid_table_max_hyp_leaf;
extern uint32_t cpuid_table_max_ext_leaf;

// Answers a CPUID query from the table: 0 with eax to edx filled; -95 when
// there is no table (the record is not touched; ask the hypervisor); -22
// when the XSAVE area size of leaf 0xd cannot be worked out.  Values only
// the processor or hypervisor knows are corrected: from CR4, XCR0 and
// IA32_XSS, and from fetch (the hypervisor's answer, or a stop).
int32_t snp_cpuid_table_lookup(cpuid_hv_fetch_fn fetch, void* context, cpuid_exchange_record& record);

snp_cpuid_table* snp_cpuid_local_copy_address();
