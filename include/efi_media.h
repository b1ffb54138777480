// UEFI file and media protocols that the EFI stub uses to load files: the
// simple file system and its file protocol, LoadFile2, and the text to
// device path conversion, in the 64-bit firmware's layout under their UEFI
// names and in the 32-bit firmware's layout with the suffix _32.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_32 {
    UINT64 Revision;
    UINT32 OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_32, OpenVolume) == 0x08);

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName,
                             UINT64 OpenMode, UINT64 Attributes);
    EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
    VOID* Delete;
    EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
    VOID* Write;
    VOID* GetPosition;
    VOID* SetPosition;
    EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN* BufferSize,
                                VOID* Buffer);
    VOID* SetInfo;
    VOID* Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x40);

struct EFI_FILE_PROTOCOL_32 {
    UINT64 Revision;
    UINT32 Open;
    UINT32 Close;
    UINT32 Delete;
    UINT32 Read;
    UINT32 Write;
    UINT32 GetPosition;
    UINT32 SetPosition;
    UINT32 GetInfo;
    UINT32 SetInfo;
    UINT32 Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL_32, Read) == 0x14);
static_assert(offsetof(EFI_FILE_PROTOCOL_32, GetInfo) == 0x24);

// EFI_FILE_INFO: the same in both layouts (UINT64 members, EFI_TIME).
constexpr uint32_t efi_file_info_file_size = 0x08;
constexpr uint32_t efi_file_info_attribute = 0x48;
constexpr uint32_t efi_file_info_file_name = 0x50;

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                 BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
};
struct EFI_LOAD_FILE2_PROTOCOL_32 {
    UINT32 LoadFile;
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDeviceNode)(const CHAR16* TextDeviceNode);
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16* TextDevicePath);
};
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 0x08);
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_32 {
    UINT32 ConvertTextToDeviceNode;
    UINT32 ConvertTextToDevicePath;
};
