// The stub's copy of the firmware memory map: a pool buffer with a 0x28-byte
// header followed by the EFI_MEMORY_DESCRIPTOR array, as GetMemoryMap fills
// it.  The exit from boot services fetches it; the unaccepted-memory table
// is built from it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// Descriptors lie desc_stride bytes apart, which may be more than the
// structure (firmware may append fields) but never less, and never more
// than the hand-off page's 32-bit descriptor size can tell the kernel,
// which reads the map at that stride.
constexpr bool descriptor_stride_usable(uint64_t stride) {
    return stride >= sizeof(EFI_MEMORY_DESCRIPTOR) && stride <= UINT32_MAX;
}

struct memory_map_table {
    uint64_t used_bytes;      // 0x00 bytes of descriptors the last GetMemoryMap returned
    uint64_t desc_stride;     // 0x08 DescriptorSize
    uint32_t desc_revision;   // 0x10 DescriptorVersion
    uint32_t pad;             // 0x14
    uint64_t memmap_key;      // 0x18 MapKey of the last GetMemoryMap
    uint64_t capacity_bytes;  // 0x20 room for descriptors in this buffer

    uint8_t* descriptors() { return reinterpret_cast<uint8_t*>(this) + 0x28; }
    map_descriptor* descriptor(uint64_t i) {
        return reinterpret_cast<map_descriptor*>(descriptors() + i * desc_stride);
    }
    // A DescriptorSize below the descriptor's own size would make the
    // descriptors overlap and the last one reach past the map: such a map
    // has no descriptor that can be read.
    uint64_t descriptor_count() const { return descriptor_stride_usable(desc_stride) ? used_bytes / desc_stride : 0; }
};
static_assert(sizeof(memory_map_table) == 0x28);
static_assert(offsetof(memory_map_table, desc_stride) == 0x08);
static_assert(offsetof(memory_map_table, desc_revision) == 0x10);
static_assert(offsetof(memory_map_table, memmap_key) == 0x18);
static_assert(offsetof(memory_map_table, capacity_bytes) == 0x20);
