// Random physical placement of the kernel buffer and the random virtual
// position, on the UEFI road.
#include "efi_stub/placement.h"

#include "efi_services/stub_console.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/later_steps.h"
#include "extract/build_constants.h"
#include "libc.h"
#include "randomise/entropy.h"

uint64_t placement_buffer_size() {
    uint64_t size = payload_decompressed_length;
    if (kernel_mem_extent > size) size = kernel_mem_extent;
    return (size + placement_alignment - 1) & ~(placement_alignment - 1);
}

uint64_t virtual_position_from_seed(uint64_t seed, uint64_t mem_extent) {
    const uint64_t range = mem_extent < virtual_window ? virtual_window - mem_extent : 0;
    const uint64_t offset = (range * (seed >> 32)) >> 32;
    return (default_virtual_position + offset) & ~(placement_alignment - 1);
}

bool ami_old_firmware(uint32_t revision, const CHAR16* vendor) {
    static constexpr char ami[] = "American Megatrends";  // 19 characters and the NUL: 40 bytes
    if (revision > 0x20000 || !vendor) return false;
    for (unsigned i = 0; i < sizeof(ami); ++i)
        if (vendor[i] != static_cast<CHAR16>(ami[i])) return false;
    return true;
}

uint64_t descriptor_slots(const EFI_MEMORY_DESCRIPTOR* d, uint64_t size, uint64_t align, uint32_t shift,
                          uint64_t min, uint64_t max, bool soft_reserve, uint64_t* first) {
    if (d->Type != EfiConventionalMemory) return 0;
    if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return 0;
    if (soft_reserve && (d->Attribute & EFI_MEMORY_SP)) return 0;
    if (d->NumberOfPages == 0) return 0;
    uint64_t end = d->PhysicalStart + (d->NumberOfPages << EFI_PAGE_SHIFT) - 1;  // inclusive
    if (end > max) end = max;
    if (end < size) return 0;
    uint64_t lo = d->PhysicalStart > min ? d->PhysicalStart : min;
    lo = (lo + align - 1) & ~(align - 1);
    const uint64_t last = (end - size + 1) & ~(align - 1);
    if (last < lo) return 0;
    *first = lo;
    return ((last - lo) >> shift) + 1;
}

namespace {

uint32_t highest_bit(uint64_t v) {
    uint32_t shift = 0;
    while (v >>= 1) ++shift;
    return shift;
}

}  // namespace

bool pick_random_slot(memory_map_table* map, uint64_t size, uint64_t align, uint64_t min, uint64_t max,
                      uint32_t seed32, bool soft_reserve, uint64_t* address) {
    if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
    if (min == 0) min = align;
    size = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    const uint32_t shift = highest_bit(align);
    const uint64_t count = map->descriptor_count();

    uint64_t total = 0, total_reliable = 0;
    for (uint64_t i = 0; i < count; ++i) {
        EFI_MEMORY_DESCRIPTOR* d = map->descriptor(i);
        uint64_t first = 0;
        const uint64_t n = descriptor_slots(d, size, align, shift, min, max, soft_reserve, &first);
        d->VirtualStart = n;  // the private copy keeps each descriptor's count
        total += n;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) total_reliable += n;
    }
    const bool reliable_only = total_reliable != 0;
    if (reliable_only) total = total_reliable;
    if (total == 0) return false;

    uint64_t target = (uint64_t(seed32) * total) >> 32;
    for (uint64_t i = 0; i < count; ++i) {
        EFI_MEMORY_DESCRIPTOR* d = map->descriptor(i);
        if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        const uint64_t n = d->VirtualStart;
        if (target >= n) {
            target -= n;
            continue;
        }
        uint64_t first = 0;
        descriptor_slots(d, size, align, shift, min, max, soft_reserve, &first);
        *address = first + target * align;
        return true;
    }
    return false;
}
