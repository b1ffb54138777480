// Neutral answers for the confidential-guest steps that the extraction
// driver calls: not a TDX guest (the default port operations stay), and no
// unaccepted memory.  The confidential-guest support replaces this file
// with its TDX detection and its unaccepted-memory routines.
#include "extract/extraction_main.h"

void tdx_detect_install_port_hooks() {}

bool locate_unaccepted_memory_table() { return false; }

void accept_from_bitmap(uint64_t start, uint64_t size) {
    (void)start;
    (void)size;
}

// Whether soft-reserved memory stays out of the kernel's reach: the EFI
// stub's options decide it and are parsed only under UEFI, so on the road
// after firmware the answer is yes.  Weak: the stub's options supply the
// real routine.
[[gnu::weak]] bool soft_reserve_honoured() { return true; }
