// PCI option ROMs, Apple device properties and the OS identification for
// Apple firmware.
#include "efi_stub/firmware_quirks.h"

#include "efi_apple.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_protocols.h"
#include "libc.h"

namespace {

// Product names of the machine models that are told the OS identity:
// 15 bytes each, NUL-padded (plain data, no pointers).
constexpr char os_id_models[8][15] = {"MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
                                      "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4"};

template <typename T = uint8_t>
T* at(uint64_t addr) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t allocate_pool(uint64_t size) {
    uint64_t addr = 0;
    if (fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiLoaderData), size, &addr) != EFI_SUCCESS) return 0;
    return addr;
}

void free_pool(uint64_t addr) { fw_boot_call(FW_BS(FreePool), addr); }

uint64_t locate_protocol(EFI_GUID guid) {
    uint64_t iface = 0;
    if (fw_boot_call(FW_BS(LocateProtocol), &guid, nullptr, &iface) != EFI_SUCCESS) return 0;
    return iface;
}

// Appends a finished record; a chain without an end (nothing to link it
// to) gets nothing, and the record is freed.
void append_record(kernel_handoff_page* page, uint64_t addr) {
    if (boot_data_append(page, at<boot_data_record>(addr)) != 0) free_pool(addr);
}

// One device: its ROM as a record, or nothing.
void capture_one_rom(kernel_handoff_page* page, uint64_t handle) {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint64_t pci = 0;
    if (fw_boot_call(FW_BS(HandleProtocol), handle, &guid, &pci) != EFI_SUCCESS || !pci) return;

    uint64_t rom_size;
    memcpy(&rom_size,
           at(pci + (fw_is_64bit() ? offsetof(EFI_PCI_IO_PROTOCOL, RomSize) : offsetof(EFI_PCI_IO_PROTOCOL_32, RomSize))),
           sizeof rom_size);
    const uint64_t rom_image = fw_read_natural(pci, FW_MEMBER(EFI_PCI_IO_PROTOCOL, RomImage));
    if (rom_size == 0 || rom_size > pci_rom_max_size || !rom_image) return;

    const uint64_t addr = allocate_pool(rom_size + sizeof(boot_data_record) + sizeof(pci_rom_body));
    if (!addr) {
        stub_log_message(STUB_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return;
    }
    auto* rec = at<boot_data_record>(addr);
    memset(rec, 0, sizeof(boot_data_record) + sizeof(pci_rom_body));
    rec->record_type = boot_data_type::pci_rom_record;
    rec->body_len = static_cast<uint32_t>(rom_size + sizeof(pci_rom_body));
    auto* body = reinterpret_cast<pci_rom_body*>(rec->body());
    body->rom_len = rom_size;

    if (fw_call_member(pci, FW_MEMBER(EFI_PCI_IO_PROTOCOL, Pci.Read), pci, EfiPciIoWidthUint16, uint32_t(0), 1,
                       &body->vendor_id) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to read rom->vendor\n");
        free_pool(addr);
        return;
    }
    if (fw_call_member(pci, FW_MEMBER(EFI_PCI_IO_PROTOCOL, Pci.Read), pci, EfiPciIoWidthUint16, uint32_t(2), 1,
                       &body->device_id) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to read rom->devid\n");
        free_pool(addr);
        return;
    }
    // The location fields start at 0: 32-bit firmware writes their low
    // halves only.
    if (fw_call_member(pci, FW_MEMBER(EFI_PCI_IO_PROTOCOL, GetLocation), pci, &body->pci_segment, &body->pci_bus,
                       &body->pci_device, &body->pci_function) != EFI_SUCCESS) {
        free_pool(addr);
        return;
    }
    memcpy(rec->body() + sizeof(pci_rom_body), at(rom_image), rom_size);
    append_record(page, addr);
}

bool checksum_ok(const uint8_t* p, uint32_t n) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    return sum == 0;
}

}  // namespace

bool firmware_vendor_is_apple() {
    // The 12 bytes of "Apple" and its NUL: a vendor text that goes on
    // after "Apple" is another vendor.
    return char16_equals_ascii(reinterpret_cast<const CHAR16*>(fw_firmware_vendor()), "Apple");
}

void capture_pci_option_roms(kernel_handoff_page* page) {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint64_t count = 0;
    uint64_t handles = 0;
    if (fw_boot_call(FW_BS(LocateHandleBuffer), ByProtocol, &guid, nullptr, &count, &handles) != EFI_SUCCESS) {
        if (handles) free_pool(handles);
        return;
    }
    for (uint64_t i = 0; i < count; ++i) capture_one_rom(page, fw_array_entry(handles, i));
    free_pool(handles);
}

