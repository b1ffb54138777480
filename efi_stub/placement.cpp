// Random physical placement of the kernel buffer and the random virtual
// position, on the UEFI road.
#include "efi_stub/placement.h"

#include "base/build_constants.h"
#include "base/entropy.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "libc.h"

// While this is null, the seed may choose the physical slot. Once it is set, choose_load_placement
// logs the text and leaves physical_seed at 0, but the virtual position is still drawn from the
// seed.
const char* placement_blocking_option;

uint64_t placement_buffer_size() {
    uint64_t size = payload_decompressed_length;
    if (kernel_mem_extent > size) size = kernel_mem_extent;
    // Add-and-mask rounding needs a power-of-two alignment: 0x1234567 becomes 0x1400000.
    return (size + placement_alignment - 1) & ~(placement_alignment - 1);
}

uint64_t virtual_position_from_seed(uint64_t seed, uint64_t mem_extent) {
    // An extent that fills the window leaves a range of 0, so the position stays at the default; a
    // plain subtraction would wrap for a larger extent.
    const uint64_t range = mem_extent < virtual_window ? virtual_window - mem_extent : 0;
    // The seed's upper half acts as a fraction of 2^32, which scales the range without a division.
    // With an extent of 0x3000000 the range is 0x3c000000; an upper half of 0x80000000 gives the
    // offset 0x1e000000 and the position 0x1f000000.
    const uint64_t offset = (range * (seed >> 32)) >> 32;
    return (default_virtual_position + offset) & ~(placement_alignment - 1);
}

bool ami_old_firmware(uint32_t revision, const CHAR16* vendor) {
    return revision <= 0x20000 && char16_equals_ascii(vendor, "American Megatrends");
}

uint64_t descriptor_slots(const map_descriptor* d, uint64_t size, uint64_t align, uint32_t shift,
                          uint64_t min, uint64_t max, bool soft_reserve, uint64_t* first) {
    if (d->Type != EfiConventionalMemory) return 0;
    if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return 0;
    if (soft_reserve && (d->Attribute & EFI_MEMORY_SP)) return 0;
    // Zero pages would make bytes - 1 wrap. Size 0 is also what pick_random_slot passes for a size
    // it could not round up.
    if (d->NumberOfPages == 0 || size == 0) return 0;
    // The firmware's numbers are not trusted: a descriptor whose end does
    // not fit in 64 bits describes no memory that can be used, and every
    // rounding below must stay inside 64 bits too.
    if (d->NumberOfPages > (~0ull >> EFI_PAGE_SHIFT)) return 0;
    const uint64_t bytes = d->NumberOfPages << EFI_PAGE_SHIFT;
    // Comparing the last byte instead of the end lets a range that finishes exactly at 2^64 pass.
    if (bytes - 1 > ~0ull - d->PhysicalStart) return 0;
    uint64_t end = d->PhysicalStart + (bytes - 1);  // inclusive
    if (end > max) end = max;
    // Keeps end - size + 1 below from wrapping.
    if (end < size) return 0;
    uint64_t lo = d->PhysicalStart > min ? d->PhysicalStart : min;
    if (lo > ~0ull - (align - 1)) return 0;
    lo = (lo + align - 1) & ~(align - 1);
    // The highest aligned start whose last byte is still within end. For memory 0x1100000 to
    // 0x19fffff, size 0x400000 and 2 MiB alignment, lo is 0x1200000 and last is 0x1600000, which
    // makes 3 slots.
    const uint64_t last = (end - size + 1) & ~(align - 1);
    if (last < lo) return 0;
    *first = lo;
    return ((last - lo) >> shift) + 1;
}

namespace {

// Equals log2 for a power of two (0x200000 gives 21), so the shift in descriptor_slots divides by
// the alignment.
uint32_t highest_bit(uint64_t v) {
    uint32_t shift = 0;
    while (v >>= 1) ++shift;
    return shift;
}

}  // namespace

