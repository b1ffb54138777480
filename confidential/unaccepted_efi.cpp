// The unaccepted-memory table on the EFI stub's side, before boot services
// are left: the firmware's own table when it has one, else a new one
// covering every type-15 descriptor of the memory map.
#include "confidential/unaccepted_memory.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/memory_map.h"
#include "efi_base/stub_console.h"
#include "libc.h"

EFI_STATUS create_unaccepted_memory_table(uint32_t descriptor_count, memory_map_table* map) {
    auto* found = static_cast<unaccepted_memory_table*>(find_config_table(unaccepted_memory_table_guid));
    unaccepted_memory_table_in_use = found;
    if (found) {
        switch (check_unaccepted_table(found)) {
            case unaccepted_table_check::usable: return EFI_SUCCESS;
            case unaccepted_table_check::unknown_version:
                stub_log_message(STUB_ERROR "ERROR: Unknown version of unaccepted memory table\n");
                break;
            case unaccepted_table_check::bad_geometry:
                stub_log_message(STUB_ERROR "ERROR: Invalid unaccepted memory table\n");
                break;
        }
        unaccepted_memory_table_in_use = nullptr;
        return EFI_UNSUPPORTED;
    }

    uint64_t lowest = ~uint64_t(0), highest = 0;
    for (uint32_t i = 0; i < descriptor_count; ++i) {
        const map_descriptor* d = map->descriptor(i);
        if (d->Type != EfiUnacceptedMemoryType) continue;
        const uint64_t start = d->PhysicalStart;
        const uint64_t end = start + (d->NumberOfPages << EFI_PAGE_SHIFT);
        if (start < lowest) lowest = start;
        if (end > highest) highest = end;
    }
    if (lowest == ~uint64_t(0)) return EFI_SUCCESS;

    // One bitmap byte covers 8 units of 2 MiB.
    const uint64_t base = lowest & ~uint64_t(unaccepted_unit_built - 1);
    const uint64_t bitmap_bytes = (((highest - 1) | (unaccepted_unit_built - 1)) - base + 0x1000000) >> 24;
    const uint64_t table_bytes = sizeof(unaccepted_memory_table) + bitmap_bytes;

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
    return EFI_SUCCESS;
}
