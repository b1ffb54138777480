// The firmware-call convention: table members in the two layouts.
#include "efi_base/fw_call.h"

#include "libc.h"

// 1 in the image: 64-bit firmware until enter_long_mode says otherwise.
uint8_t fw_64bit_flag = 1;
// Starts as 0; the system-table accessors below read through it unchecked, so they may run only
// once it is set.
uint64_t fw_system_table;

// The caller gets 64 bits either way, the upper half being 0 on 32-bit firmware.
uint64_t fw_read_natural(uint64_t base, uint32_t off64, uint32_t off32) {
    if (fw_is_64bit()) return *reinterpret_cast<const uint64_t*>(base + off64);
    return *reinterpret_cast<const uint32_t*>(base + off32);
}

// The firmware's width sets the stride: entry 3 lies at byte 24 or at byte 12.
uint64_t fw_array_entry(uint64_t array, uint64_t index) {
    if (fw_is_64bit()) return reinterpret_cast<const uint64_t*>(array)[index];
    return reinterpret_cast<const uint32_t*>(array)[index];
}

// On 32-bit firmware only the low half is stored, so the value must lie below 4 GiB.
void fw_set_array_entry(uint64_t array, uint64_t index, uint64_t value) {
    if (fw_is_64bit())
        reinterpret_cast<uint64_t*>(array)[index] = value;
    else
        reinterpret_cast<uint32_t*>(array)[index] = static_cast<uint32_t>(value);
}

uint64_t fw_boot_services() { return fw_read_natural(fw_system_table, FW_ST(BootServices)); }
uint64_t fw_runtime_services() { return fw_read_natural(fw_system_table, FW_ST(RuntimeServices)); }
uint64_t fw_con_in() { return fw_read_natural(fw_system_table, FW_ST(ConIn)); }
uint64_t fw_con_out() { return fw_read_natural(fw_system_table, FW_ST(ConOut)); }
uint64_t fw_firmware_vendor() { return fw_read_natural(fw_system_table, FW_ST(FirmwareVendor)); }

uint32_t fw_config_table_count() {
    // UINTN in both layouts, but never more than 32 bits' worth: read the
    // low half on 64-bit firmware too.
    const uint32_t off = fw_is_64bit() ? offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries)
                                       : offsetof(EFI_SYSTEM_TABLE_32, NumberOfTableEntries);
    // x86 is little-endian, so the low half of a 64-bit count sits at the member's own offset.
    return *reinterpret_cast<const uint32_t*>(fw_system_table + off);
}

uint64_t fw_config_table_array() { return fw_read_natural(fw_system_table, FW_ST(ConfigurationTable)); }

uint32_t fw_config_entry_size() {
    return fw_is_64bit() ? sizeof(EFI_CONFIGURATION_TABLE) : sizeof(EFI_CONFIGURATION_TABLE_32);
}

// Entry 2 starts 48 bytes into the array on 64-bit firmware and 40 bytes on 32-bit. The index is
// not compared with the count here; callers must keep it below fw_config_table_count().
uint64_t fw_config_entry(uint32_t index, EFI_GUID* guid) {
    const uint64_t entry = fw_config_table_array() + static_cast<uint64_t>(index) * fw_config_entry_size();
    // The GUID comes first and has the same 16 bytes in both layouts, so only the pointer after it
    // needs a width-dependent read.
    if (guid) memcpy(guid, reinterpret_cast<const void*>(entry), sizeof(EFI_GUID));
    return fw_read_natural(entry, offsetof(EFI_CONFIGURATION_TABLE, VendorTable),
                           offsetof(EFI_CONFIGURATION_TABLE_32, VendorTable));
}
