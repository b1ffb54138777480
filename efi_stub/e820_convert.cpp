// Conversion of the final EFI memory map into the hand-off page's E820
// records.  Runs after boot services have ended: no firmware call, no
// output.
#include "confidential/unaccepted_memory.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "libc.h"

// Turns the memory map described by the context's firmware block into E820 records in a single
// pass. Each descriptor is classified by e820_kind_of, then either extends the record before it or
// opens a new one, first in the page's array and then in the extension body. The firmware block
// must be filled in beforehand, and the extension allocated, since nothing can be allocated here.
uint32_t e820_kind_of(const map_descriptor* d, bool soft_reserve) {
    switch (d->Type) {
        case EfiReservedMemoryType:
            return e820_reserved;
        case EfiLoaderCode:
        case EfiLoaderData:
        case EfiBootServicesCode:
        case EfiBootServicesData:
        case EfiConventionalMemory:
            if (soft_reserve && (d->Attribute & EFI_MEMORY_SP)) return e820_soft_reserved;
            return e820_usable;
        case EfiRuntimeServicesCode:
        case EfiRuntimeServicesData:
            return e820_reserved;
        case EfiUnusableMemory:
            return e820_unusable;
        case EfiACPIReclaimMemory:
            return e820_acpi_reclaim;
        case EfiACPIMemoryNVS:
            return e820_acpi_nvs;
        case EfiMemoryMappedIO:
        case EfiMemoryMappedIOPortSpace:
        case EfiPalCode:
            return e820_reserved;
        case EfiPersistentMemory:
            return e820_persistent;
        // Reported as plain usable memory; the conversion loop passes such ranges to
        // mark_unaccepted, because the E820 kind alone loses the difference.
        case EfiUnacceptedMemoryType:
            return e820_usable;
        default:
            return 0;
    }
}

EFI_STATUS convert_memory_map_to_e820(boot_exit_context* context, uint32_t* count) {
    kernel_handoff_page* page = context->handoff_page;
    const firmware_info* fw = context->info_block;
    const bool soft_reserve = soft_reserve_honoured();

    const uint32_t stride = fw->desc_stride;
    // Must come before the division, which a stride of zero would break.
    if (!descriptor_stride_usable(stride)) return EFI_BUFFER_TOO_SMALL;
    const uint32_t descriptors = fw->map_bytes / stride;
    const uint64_t map = join_halves(fw->map_addr_lo, fw->map_addr_hi);

    e820_record* const extension_body =
        context->e820_extension ? reinterpret_cast<e820_record*>(context->e820_extension->body()) : nullptr;
    e820_record* last = nullptr;
    uint32_t records = 0;

    for (uint32_t i = 0; i < descriptors; ++i) {
        const auto* d = reinterpret_cast<const map_descriptor*>(
            static_cast<uintptr_t>(map + static_cast<uint32_t>(i * stride)));
        const uint32_t kind = e820_kind_of(d, soft_reserve);
        if (kind == 0) continue;  // a type this system does not know: skipped
        const uint64_t start = d->PhysicalStart;
        const uint64_t length = d->NumberOfPages << EFI_PAGE_SHIFT;
        // Done before the merge test, whose continue would otherwise skip ranges joined to a
        // usable neighbour.
        if (d->Type == EfiUnacceptedMemoryType) mark_unaccepted(start, start + length);

        // Only the latest record is compared: base 0x1000 with length 0x1000 absorbs a same-kind
        // range starting at 0x2000, but a gap starts a new record.
        if (last && last->kind == kind && last->base + last->length == start) {
            last->length += length;
            continue;
        }
        e820_record* rec;
        if (records < handoff_e820_max) {
            rec = &page->e820_ranges[records];
        } else {
            // Room for this record and every one that may still follow.
            const uint64_t needed = uint64_t(descriptors - i) * sizeof(e820_record) + sizeof(boot_data_record);
            // With 132 descriptors and the page full at i = 128, four records plus the header must
            // fit. Later passes need less, so an overflow shows up at the first extension record.
            if (!extension_body || context->e820_extension_size < needed) return EFI_BUFFER_TOO_SMALL;
            rec = &extension_body[records - handoff_e820_max];
        }
        rec->base = start;
        rec->length = length;
        rec->kind = kind;
        last = rec;
        ++records;
    }

    if (records > handoff_e820_max) {
        boot_data_record* ext = context->e820_extension;
        ext->next_addr = 0;
        ext->record_type = boot_data_type::e820_extension_record;
        ext->body_len = (records - handoff_e820_max) * sizeof(e820_record);
        if (boot_data_append(page, ext) != 0) return EFI_BUFFER_TOO_SMALL;
        // The count covers the page's array only: 131 records give 128 here and three in the
        // extension's body_len.
        records = handoff_e820_max;
    }
    *count = records;
    return EFI_SUCCESS;
}
