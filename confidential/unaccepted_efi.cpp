// The unaccepted-memory table on the EFI stub's side, before boot services
// are left: the firmware's own table when it has one, else a new one
// covering every type-15 descriptor of the memory map.
#include "confidential/unaccepted_memory.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/memory_map.h"
#include "efi_base/stub_console.h"
#include "libc.h"

namespace {

// The table the last create built and installed (null: none, or the
// firmware's own).
unaccepted_memory_table* table_built;

EFI_STATUS refuse_table(const char* message) {
    stub_log_message(message);
    unaccepted_memory_table_in_use = nullptr;
    return EFI_UNSUPPORTED;
}

EFI_STATUS invalid_table() { return refuse_table(STUB_ERROR "ERROR: Invalid unaccepted memory table\n"); }

}  // namespace

EFI_STATUS create_unaccepted_memory_table(uint32_t descriptor_count, memory_map_table* map) {
    table_built = nullptr;
    auto* found = static_cast<unaccepted_memory_table*>(find_config_table(unaccepted_memory_table_guid));
    unaccepted_memory_table_in_use = found;
    if (found) {
        switch (check_unaccepted_table(found)) {
            case unaccepted_table_check::usable: return EFI_SUCCESS;
            case unaccepted_table_check::unknown_version:
                return refuse_table(STUB_ERROR "ERROR: Unknown version of unaccepted memory table\n");
            case unaccepted_table_check::bad_geometry: return invalid_table();
        }
    }

    uint64_t lowest = ~uint64_t(0), highest = 0;
    for (uint32_t i = 0; i < descriptor_count; ++i) {
        const map_descriptor* d = map->descriptor(i);
        // An empty range holds nothing to track.
        if (d->Type != EfiUnacceptedMemoryType || d->NumberOfPages == 0) continue;
        const uint64_t start = d->PhysicalStart;
        // A range whose end does not fit 64 bits is memory no table describes.
        if (d->NumberOfPages > (~uint64_t(0) >> EFI_PAGE_SHIFT) || (d->NumberOfPages << EFI_PAGE_SHIFT) > ~start)
            return invalid_table();
        const uint64_t end = start + (d->NumberOfPages << EFI_PAGE_SHIFT);
        if (start < lowest) lowest = start;
        if (end > highest) highest = end;
    }
    if (lowest == ~uint64_t(0)) return EFI_SUCCESS;

    // One bitmap byte covers 8 units of 2 MiB: the span from the base to
    // the highest end rounded up to a unit, in 16 MiB steps rounded up
    // (counted from the span's last byte, which cannot pass 2^64).
    const uint64_t base = lowest & ~uint64_t(unaccepted_unit_built - 1);
    const uint64_t bitmap_bytes = ((((highest - 1) | (unaccepted_unit_built - 1)) - base) >> 24) + 1;
    const uint64_t table_bytes = sizeof(unaccepted_memory_table) + bitmap_bytes;
    // A coverage that passes 2^64, or a table the firmware's UINTN cannot
    // carry (32-bit firmware would allocate from the low 32 bits of the
    // size, and the bitmap cleared below would run past the block).
    const unaccepted_memory_table header{1, unaccepted_unit_built, base, bitmap_bytes};
    if (check_unaccepted_table(&header) != unaccepted_table_check::usable || !fw_size_fits(table_bytes))
        return invalid_table();

    uint64_t buffer = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiACPIReclaimMemory), table_bytes, &buffer);
    if (EFI_ERROR(status)) {
        stub_log_message(STUB_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    auto* t = reinterpret_cast<unaccepted_memory_table*>(static_cast<uintptr_t>(buffer));
    t->format_version = 1;
    t->unit_bytes = unaccepted_unit_built;
    t->first_addr = base;
    t->bitmap_bytes = bitmap_bytes;
    memset(t->bitmap, 0, bitmap_bytes);

    EFI_GUID guid = unaccepted_memory_table_guid;
    status = fw_boot_call(FW_BS(InstallConfigurationTable), &guid, buffer);
    if (EFI_ERROR(status)) {
        fw_boot_call(FW_BS(FreePool), buffer);
        stub_log_message(STUB_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    unaccepted_memory_table_in_use = t;
    table_built = t;
    return EFI_SUCCESS;
}

void discard_unaccepted_memory_table() {
    if (!table_built) return;
    // Out of the configuration tables before the block goes back, so that
    // no table points at freed memory.
    EFI_GUID guid = unaccepted_memory_table_guid;
    fw_boot_call(FW_BS(InstallConfigurationTable), &guid, nullptr);
    fw_boot_call(FW_BS(FreePool), table_built);
    unaccepted_memory_table_in_use = nullptr;
}
