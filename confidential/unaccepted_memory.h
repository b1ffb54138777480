// Unaccepted memory: memory a confidential guest (TDX or SEV-SNP) must
// accept before it uses it, which UEFI reports as descriptors of type 15.
//
// Such memory is tracked in a bitmap handed to the kernel as an EFI
// configuration table.  The EFI stub reuses the firmware's table or builds
// one before it leaves boot services, then records every type-15 range of
// the final memory map in it (accepting at once what the bitmap cannot
// describe).  After firmware, the extraction road finds the table and
// accepts the units that the kernel's output area overlaps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

struct [[gnu::packed]] unaccepted_memory_table {
    uint32_t format_version;  // 1
    uint32_t unit_bytes;      // memory per bit; a power of two, at least 4 KiB
    uint64_t first_addr;      // the address bit 0 describes
    uint64_t bitmap_bytes;
    uint8_t bitmap[];         // bit i set: unit i is not accepted yet
};
static_assert(sizeof(unaccepted_memory_table) == 24);

inline constexpr EFI_GUID unaccepted_memory_table_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};
inline constexpr uint32_t unaccepted_unit_built = 0x200000;  // in a table built here

extern "C" {
// The table mark_unaccepted and accept_from_bitmap work on (null: none).
extern unaccepted_memory_table* unaccepted_memory_table_in_use;
// The platform test of accept_range_for_platform has run, and its answer.
extern uint8_t accept_platform_probed;
extern uint8_t accept_platform_is_tdx;
}

// Whether a table can be used: version 1, a unit that is a power of two of
// at least 4 KiB, a first_addr that is a multiple of the unit, and a
// coverage (bitmap_bytes * 8 units from first_addr) that stays below 2^64.
// A table that fails any of these is refused.
enum class unaccepted_table_check { usable, unknown_version, bad_geometry };
unaccepted_table_check check_unaccepted_table(const unaccepted_memory_table* table);

// --- EFI stub side ----------------------------------------------------------
struct memory_map_table;
// Before boot services are left: reuses the firmware's table or builds and
// installs one covering the map's type-15 descriptors.
EFI_STATUS create_unaccepted_memory_table(uint32_t descriptor_count, memory_map_table* map);
// Before boot services are left, when the exit fails: a table the last
// create built and installed is removed from the configuration tables,
// then freed, and no longer in use (whatever the firmware starts next
// would otherwise read it as memory already accepted); the firmware's own
// table stays as it was, and nothing is done when create built none.
void discard_unaccepted_memory_table();
// After boot services: records one type-15 range [start, end) in the table,
// or accepts it at once where the bitmap cannot describe it.
void mark_unaccepted(uint64_t start, uint64_t end);

// --- after firmware -----------------------------------------------------------
// Finds the table through the hand-off page's EFI configuration tables.
bool locate_unaccepted_memory_table();
// Accepts every still-unaccepted unit that overlaps [start, start + size),
// whole, one acceptance per run of marked units, and clears their bits.
void accept_from_bitmap(uint64_t start, uint64_t size);

// --- both -----------------------------------------------------------------------
// Accepts [start, end) on this platform (TDX or SEV-SNP); returns only on
// success.
void accept_range_for_platform(uint64_t start, uint64_t end);
// Formats a message (one trailing newline dropped) and halts.
[[noreturn]] void fatal_printf(const char* format, ...);

// Bit runs of a bitmap (bit i = bit i % 8 of byte i / 8).  The runs touch
// only the bytes that hold their bits; a count of 0 changes nothing.
void bits_set_run(uint8_t* bitmap, uint64_t first, uint64_t count);
void bits_clear_run(uint8_t* bitmap, uint64_t first, uint64_t count);
// The first set (clear) bit at or after start, or size_bits when there is
// none below size_bits.  Reads no byte at or beyond size_bits.
uint64_t bits_next_set(const uint8_t* bitmap, uint64_t size_bits, uint64_t start);
uint64_t bits_next_clear(const uint8_t* bitmap, uint64_t size_bits, uint64_t start);
