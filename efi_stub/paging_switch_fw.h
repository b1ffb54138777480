// The paging-depth switch of the firmware roads.
//
// The firmware runs the stub at the depth it chose (4 or 5 levels); the
// kernel is entered at 5 levels when the processor offers them and "no5lvl"
// was not given, at 4 levels otherwise.  Changing the depth needs paging
// off, which cannot happen while boot services run, so the work is split:
//   * efi_setup_5level_paging (under firmware) puts a copy of the switch
//     code (paging_switch_blob) in the first of two pages below 4 GiB and
//     makes it executable;
//   * switch_paging_levels (after ExitBootServices, with interrupts off)
//     builds the new root in the second page and runs the copy.
// On 32-bit firmware, on a processor without 5-level paging and in a guest
// that cannot turn paging off (TDX) nothing is prepared, and the depth the
// firmware left stays.
#pragma once

#include <stdint.h>

#include "efi.h"

// The two pages (page 1 the switch code, page 2 a new root), or 0 when
// nothing was prepared.
extern uint64_t paging_switch_page;

// The GDT in force after a switch: null, 32-bit code (0x08), 64-bit code
// (0x10); copied to the end of page 1 and loaded from there with limit 0x17.
extern const uint64_t paging_switch_gdt[3];

// Bytes of the switch code that the firmware road copies (the code without
// the jump offset that follows it).
constexpr uint32_t paging_switch_code_bytes = 0x66;

enum class paging_switch_action { none, to_5_levels, to_4_levels };

// What switch_paging_levels does: go to 5 levels when 4 are in force and
// "no5lvl" was not given, to 4 when 5 are in force and it was, and only
// when a switch page was prepared.
constexpr paging_switch_action paging_switch_decision(bool la57_active, bool no5lvl, uint64_t switch_page) {
    if (!switch_page || la57_active != no5lvl) return paging_switch_action::none;
    return la57_active ? paging_switch_action::to_4_levels : paging_switch_action::to_5_levels;
}

// Under firmware: prepares the switch pages.  EFI_SUCCESS also when nothing
// is prepared; the allocation's status when it fails.
EFI_STATUS efi_setup_5level_paging();

// After boot services: disables interrupts and switches the depth if
// needed (no firmware call).
void switch_paging_levels();
