// The steps of the stub's main sequence and of the exit from boot services
// that live in other parts of the system, gathered in one include: the
// options and command line, the initial RAM disk, measurement, seed and
// Secure Boot state, the graphics state, the paging-depth switch, PCI
// option ROMs and Apple quirks, the confidential-guest start-up and
// unaccepted memory.
#pragma once

#include "confidential/sev_startup.h"        // confidential_guest_init
#include "confidential/unaccepted_memory.h"  // create_unaccepted_memory_table, mark_unaccepted
#include "efi_base/stub_options.h"       // parse_stub_options, the option variables
#include "efi_services/graphics.h"           // setup_framebuffer
#include "efi_services/initrd.h"             // acquire_initrd, initrd_location_table
#include "efi_services/load_options.h"       // load_options_to_cmdline
#include "efi_services/measurement.h"        // log_tagged_measurement, save_event_log
#include "efi_services/random_seed.h"        // install_seed_table
#include "efi_services/secure_boot.h"        // query_secure_boot
#include "efi_stub/firmware_quirks.h"        // capture_pci_option_roms, the Apple steps
#include "efi_stub/paging_switch_fw.h"       // efi_setup_5level_paging, switch_paging_levels
