#include "base/paging_globals.h"

// Initialised data on purpose (see the header): the zero values are placed
// in .data explicitly so that they are copied with the image, not cleared.
[[gnu::section(".data")]] uint32_t l5_active = 0;
uint32_t top_level_shift = 39;
uint32_t l5_fanout = 1;
uint64_t phys_addr_mask = 0x000fffffffffffffull;

void set_paging_globals(bool five_level) {
    l5_active = five_level ? 1 : 0;
    top_level_shift = five_level ? 48 : 39;
    l5_fanout = five_level ? 512 : 1;
}

[[gnu::section(".data")]] uint64_t cc_status = 0;
[[gnu::section(".data")]] uint64_t mem_enc_mask = 0;
