// UEFI and PI definitions beyond include/efi.h that the stub's firmware
// service wrappers use: the RNG protocol, the memory attribute protocol,
// the DXE services table with its GCD memory-space descriptor, and the PCI
// I/O protocol.  As in efi.h, each exists in the 64-bit firmware's layout
// under its UEFI name and in the 32-bit firmware's layout with
// the suffix _32 (pointers, UINTN and function members are UINT32; UINT64
// members keep 8-byte alignment).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// ---------------------------------------------------------------------------
// GUIDs.
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// The memory-acceptance protocol: its first member takes only the
// interface pointer and accepts the memory the firmware has left
// unaccepted.
constexpr EFI_GUID memory_acceptance_protocol_guid = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

// Stored little-endian, the lowest byte 0x44 ('D') comes first in memory, so the number reads as
// the text in order.
constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"

// ---------------------------------------------------------------------------
// RNG protocol.  A null algorithm asks for the firmware's default.
typedef EFI_GUID EFI_RNG_ALGORITHM;
struct EFI_RNG_PROTOCOL {
    EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                                EFI_RNG_ALGORITHM* RNGAlgorithmList);
    // The length goes by value here, while GetInfo takes a pointer to its size and updates it. The
    // caller supplies RNGValue with room for RNGValueLength bytes.
    EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                               UINT8* RNGValue);
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 0x08);

struct EFI_RNG_PROTOCOL_32 {
    UINT32 GetInfo;
    UINT32 GetRNG;
};
static_assert(offsetof(EFI_RNG_PROTOCOL_32, GetRNG) == 0x04);

// ---------------------------------------------------------------------------
// Memory attribute protocol.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64* Attributes);
    // Set adds the given attribute bits to the range and Clear removes them; neither replaces the
    // whole set. Making a range read-only and executable therefore takes two calls, one setting
    // EFI_MEMORY_RO and one clearing EFI_MEMORY_XP.
    EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64 Attributes);
    EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
};
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 0x10);

// Only the function addresses shrink to 32 bits. BaseAddress, Length and Attributes remain 64-bit
// arguments, so a call into 32-bit firmware must pass each one as two 32-bit halves.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL_32 {
    UINT32 GetMemoryAttributes;
    UINT32 SetMemoryAttributes;
    UINT32 ClearMemoryAttributes;
};
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL_32, ClearMemoryAttributes) == 0x08);

// ---------------------------------------------------------------------------
// DXE services table (platform initialisation) and the GCD memory space.
typedef enum {
    // Values follow from the order, from 0 here to 6 for EfiGcdMemoryTypeUnaccepted, and must
    // match the numbers the firmware writes into descriptors.
    EfiGcdMemoryTypeNonExistent,
    EfiGcdMemoryTypeReserved,
    EfiGcdMemoryTypeSystemMemory,
    EfiGcdMemoryTypeMemoryMappedIo,
    EfiGcdMemoryTypePersistent,
    EfiGcdMemoryTypeMoreReliable,
    EfiGcdMemoryTypeUnaccepted,
    EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;
static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4);

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    UINT64 Capabilities;
    UINT64 Attributes;
    // Four bytes of padding follow this 4-byte member, so ImageHandle starts at 0x28 and the two
    // handles end the record at 0x38.
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 0x18);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 0x20);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 0x38);

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32 {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    UINT64 Capabilities;
    UINT64 Attributes;
    UINT32 GcdMemoryType;
    UINT32 ImageHandle;
    UINT32 DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32, GcdMemoryType) == 0x20);
// The members end at 0x2c, but the 8-byte alignment of the UINT64 members rounds the size up to
// 0x30. A buffer of only 0x2c bytes would be shorter than the record.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32) == 0x30);

struct EFI_DXE_SERVICES {
    // The header has the same 24 bytes in both layouts, and its signature can be compared with
    // DXE_SERVICES_SIGNATURE before the functions are used.
    EFI_TABLE_HEADER Hdr;
    VOID* AddMemorySpace;
    VOID* AllocateMemorySpace;
    VOID* FreeMemorySpace;
    VOID* RemoveMemorySpace;
    // Returns the descriptor of the region that contains BaseAddress, which may begin below it. To
    // walk a range, continue at the descriptor's own BaseAddress + Length: a region at 0x100000 of
    // length 0x300000 leads to 0x400000. Like the other typed function here, it takes no interface
    // pointer.
    EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
    EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Attributes);
    VOID* GetMemorySpaceMap;
    VOID* AddIoSpace;
    VOID* AllocateIoSpace;
    VOID* FreeIoSpace;
    VOID* RemoveIoSpace;
    VOID* GetIoSpaceDescriptor;
    VOID* GetIoSpaceMap;
    VOID* Dispatch;
    VOID* Schedule;
    VOID* Trust;
    VOID* ProcessFirmwareVolume;
    VOID* SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);
// 0x18 bytes of header plus 18 pointers of 8 bytes give 0xa8. The untyped VOID* members hold their
// slots, so dropping one would shift every later function.
static_assert(sizeof(EFI_DXE_SERVICES) == 0xa8);

