// Globals that describe the paging in force, and the memory-encryption
// state that every page-table entry depends on.
//
// All of them live in the image's initialised data: the 64-bit entry may
// set them before the image copies itself, so the copy must carry them and
// the clearing of the zero-initialised data must leave them alone.
#pragma once

#include <stdint.h>

// Paging depth: 0, 39, 1 under 4-level paging; 1, 48, 512 under 5-level.
extern uint32_t l5_active;        // 5-level paging in use
extern uint32_t top_level_shift;  // address shift of the root table's index
extern uint32_t l5_fanout;        // entries used per level-4 table below the root

// Sets the three depth globals for 5-level (true) or 4-level paging.
void set_paging_globals(bool five_level);

// Physical-address bits of a page-table entry (0x000fffffffffffff; the
// identity-map builder removes the encryption bit from it).
extern uint64_t phys_addr_mask;

// Confidential-computing state.  The confidential-guest start-up fills
// these; until it does, memory is not encrypted and this is no SEV guest.
extern uint64_t cc_status;     // SEV status word (bit 1 SEV-ES, bit 2 SNP)
extern uint64_t mem_enc_mask;  // encryption bit of an entry, 0 when none

// Bits of the SEV status word that the system reads.
constexpr uint64_t sev_status_sev = 1ull << 0;
constexpr uint64_t sev_status_es = 1ull << 1;
constexpr uint64_t sev_status_snp = 1ull << 2;
constexpr uint64_t sev_status_secure_tsc = 1ull << 11;

// ---------------------------------------------------------------------------
// Confidential-guest hooks that the page tables and the early exception
// handlers call; they are defined with the confidential-guest support
// (confidential/).
struct fault_frame;

// Maps the confidential-computing blocks into the tables under new_root and
// checks the encryption bit against them; returns new_root.
uint64_t map_cc_blob_and_cpuid_page(uint64_t new_root);
// Stops the boot when the SEV-SNP guest has features the system lacks.
void snp_enforce_supported_features();
// Page-state changes around a change of a page's encryption bit.
void early_make_page_shared(uint64_t addr);
void early_make_page_private(uint64_t addr);
// The GHCB page of SEV-ES guests.
bool addr_in_ghcb_page(uint64_t addr);
void ghcb_page_teardown();
// #VC handlers behind the two stages of gate 29 (called from assembly).
extern "C" void vc_handler_cpuid_msr_only(fault_frame* frame, uint64_t exit_code);
extern "C" void vc_handler_with_ghcb(fault_frame* frame, uint64_t exit_code);
