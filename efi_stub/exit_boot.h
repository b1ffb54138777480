// The firmware's memory map and the exit from boot services.
//
// The stub keeps its copies of the firmware memory map in a
// memory_map_table: a pool buffer with a 0x28-byte header followed by the
// EFI_MEMORY_DESCRIPTOR array.  The copy fetched last, just before
// ExitBootServices, is installed as a configuration table for the kernel
// and described in the hand-off page's firmware_info block; after the exit
// it is converted into the page's E820 records (a boot_data_record of type
// 1 takes the records beyond 128).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"
#include "efi_base/memory_map.h"
#include "handoff.h"

// GUID under which the final memory map is installed for the kernel.
constexpr EFI_GUID memory_map_table_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Descriptors of slack room allocated beyond the size the probe reported:
// the allocation of the buffer itself (and whatever follows until the map
// is fetched again) may add descriptors.
constexpr uint64_t memory_map_slack_descriptors = 32;

// The most descriptor bytes a buffer for the map has room for: the
// hand-off page gives the kernel the map's size in 32 bits.
constexpr uint64_t memory_map_room_max = UINT32_MAX;

// What leave_boot_services hands to its callback, and what the E820
// conversion writes into.
struct boot_exit_context {
    kernel_handoff_page* handoff_page;
    firmware_info* info_block;  // &handoff_page->fw_info
    // The type-1 record reserved for the E820 records beyond 128, or null,
    // and its allocated size in bytes (header included).
    boot_data_record* e820_extension;
    uint64_t e820_extension_size;
};

// Runs with the final map just before ExitBootServices (and again before
// the retry).  Must not allocate, free or print.
using exit_boot_callback = EFI_STATUS (*)(memory_map_table* map, boot_exit_context* context);

// Fetches the firmware memory map into a new pool buffer (room for the
// probe's size plus memory_map_slack_descriptors descriptors).  With
// install, the buffer is of type EfiACPIReclaimMemory and installed as the
// configuration table memory_map_table_guid before the map is read;
// otherwise it is EfiLoaderData.  On success *out holds the buffer.
// A probe whose descriptor size is below the descriptor's own or does not
// fit 32 bits, or whose sizes make a buffer that overflows, that has room
// for more than memory_map_room_max descriptor bytes or that the
// firmware's UINTN cannot carry, is refused as EFI_LOAD_ERROR before
// anything is allocated.  A GetMemoryMap that succeeds with a size larger
// than the buffer is refused as EFI_BUFFER_TOO_SMALL, one that succeeds
// with a descriptor size below the descriptor's or past 32 bits as
// EFI_LOAD_ERROR (the retry before ExitBootServices applies the same
// rules); a failing one keeps its status.  So a map that is read fits the
// hand-off page's 32-bit map size and descriptor size.
EFI_STATUS fetch_memory_map(memory_map_table** out, bool install);

// Frees a map from fetch_memory_map (FreePool).
void free_memory_map(memory_map_table* map);

// Set just before the first ExitBootServices call and never cleared: from
// then on the stub makes no boot-service call and prints nothing (after a
// failed call the firmware may already have shut parts of itself down).
extern uint8_t boot_services_exit_started;

// Fetches the final map (installed), runs the callback and calls
// ExitBootServices; when the firmware rejects the map key
// (EFI_INVALID_PARAMETER) it fetches the map once more into the same
// buffer, runs the callback again and retries once.  When the callback
// fails before the exit, the configuration table is removed before the
// buffer is freed.
EFI_STATUS leave_boot_services(EFI_HANDLE handle, boot_exit_context* context, exit_boot_callback callback);

// The callback exit_boot passes: describes the map in firmware_info
// ("EL64"/"EL32", system table, map address, size, stride, revision).
EFI_STATUS fill_firmware_info(memory_map_table* map, boot_exit_context* context);

// Leaves boot services and fills the page's memory information.  On
// success *e820_count receives the number of records in e820_ranges (at
// most 128); the caller stores it.  A failure before the first
// ExitBootServices call leaves nothing behind: no configuration table of
// its own, no pool block.  A failure that comes back with
// boot_services_exit_started set (ExitBootServices refused, the retry's
// map or callback failed, or the E820 records do not fit after the exit)
// keeps what the exit made (a loader may then call nothing but
// GetMemoryMap and ExitBootServices) and leaves no firmware to report to:
// the caller must not print or call a boot service.
EFI_STATUS exit_boot(EFI_HANDLE handle, kernel_handoff_page* page, uint32_t* e820_count);

// Records of the E820 extension reserved for a map of n descriptors:
// n - 96 when n > 96 (the page holds 128, and the map may grow by up to
// memory_map_slack_descriptors before the exit), else 0.
constexpr uint64_t e820_extension_bytes(uint32_t descriptors) {
    return descriptors > 96 ? (uint64_t(descriptors) - 96) * sizeof(e820_record) + sizeof(boot_data_record) : 0;
}

// The E820 kind of one EFI memory descriptor; 0 for types above 15 (the
// descriptor is skipped).
uint32_t e820_kind_of(const map_descriptor* d, bool soft_reserve);

// Converts the map that context->info_block describes into the page's
// E820 records, merging neighbours of the same kind; records beyond 128
// go into context->e820_extension, which is then appended to the page's
// record chain.  Makes no firmware call.  Returns EFI_BUFFER_TOO_SMALL
// when the records do not fit, or when the descriptor size is below the
// descriptor's own (nothing is written then).
EFI_STATUS convert_memory_map_to_e820(boot_exit_context* context, uint32_t* count);
