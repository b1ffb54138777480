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