void capture_apple_properties(kernel_handoff_page* page) {
    const uint64_t iface = locate_protocol(apple_properties_protocol_guid);
    if (!iface) return;
    if (fw_read_natural(iface, 0, 0) != apple_properties_version) {
        stub_log_message(STUB_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }

    uint32_t size = 0;
    fw_call_member(iface, FW_MEMBER(apple_properties_protocol, GetAll), iface, nullptr, &size);
    if (size == 0) return;

    // A firmware that keeps asking for more is not asked forever.
    for (int attempt = 0; attempt < apple_properties_attempts; ++attempt) {
        const uint32_t allocated = size;
        const uint64_t addr = allocate_pool(uint64_t(allocated) + sizeof(boot_data_record));
        if (!addr) {
            stub_log_message(STUB_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        auto* rec = at<boot_data_record>(addr);
        const EFI_STATUS status =
            fw_call_member(iface, FW_MEMBER(apple_properties_protocol, GetAll), iface, rec->body(), &size);
        if (status == EFI_BUFFER_TOO_SMALL) {
            free_pool(addr);
            continue;
        }
        // Only a complete read that fits the buffer reaches the kernel.
        if (status == EFI_SUCCESS && size <= allocated) {
            rec->next_addr = 0;
            rec->record_type = boot_data_type::device_properties_record;
            rec->body_len = size;
            append_record(page, addr);
            return;
        }
        free_pool(addr);
        break;
    }
    stub_log_message(STUB_ERROR "ERROR: Failed to get device properties\n");
}

const uint8_t* smbios_first_record(uint8_t type) {
    const uint64_t smbios = locate_protocol(EFI_SMBIOS_PROTOCOL_GUID);
    if (!smbios) return nullptr;
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    uint64_t record = 0;
    if (fw_call_member(smbios, FW_MEMBER(EFI_SMBIOS_PROTOCOL, GetNext), smbios, &handle, &type, &record, nullptr) !=
        EFI_SUCCESS)
        return nullptr;
    return at<const uint8_t>(record);
}

const uint8_t* smbios_eps_find_system_information(const uint8_t* eps, const uint8_t** table_end) {
    if (memcmp(eps, "_SM_", 4) != 0 || memcmp(eps + 0x10, "_DMI_", 5) != 0) return nullptr;
    // The entry point's sum covers the bytes its length byte names, which
    // must be the structure itself: not more (the sum would run past it),
    // and not fewer than SMBIOS 2.1's length for it (a length of 0 would
    // check nothing).
    const auto* entry = reinterpret_cast<const smbios_entry_point*>(eps);
    if (entry->length < smbios_entry_point_min_length || entry->length > sizeof(smbios_entry_point)) return nullptr;
    if (!checksum_ok(eps, entry->length) || !checksum_ok(eps + 0x10, 15)) return nullptr;
    const uint8_t* table = at<const uint8_t>(entry->table_address);
    const uint32_t size = entry->table_length;
    uint32_t pos = 0;
    while (pos + 4 < size) {
        const uint8_t* p = table + pos;
        if (p[0] == smbios_type_system_information) {
            // Only with its formatted part inside the table: the fields
            // read from it must be the table's.
            if (p[1] > size - pos) return nullptr;
            *table_end = table + size;
            return p;
        }
        if (p[0] == smbios_type_end_of_table) return nullptr;
        // The formatted area, then the strings up to the double NUL.
        pos += p[1];
        while (pos + 1 < size && !(table[pos] == 0 && table[pos + 1] == 0)) ++pos;
        pos += 2;
    }
    return nullptr;
}

const char* smbios_record_string(const uint8_t* record, const uint8_t* number, const uint8_t* end) {
    if (!record || *number == 0) return nullptr;
    const char* s = reinterpret_cast<const char*>(record + record[1]);
    for (uint8_t n = 1;; ++n) {
        size_t len;
        if (end) {
            // A string whose NUL does not come before the end is none.
            const auto room = reinterpret_cast<const char*>(end) - s;
            if (room <= 0) return nullptr;
            len = strnlen(s, static_cast<size_t>(room));
            if (len == static_cast<size_t>(room)) return nullptr;
        } else {
            len = strlen(s);
        }
        if (n == *number) return s;
        if (len == 0) return nullptr;  // past the last string
        s += len + 1;
    }
}

void identify_os_to_apple_firmware() {
    // A structure from the SMBIOS protocol is the firmware's to bound; one
    // from the structure table is read only inside the table.
    const uint8_t* end = nullptr;
    const uint8_t* record = smbios_first_record(smbios_type_system_information);
    if (!record) {
        const void* eps = find_config_table(SMBIOS_TABLE_GUID);
        if (!eps) return;
        record = smbios_eps_find_system_information(static_cast<const uint8_t*>(eps), &end);
        if (!record) return;
    }
    // A formatted area too short to hold the product-name field has none.
    if (record[1] <= smbios_system_product_name) return;
    const char* product = smbios_record_string(record, record + smbios_system_product_name, end);
    if (!product) return;
    bool listed = false;
    for (const auto& model : os_id_models) listed = listed || strcmp(product, model) == 0;
    if (!listed) return;

    const uint64_t set_os = locate_protocol(apple_set_os_protocol_guid);
    if (!set_os) return;
    uint64_t version;
    memcpy(&version, at(set_os), sizeof version);
    if (version > 1 &&
        fw_call_member(set_os, FW_MEMBER(apple_set_os_protocol, SetOsVendor), "Apple Inc.") != EFI_SUCCESS)
        stub_log_message(STUB_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version >= 1 &&
        fw_call_member(set_os, FW_MEMBER(apple_set_os_protocol, SetOsVersion), "Mac OS X 10.9") != EFI_SUCCESS)
        stub_log_message(STUB_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}