bool pick_random_slot(memory_map_table* map, uint64_t size, uint64_t align, uint64_t min, uint64_t max,
                      uint32_t seed32, bool soft_reserve, uint64_t* address) {
    if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
    // Address 0 is kept out of the draw.
    if (min == 0) min = align;
    // A size that cannot be rounded up to a page fits nowhere.
    size = size > ~0ull - (EFI_PAGE_SIZE - 1) ? 0 : (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    const uint32_t shift = highest_bit(align);
    const uint64_t count = map->descriptor_count();

    uint64_t total = 0, total_reliable = 0;
    for (uint64_t i = 0; i < count; ++i) {
        map_descriptor* d = map->descriptor(i);
        uint64_t first = 0;
        const uint64_t n = descriptor_slots(d, size, align, shift, min, max, soft_reserve, &first);
        d->VirtualStart = n;  // the private copy keeps each descriptor's count
        total += n;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) total_reliable += n;
    }
    // A single slot in more-reliable memory is enough to exclude the other descriptors from the
    // draw.
    const bool reliable_only = total_reliable != 0;
    if (reliable_only) total = total_reliable;
    if (total == 0) return false;

    // The product in 128 bits: a total beyond 2^32 slots must not wrap.
    uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(seed32) * total) >> 32);
    // Walks the descriptors in map order, using up target until it falls inside one. With counts
    // 3, 0 and 5 and seed 0x80000000, target starts at 4, drops to 1 after the first, passes the
    // empty one and picks the second slot of the third.
    for (uint64_t i = 0; i < count; ++i) {
        map_descriptor* d = map->descriptor(i);
        if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        const uint64_t n = d->VirtualStart;
        if (target >= n) {
            target -= n;
            continue;
        }
        uint64_t first = 0;
        // The first pass kept just the count, so the lowest position is worked out again; the
        // arguments must match that pass or target could point outside the slots.
        descriptor_slots(d, size, align, shift, min, max, soft_reserve, &first);
        *address = first + target * align;
        return true;
    }
    return false;
}

EFI_STATUS alloc_random_address(uint64_t size, uint64_t align, uint64_t* result, uint32_t seed32, uint32_t type,
                                uint64_t min, uint64_t max) {
    memory_map_table* map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    uint64_t address = 0;
    if (pick_random_slot(map, size, align, min, max, seed32, soft_reserve_honoured(), &address)) {
        // Asks for exactly the drawn address. If the firmware refuses it, no other slot is tried,
        // *result stays unwritten and the status goes to the caller.
        status = fw_boot_call(FW_BS(AllocatePages), uint32_t(AllocateAddress), type, page_count(size), &address);
        if (status == EFI_SUCCESS) *result = address;
    } else {
        status = EFI_OUT_OF_RESOURCES;
    }
    free_memory_map(map);
    return status;
}

EFI_STATUS choose_load_placement(kernel_handoff_page* page, load_placement* out) {
    active_handoff_page = page;
    // These defaults are the whole answer under opt_nokaslr, and they keep out usable when the
    // allocation below fails.
    out->buffer_address = 0;
    out->buffer_size = placement_buffer_size();
    out->seed = 0;
    out->virtual_position = default_virtual_position;
    out->physical_seed = 0;

    if (!opt_nokaslr) {
        uint64_t seed = 0;
        fw_random_bytes(sizeof(seed), &seed);  // a failure leaves the zero bytes
        // XOR lets the second source contribute even when the firmware gave no random bytes.
        seed ^= boot_entropy_u64("EFI");
        out->seed = seed;
        out->virtual_position = virtual_position_from_seed(seed, kernel_mem_extent);

        const auto* system_table = reinterpret_cast<const EFI_TABLE_HEADER*>(fw_system_table);
        if (ami_old_firmware(system_table->Revision, reinterpret_cast<const CHAR16*>(fw_firmware_vendor()))) {
            stub_log_message(STUB_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        } else if (placement_blocking_option) {
            stub_log_message(STUB_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                             placement_blocking_option);
        } else {
            // The lower half drives the physical slot and the upper half the virtual position, so
            // the two choices use separate bits.
            out->physical_seed = static_cast<uint32_t>(seed);
        }
        // Set even when physical randomisation was turned down above, because the virtual position
        // still came from the seed.
        page->header_copy.load_mode_flags |= load_mode_randomised;
    }

    uint64_t address = 0;
    // Runs without randomisation too: a physical_seed of 0 gives target 0, the first slot in map
    // order.
    EFI_STATUS status = alloc_random_address(out->buffer_size, placement_alignment, &address, out->physical_seed,
                                             EfiLoaderCode, placement_min_address, fw_max_address());
    if (status == EFI_SUCCESS) out->buffer_address = address;
    return status;
}
