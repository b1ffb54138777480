// Steps of the stub's main sequence and of the exit from boot services
// that other parts of the system provide: the options and command line,
// the initial RAM disk, measurement, seed and Secure Boot state, the
// graphics state, the paging-depth switch, PCI option ROMs and Apple
// quirks, the confidential-guest start-up and unaccepted memory.
//
// efi_stub/later_steps_neutral.cpp gives each a neutral answer (as weak
// definitions) until its real code is in the tree.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "handoff.h"
#include "efi_services/initrd.h"
#include "efi_services/load_options.h"
#include "efi_services/stub_options.h"

// --- options --------------------------------------------------------------
// The option variables, parse_stub_options, soft_reserve_honoured and
// parse_fb_options: efi_services/stub_options.h.

// --- measurement ------------------------------------------------------------
// Extends PCR 9 with a tagged event over [data, data + length): event row 0
// is the initial RAM disk, row 1 the raw load options.  EFI_SUCCESS,
// EFI_UNSUPPORTED without a measurement protocol (silently), or the failed
// call's status (after a warning).
EFI_STATUS log_tagged_measurement(uint64_t data, uint64_t length, uint32_t event_row);

// --- command line ---------------------------------------------------------
// load_options_to_cmdline: efi_services/load_options.h.

// --- initial RAM disk -----------------------------------------------------
// acquire_initrd and initrd_location_table: efi_services/initrd.h.

// --- recorded for the kernel ----------------------------------------------
// 1 could not be determined, 2 disabled, 3 enabled.
uint8_t query_secure_boot();
EFI_STATUS install_seed_table();
void save_event_log();
EFI_STATUS setup_framebuffer(video_state* video, uint8_t* edid);

// --- paging depth -----------------------------------------------------------
EFI_STATUS efi_setup_5level_paging();
// After boot services: switches the paging depth if needed (no firmware call).
void switch_paging_levels();

// --- PCI option ROMs and Apple firmware --------------------------------------
void capture_pci_option_roms(kernel_handoff_page* page);
void capture_apple_properties(kernel_handoff_page* page);
void identify_os_to_apple_firmware();

// --- confidential guests ----------------------------------------------------
extern "C" void confidential_guest_init(kernel_handoff_page* page);

struct memory_map_table;
// Before the exit: the unaccepted-memory table for a map of that many
// descriptors.
EFI_STATUS create_unaccepted_memory_table(uint32_t descriptor_count, memory_map_table* map);
// After the exit: one type-15 range [start, end) of the final map.
void mark_unaccepted(uint64_t start, uint64_t end);