struct EFI_DXE_SERVICES_32 {
    EFI_TABLE_HEADER Hdr;
    UINT32 AddMemorySpace;
    UINT32 AllocateMemorySpace;
    UINT32 FreeMemorySpace;
    UINT32 RemoveMemorySpace;
    UINT32 GetMemorySpaceDescriptor;
    UINT32 SetMemorySpaceAttributes;
    UINT32 GetMemorySpaceMap;
    UINT32 AddIoSpace;
    UINT32 AllocateIoSpace;
    UINT32 FreeIoSpace;
    UINT32 RemoveIoSpace;
    UINT32 GetIoSpaceDescriptor;
    UINT32 GetIoSpaceMap;
    UINT32 Dispatch;
    UINT32 Schedule;
    UINT32 Trust;
    UINT32 ProcessFirmwareVolume;
    UINT32 SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES_32, GetMemorySpaceDescriptor) == 0x28);
static_assert(offsetof(EFI_DXE_SERVICES_32, SetMemorySpaceAttributes) == 0x2c);
// The same 18 slots at 4 bytes each after the 0x18-byte header: 0x18 + 0x48 = 0x60.
static_assert(sizeof(EFI_DXE_SERVICES_32) == 0x60);

// ---------------------------------------------------------------------------
// PCI I/O protocol.
typedef enum {
    // The values run in groups of four, so the low two bits give the access size as a power of
    // two. EfiPciIoWidthUint16 is 1, hence 2 bytes; EfiPciIoWidthFifoUint32 is 6, and 6 & 3 = 2,
    // hence 4 bytes.
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
    EfiPciIoWidthFifoUint8,
    EfiPciIoWidthFifoUint16,
    EfiPciIoWidthFifoUint32,
    EfiPciIoWidthFifoUint64,
    EfiPciIoWidthFillUint8,
    EfiPciIoWidthFillUint16,
    EfiPciIoWidthFillUint32,
    EfiPciIoWidthFillUint64,
    EfiPciIoWidthMaximum
} EFI_PCI_IO_PROTOCOL_WIDTH;
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// Declared ahead because the function type below names it before the structure is complete.
struct EFI_PCI_IO_PROTOCOL;
// Offset is in bytes, but Count is in units of Width: EfiPciIoWidthUint32 with Count 4 transfers
// 16 bytes, and Buffer must hold them all.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID* Buffer);
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
// The same two-pointer shape as the configuration pair, left untyped; it keeps the memory and I/O
// slots in place so that Pci lands at 0x30.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    VOID* Read;
    VOID* Write;
};

struct EFI_PCI_IO_PROTOCOL {
    VOID* PollMem;
    VOID* PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    VOID* CopyMem;
    VOID* Map;
    VOID* Unmap;
    VOID* AllocateBuffer;
    VOID* FreeBuffer;
    VOID* Flush;
    // The four results are UINTN, so 32-bit firmware writes only 4 bytes to each. A caller that
    // hands it 64-bit variables must zero them first, or the upper halves keep old contents.
    EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                    UINTN* DeviceNumber, UINTN* FunctionNumber);
    VOID* Attributes;
    VOID* GetBarAttributes;
    VOID* SetBarAttributes;
    UINT64 RomSize;
    VOID* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 0x30);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 0x38);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x98);

// With plain addresses there is no function type to tell apart, so this one pair serves Mem, Io
// and Pci alike.
struct EFI_PCI_IO_PROTOCOL_ACCESS_32 {
    UINT32 Read;
    UINT32 Write;
};
struct EFI_PCI_IO_PROTOCOL_32 {
    UINT32 PollMem;
    UINT32 PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS_32 Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS_32 Io;
    EFI_PCI_IO_PROTOCOL_ACCESS_32 Pci;
    UINT32 CopyMem;
    UINT32 Map;
    UINT32 Unmap;
    UINT32 AllocateBuffer;
    UINT32 FreeBuffer;
    UINT32 Flush;
    UINT32 GetLocation;
    UINT32 Attributes;
    UINT32 GetBarAttributes;
    UINT32 SetBarAttributes;
    // The 18 UINT32 slots before it end at 0x48, a multiple of 8, so this 64-bit member needs no
    // padding in front.
    UINT64 RomSize;
    UINT32 RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, Pci.Read) == 0x18);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, Pci.Write) == 0x1c);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, GetLocation) == 0x38);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, RomSize) == 0x48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, RomImage) == 0x50);

// PCI configuration-space offsets and values used by the stub.
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
// A 16-bit read here takes the subclass from 0x0a as the low byte and the base class from 0x0b as
// the high byte, leaving out the programming interface at 0x09. Base class 0x03 with subclass 0x00
// gives 0x0300.
constexpr UINT32 PCI_CLASS_WORD_OFFSET = 0x0a;
// Bit 2 of the 16-bit command register. Change it by reading, modifying and writing back 16 bits;
// a 32-bit write would also reach the status register at 0x06, where writing 1 clears some bits.
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
// Base class 0x06 and subclass 0x04, to be compared with the same 16-bit word as the VGA value.
constexpr UINT16 PCI_CLASS_BRIDGE_P2P = 0x0604;
