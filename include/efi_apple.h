// Firmware interfaces that the stub uses to hand Apple firmware's data to
// the kernel and to tell Apple firmware which OS is booting: the Apple
// device-properties protocol, the Apple OS-identification protocol, the
// platform-initialisation SMBIOS protocol and the SMBIOS 2.x entry point.
// As in efi.h, each exists in the 64-bit firmware's layout and, with the
// suffix _32, in the 32-bit firmware's layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// ---------------------------------------------------------------------------
// GUIDs.
constexpr EFI_GUID apple_properties_protocol_guid = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
constexpr EFI_GUID apple_set_os_protocol_guid = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

// ---------------------------------------------------------------------------
// Apple device-properties protocol: a version word, then four functions;
// only the fourth, GetAll, is used.  GetAll(This, Buffer or null, &Size):
// Size in is the buffer's size, out the size of the whole blob;
// EFI_BUFFER_TOO_SMALL when it did not fit.
constexpr UINTN apple_properties_version = 0x10000;

struct apple_properties_protocol {
    UINTN Version;
    VOID* GetDeviceProperty;
    VOID* SetDeviceProperty;
    VOID* RemoveDeviceProperty;
    EFI_STATUS(EFIAPI* GetAll)(apple_properties_protocol* This, VOID* Buffer, UINT32* Size);
};
static_assert(offsetof(apple_properties_protocol, GetAll) == 0x20);

struct apple_properties_protocol_32 {
    UINT32 Version;
    UINT32 GetDeviceProperty;
    UINT32 SetDeviceProperty;
    UINT32 RemoveDeviceProperty;
    UINT32 GetAll;
};
static_assert(offsetof(apple_properties_protocol_32, GetAll) == 0x10);

// ---------------------------------------------------------------------------
// Apple OS-identification protocol: a 64-bit version, then two functions
// that take one NUL-terminated 8-bit text and no interface pointer.
struct apple_set_os_protocol {
    UINT64 Version;
    EFI_STATUS(EFIAPI* SetOsVersion)(const char* Version);
    EFI_STATUS(EFIAPI* SetOsVendor)(const char* Vendor);
};
static_assert(offsetof(apple_set_os_protocol, SetOsVersion) == 0x08);
static_assert(offsetof(apple_set_os_protocol, SetOsVendor) == 0x10);

struct apple_set_os_protocol_32 {
    UINT64 Version;
    UINT32 SetOsVersion;
    UINT32 SetOsVendor;
};
static_assert(offsetof(apple_set_os_protocol_32, SetOsVendor) == 0x0c);

// ---------------------------------------------------------------------------
// SMBIOS protocol (platform initialisation): Add, UpdateString, Remove,
// GetNext, then the version bytes.  GetNext(This, &Handle, &Type or null,
// &Record, &ProducerHandle or null) returns the next record after Handle
// (0xfffe: from the start) of that type.
typedef UINT16 EFI_SMBIOS_HANDLE;
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

struct EFI_SMBIOS_PROTOCOL {
    VOID* Add;
    VOID* UpdateString;
    VOID* Remove;
    EFI_STATUS(EFIAPI* GetNext)(EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, UINT8* Type,
                                VOID** Record, EFI_HANDLE* ProducerHandle);
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);

struct EFI_SMBIOS_PROTOCOL_32 {
    UINT32 Add;
    UINT32 UpdateString;
    UINT32 Remove;
    UINT32 GetNext;
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL_32, GetNext) == 0x0c);

// ---------------------------------------------------------------------------
// SMBIOS 2.x entry point (the SMBIOS_TABLE_GUID configuration table).
struct [[gnu::packed]] smbios_entry_point {
    char anchor[4];            // "_SM_"
    UINT8 checksum;            // bytes [0, length) sum to 0
    UINT8 length;
    UINT8 major, minor;
    UINT16 max_structure_size;
    UINT8 revision;
    UINT8 formatted_area[5];
    char intermediate_anchor[5];  // "_DMI_"
    UINT8 intermediate_checksum;  // the 15 bytes from 0x10 sum to 0
    UINT16 table_length;
    UINT32 table_address;
    UINT16 structure_count;
    UINT8 bcd_revision;
};
static_assert(offsetof(smbios_entry_point, intermediate_anchor) == 0x10);
static_assert(offsetof(smbios_entry_point, table_length) == 0x16);
static_assert(offsetof(smbios_entry_point, table_address) == 0x18);
static_assert(sizeof(smbios_entry_point) == 0x1f);
// The length byte says 0x1f; SMBIOS 2.1 stated 0x1e, and entry points of
// that version may carry either.
constexpr UINT8 smbios_entry_point_min_length = 0x1e;

// Structure types the stub looks for, and the header of each structure.
constexpr UINT8 smbios_type_system_information = 1;
constexpr UINT8 smbios_type_end_of_table = 127;
// Type 1: the string number of the product name.
constexpr UINT8 smbios_system_product_name = 5;
