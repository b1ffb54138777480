// Firmware-held data handed to the kernel, and what Apple firmware is told:
//   * capture_pci_option_roms: the option ROM image of every PCI device
//     that has one, as a pci_rom_record on the page's record chain;
//   * capture_apple_properties: on Apple firmware, the device-properties
//     blob as a device_properties_record;
//   * identify_os_to_apple_firmware: on 64-bit Apple firmware, for a fixed
//     list of machine models, the OS vendor and version.
// None of them can fail the boot; each reports its own errors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "handoff.h"

// A pci_rom_record: boot_data_record type 3 whose body is this header and
// then the ROM bytes (body_len = rom_len + 0x30).  Naturally aligned: the
// body starts 16 bytes into a pool allocation.
struct pci_rom_body {
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t pad[4];
    uint64_t rom_len;
    uint64_t pci_segment;
    uint64_t pci_bus;
    uint64_t pci_device;
    uint64_t pci_function;
};
static_assert(sizeof(pci_rom_body) == 0x30);
static_assert(offsetof(pci_rom_body, rom_len) == 0x08);
static_assert(offsetof(pci_rom_body, pci_function) == 0x28);

// ROMs larger than this are not captured.
constexpr uint64_t pci_rom_max_size = 0x1000000;

// The size query of the device properties is tried at most this often.
constexpr int apple_properties_attempts = 8;

// True when the system table's FirmwareVendor is exactly "Apple".
bool firmware_vendor_is_apple();

void capture_pci_option_roms(kernel_handoff_page* page);
void capture_apple_properties(kernel_handoff_page* page);
void identify_os_to_apple_firmware();

// The first SMBIOS structure of `type` from the firmware's SMBIOS protocol,
// or null.
const uint8_t* smbios_first_record(uint8_t type);
// The first type-1 structure of an SMBIOS 2.x entry point (both checksums
// checked, the entry point's over its own length byte, which must be 0x1e
// or 0x1f), or null; also null when a type-127 structure comes first, and
// when the structure's formatted area does not end inside the structure
// table.  *table_end receives the end of the table.
const uint8_t* smbios_eps_find_system_information(const uint8_t* eps, const uint8_t** table_end);
// String number *number of an SMBIOS structure, or null: for a null
// record, for string number 0 ("no string") and for a number more than one
// past the last string (one past it gives the empty text at the set's end).
// With an end, every string up to the one asked for must have its NUL
// before end (else null); a null end bounds nothing.
const char* smbios_record_string(const uint8_t* record, const uint8_t* number, const uint8_t* end);
