// Options that steer the EFI stub, read from the kernel command line.
//
// parse_stub_options runs once in the stub's main sequence, before the load
// address is chosen; it fills the variables below, which the rest of the
// stub reads afterwards.  The command line itself is not changed: the
// parser works on a private copy of its first 2047 bytes.
//
// Recognised (names compared exactly; the last occurrence decides):
//   nokaslr, quiet, noinitrd, no5lvl   flags; a value is ignored
//   mem_encrypt=on|off                 comma list, "on" tested first
//   efi=item,item,...                  nochunk, novamap, nosoftreserve,
//                                      disable_early_pci_dma,
//                                      no_disable_early_pci_dma, debug
//   video=efifb:...                    handed to parse_fb_options
// A bare "--" ends the scan.  Everything else is ignored silently.
#pragma once

#include <stdint.h>

#include "efi.h"

// Flags hold 0 or 1 and start at 0.
extern uint8_t opt_nokaslr;        // "nokaslr": no randomised placement
extern uint8_t opt_noinitrd;       // "noinitrd": no initial RAM disk is loaded
extern uint8_t opt_no5lvl;         // "no5lvl": stay with (or go to) 4-level paging
extern int32_t opt_mem_encrypt;    // "mem_encrypt": +1 on, -1 off, 0 not given
extern uint8_t opt_nochunk;        // "efi=nochunk": read files whole, not in 1 MiB pieces
extern uint8_t opt_novamap;        // "efi=novamap": recorded only
extern uint8_t opt_nosoftreserve;  // "efi=nosoftreserve": see soft_reserve_honoured
extern uint8_t opt_pci_dma_off;    // "efi=disable_early_pci_dma" (1), "efi=no_disable_early_pci_dma" (0)

// Message threshold of the firmware console: a message of level L is shown
// only when L is below it.  5 shows errors (3) and warnings (4); "quiet"
// sets 3, the "debug" item of the "efi" option sets 10.  Messages printed
// before the options are parsed see the initial value 5.
extern int32_t stub_log_level;

// Parses the stub's options from the NUL-terminated command line (may be
// null: nothing changes).  EFI_SUCCESS, or the status of the failed pool
// allocation for the private copy (no variable changed then).  Prints
// nothing.
EFI_STATUS parse_stub_options(const char* cmdline);

// False when "efi=nosoftreserve" was given: soft-reserved memory is then
// used as ordinary memory.
bool soft_reserve_honoured();

// The graphics code's reading of the "video=efifb:" value: the text after
// "efifb:", NUL-terminated; it copies what it keeps (the text is freed
// after the parse).
void parse_fb_options(const char* text);
