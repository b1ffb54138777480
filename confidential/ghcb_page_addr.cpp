// Whether an address lies on the GHCB page (the page-fault handler refuses
// faults there).  A file of its own: tests of the page-fault handler name
// a GHCB page of their own instead.
#include "base/ident_map.h"
#include "confidential/vc_handler.h"

bool addr_in_ghcb_page(uint64_t addr) { return (addr & ~uint64_t(0xfff)) == address_of(ghcb_page_storage); }
