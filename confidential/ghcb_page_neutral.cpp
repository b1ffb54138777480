// The GHCB page before its set-up exists: the page is reserved (the VMPL
// probe of the start-up needs its address), but it is never set up, so a
// caller that wants it falls back to the MSR protocol.  The GHCB page
// support replaces ghcb_page_setup and active_ghcb here.
#include "confidential/ghcb_page.h"

alignas(4096) uint8_t ghcb_page_storage[4096];
[[gnu::section(".data")]] ghcb* active_ghcb = nullptr;

bool ghcb_page_setup() { return false; }
