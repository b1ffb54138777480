// Apple firmware's side of the stub's Apple steps, added to a fake
// firmware (tests/sim/fake_efi.h) of either width: the firmware vendor
// text, the Apple device-properties protocol, the Apple OS-identification
// protocol, and the SMBIOS data that names the machine (through the SMBIOS
// protocol or an SMBIOS 2.x entry point).  Layouts: include/efi_apple.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_efi.h"

namespace fake_efi {

// Points the system table's FirmwareVendor at a copy of `vendor`.
void set_firmware_vendor(firmware& fw, const std::u16string& vendor);

// The device-properties protocol.  GetAll(This, Buffer, &Size) answers as
// the firmware does: when Buffer is null or Size is below the blob's size,
// Size becomes the blob's size and the status EFI_BUFFER_TOO_SMALL;
// otherwise the blob is copied, Size becomes its size and the status
// EFI_SUCCESS.  Scripted answers come first: each call takes the next one
// (its status, and the size written back; nothing is copied).
struct apple_properties {
    uint64_t interface = 0, handle = 0;
    std::vector<uint8_t> blob;
    std::deque<std::pair<EFI_STATUS, uint32_t>> script;
    std::vector<uint32_t> sizes_in;  // Size as each call received it
    std::vector<bool> null_buffer;   // whether each call had no buffer
};
std::shared_ptr<apple_properties> install_apple_properties(firmware& fw, uint64_t version,
                                                           std::vector<uint8_t> blob);

// The OS-identification protocol: records each call as "vendor:TEXT" or
// "version:TEXT" and answers with the status set for it.
struct apple_set_os {
    uint64_t interface = 0, handle = 0;
    std::vector<std::string> calls;
    EFI_STATUS vendor_status = EFI_SUCCESS;
    EFI_STATUS version_status = EFI_SUCCESS;
};
std::shared_ptr<apple_set_os> install_apple_set_os(firmware& fw, uint64_t version);

// One SMBIOS structure: header (type, length, handle), `formatted` bytes
// after the header, then the strings and the closing double NUL.
std::vector<uint8_t> smbios_structure(uint8_t type, uint16_t handle, const std::vector<uint8_t>& formatted,
                                      const std::vector<std::string>& strings);
// A type-1 structure whose product name is string 2 (manufacturer 1).
std::vector<uint8_t> smbios_system_information(uint16_t handle, const std::string& product);

// The SMBIOS protocol over a copy of a structure table; GetNext walks it.
uint64_t install_smbios_protocol(firmware& fw, const std::vector<uint8_t>& table);
// An SMBIOS 2.x entry point for a copy of the table, installed as the
// SMBIOS_TABLE_GUID configuration table; returns its address.  With a
// declared length below the table's size, the entry point names only that
// many bytes, and the rest of the copy lies right behind them.
uint64_t install_smbios_entry_point(firmware& fw, const std::vector<uint8_t>& table, size_t declared = SIZE_MAX);
// The same for a table of `length` bytes that lies at `table` (below 4 GiB).
uint64_t install_smbios_entry_point(firmware& fw, uint64_t table, size_t length);

}  // namespace fake_efi
