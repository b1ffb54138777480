// The choice of the kernel's physical and virtual load addresses on the
// road through the extraction driver.
//
// The physical address is a random 2 MiB-aligned position among all places
// where the kernel's whole memory need fits inside usable memory (a region
// list record, the EFI memory map or the E820 table, cut to the SRAT's fixed
// ranges when there are any), below the highest usable address (4 GiB at
// most under 32-bit firmware, whose calls reach only that far) and clear of
// everything that must survive (the running image, the initial RAM disk,
// the command line, the hand-off page, the extra records, "memmap" ranges).
// The virtual address is a random 2 MiB-aligned position in the kernel's
// 1 GiB window.  The command line can turn it all off ("nokaslr"), lower
// the ceiling ("mem", "memmap"), name ranges to avoid ("memmap") and keep
// whole 1 GiB pages free ("hugepagesz", "hugepages").
//
// All state is module-level, zero when the image starts, and written during
// the single run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/firmware_tables.h"  // memory_region, srat_fixed_ranges
#include "extract/unpack.h"           // kernel_link_phys, kernel_load_align

// One run of consecutive load positions: start + i * 2 MiB for i < count.
struct slot_run {
    uint64_t start;
    uint64_t count;
};
static_assert(sizeof(slot_run) == 16);

constexpr uint32_t slot_run_max = 100;
constexpr uint32_t excluded_range_max = 8;
constexpr int32_t memmap_range_max = 4;
constexpr uint64_t slot_size = kernel_load_align;           // 2 MiB
constexpr uint64_t huge_page_1g = 0x40000000;               // 1 GiB
constexpr uint64_t kernel_virtual_base = kernel_link_phys;  // 16 MiB
constexpr uint64_t kernel_virtual_window = 0x3f000000;      // 16 MiB .. 1 GiB
constexpr uint64_t placement_floor_max = 0x20000000;        // 512 MiB
constexpr uint64_t ceiling_4level = 1ull << 46;
constexpr uint64_t ceiling_5level = 1ull << 52;
// Under 32-bit firmware ("EL32"): the kernel calls that firmware, which
// reaches only the first 4 GiB.
constexpr uint64_t ceiling_32bit_firmware = 1ull << 32;
// The fields of an EFI memory descriptor that are read end here.
constexpr uint32_t efi_descriptor_min_stride = 0x28;
constexpr uint32_t cmdline_copy_max = 2047;

extern slot_run slot_runs[slot_run_max];
extern uint32_t slot_run_count;           // 100 = full, ends every scan
extern uint64_t total_slots;
// 0 image and work area, 1 initial RAM disk, 2 command line, 3 hand-off
// page, 4..7 "memmap" ranges in command-line order.
extern memory_region excluded_ranges[excluded_range_max];
extern int32_t memmap_range_count;        // 0..4
extern uint8_t memmap_overflow;           // a "memmap" range could not be kept, or "exactmap": no physical choice
extern uint8_t huge_1g_selected;
extern uint64_t huge_1g_pages_to_keep;
extern uint64_t address_ceiling;          // exclusive; 4 GiB at most under 32-bit firmware
extern int32_t srat_fixed_range_count;    // 0 = no SRAT restriction

// The whole choice.  input: the compressed payload as loaded (start of the
// image's excluded range); input_length is not used; *output: the current
// load address, replaced by the chosen one; needed: bytes from the load
// address, a multiple of 2 MiB, at most 0x3f000000; *virtual_address:
// preset to 16 MiB by the caller, replaced unless "nokaslr" is given.
void randomize_load_addresses(uint64_t input, uint64_t input_length, uint64_t* output,
                              uint64_t needed, uint64_t* virtual_address);

// Scans one usable region (cut to the SRAT's fixed ranges when there are
// any); true when the run table is full and the walk must stop.
bool scan_region_in_fixed_ranges(const memory_region* region, uint64_t minimum, uint64_t needed);

// Records the pieces of [start, start + size) between minimum and the
// ceiling that avoid every excluded range and record.
void scan_region(uint64_t start, uint64_t size, uint64_t minimum, uint64_t needed);

// Turns one free piece (size >= needed) into runs, keeping whole 1 GiB
// pages free while huge_1g_pages_to_keep asks for them.
void record_slot_runs(memory_region region, uint64_t needed);

// --- steps of the choice, also used on their own by tests --------------------

// The command-line scan ("memmap", "mem", "hugepagesz", "hugepages", "--")
// over a heap copy of the boot command line; does nothing without one.
void scan_placement_options();

// One "memmap" value (cut up in place).
void apply_memmap_value(char* value);

// Walks the regions of the first source that applies (region list record,
// EFI memory map, E820 table) through scan_region_in_fixed_ranges.
void scan_memory_regions(uint64_t minimum, uint64_t needed);

// The slot that random (taken modulo total_slots) names; 0 when there is
// none.
uint64_t slot_address_for(uint64_t random);

// The virtual address that random names: 16 MiB + (random mod slots) * 2 MiB
// with slots = ((0x3f000000 - needed) >> 21) + 1.
uint64_t virtual_address_for(uint64_t random, uint64_t needed);

// Zeroes all module state, as the image's start does.
void placement_state_reset();
