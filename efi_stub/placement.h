// Where the stub unpacks the kernel: a random 2 MiB-aligned physical
// buffer taken from the firmware's free memory, and a random virtual
// position for the relocation.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "handoff.h"

struct memory_map_table;

constexpr uint64_t placement_alignment = 0x200000;    // 2 MiB
constexpr uint64_t placement_min_address = 0x1000000; // 16 MiB
constexpr uint64_t default_virtual_position = 0x1000000;
constexpr uint64_t virtual_window = 0x3f000000;       // 1008 MiB

// The option on the command line that forbids physical randomisation
// ("mem=", "memmap=" or "hugepages="), or null.
extern const char* placement_blocking_option;

// The outcome of choose_load_placement.
struct load_placement {
    uint64_t buffer_address;
    uint64_t buffer_size;
    uint64_t seed;
    uint64_t virtual_position;  // handed to kernel_unpack
    uint32_t physical_seed;
};

// max(payload_decompressed_length, kernel_mem_extent) rounded up to 2 MiB.
uint64_t placement_buffer_size();

// 16 MiB + ((window - extent) * (seed >> 32)) >> 32, rounded down to 2 MiB.
uint64_t virtual_position_from_seed(uint64_t seed, uint64_t mem_extent);

// True for the firmware vendor text "American Megatrends" (UTF-16, its NUL
// included) on firmware of revision 2.0 or older.
bool ami_old_firmware(uint32_t revision, const CHAR16* vendor);

// Slots of one descriptor: the count of align-spaced positions at which
// size bytes fit inside usable memory in [min, max]; 0 when none.  *first
// receives the lowest such position.  shift = log2(align).
uint64_t descriptor_slots(const map_descriptor* d, uint64_t size, uint64_t align, uint32_t shift,
                          uint64_t min, uint64_t max, bool soft_reserve, uint64_t* first);

// The slot that seed32 picks over the map (counts are kept in each
// descriptor's VirtualStart): only more-reliable memory takes part when
// there is any.  Returns false when there is no slot.
bool pick_random_slot(memory_map_table* map, uint64_t size, uint64_t align, uint64_t min, uint64_t max,
                      uint32_t seed32, bool soft_reserve, uint64_t* address);

// Allocates size bytes (type) at a random align-aligned address in
// [min, max] chosen by seed32 over the firmware memory map.
EFI_STATUS alloc_random_address(uint64_t size, uint64_t align, uint64_t* result, uint32_t seed32, uint32_t type,
                                uint64_t min, uint64_t max);

// Step of the main sequence: sets active_handoff_page, draws the seed,
// chooses the virtual position and allocates the buffer.  Fills out even
// on failure (buffer_address then 0).
EFI_STATUS choose_load_placement(kernel_handoff_page* page, load_placement* out);
