// The paging-depth choice of the boot-protocol roads and the switch between
// 4-level and 5-level paging through a trampoline in low memory.
//
// The depth can only change with paging off, which long mode does not
// allow, so the switch borrows 8 KiB below 1 MiB: page 1 holds the new root
// table, page 2 a copy of paging_switch_blob.  Whatever lay there is saved
// first and put back afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct kernel_handoff_page;

// --- the trampoline ---------------------------------------------------------

// The switch code (paging_switch_image.S), position independent.  Copies
// take paging_switch_blob_size bytes: the code, then the u16
// paging_switch_jump_offset (the offset of the far jump's 32-bit target,
// which the copier increases by the copy's run address), then zero bytes.
// Firmware copies take the code alone, which is at most 0x66 bytes.
extern "C" const uint8_t paging_switch_blob[];
extern "C" const uint16_t paging_switch_jump_offset;
constexpr uint32_t paging_switch_blob_size = 0xa0;

// Calls the copy of the blob at code (below 4 GiB, identity-mapped) with
// new_root (below 4 GiB); returns with the other depth in force and CR3 =
// new_root.  The image defines it in paging_switch_image.S; the host
// build's simulated machine stands in for it.
extern "C" void paging_switch_enter(uint64_t code, uint64_t new_root);

// Copies the blob's paging_switch_blob_size bytes to physical dest (below
// 4 GiB) and patches the far jump for that run address.
void paging_switch_install(uint64_t dest);

// --- the low-memory area ----------------------------------------------------

constexpr uint64_t lowmem_area_size = 0x2000;
// The limit under UEFI, and the bounds of a believable base memory size.
constexpr uint64_t lowmem_default_limit = 0x9f000;
constexpr uint64_t lowmem_min_base_memory = 0x20000;

// The 8 KiB borrowed for the switch, and the saved bytes while it runs.
extern uint64_t lowmem_area;
extern uint8_t lowmem_save_area[lowmem_area_size];

// The top of the memory the area may use: 0x9f000 under UEFI (loader tag
// "EL32" or "EL64"), otherwise the base memory size of the BIOS data area,
// or the extended BIOS data area when that lies below it.
uint64_t lowmem_limit(const kernel_handoff_page* page);

// The highest 4 KiB page in [lo, hi) that something in use while the switch
// runs occupies (the page tables in force, the image, the descriptor
// tables, the stack, the real-mode page 0), or no_busy_page.
constexpr uint64_t no_busy_page = ~uint64_t(0);
uint64_t lowmem_busy_page(uint64_t lo, uint64_t hi);

// The area for the switch below limit: the top of the highest usable range
// of the memory map that holds 8 KiB clear of lowmem_busy_page, else
// limit - 8 KiB (moved down below any page in use).  0 when no such area
// exists at all.
uint64_t choose_lowmem_area(const kernel_handoff_page* page, uint64_t limit);

// --- the choice ---------------------------------------------------------------

// 5-level paging is wanted: the processor offers it (CPUID leaf 7 ECX bit
// 16) and the command line exists and does not hold "no5lvl".
bool paging_wants_5level();

// Scrubs a stale hand-off page and makes it the page in use, chooses the
// depth, sets l5_active, top_level_shift and l5_fanout, and switches when
// the depth in force differs.  After a switch CR3 names spare_page (4 KiB,
// identity-mapped), which holds the new root.  Called by the 64-bit entry
// with interrupts off, before the image copies itself.
extern "C" void select_paging_levels(kernel_handoff_page* page, uint64_t spare_page);
