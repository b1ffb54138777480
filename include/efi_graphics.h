// UEFI graphics definitions: the Graphics Output Protocol with its mode
// record and mode information, the EDID Active and EDID Discovered
// protocols, and the console-out device tag.  As in efi.h, each exists in
// the 64-bit firmware's layout under its UEFI name and in the 32-bit
// firmware's layout with the suffix _32.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID is in efi.h.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
constexpr EFI_GUID EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};

typedef enum {
    // The order gives the values, 0 for this entry up to 4 for PixelFormatMax, and firmware
    // reports the format as that bare number. Inserting or moving an entry would misread every
    // mode.
    PixelRedGreenBlueReserved8BitPerColor,
    PixelBlueGreenRedReserved8BitPerColor,
    PixelBitMask,
    PixelBltOnly,
    PixelFormatMax
} EFI_GRAPHICS_PIXEL_FORMAT;
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);

// These masks carry meaning only when PixelFormat is PixelBitMask; the two 8-bit-per-color formats
// already fix where each color sits.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

// The same in both layouts.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The stride in pixels, which may exceed HorizontalResolution when rows are padded. With 1366
    // visible pixels, a stride of 1376 and 4 bytes per pixel, row 1 starts at byte 5504, not 5464.
    UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
// Three UINT32 (12), the format (4), four masks (16) and the stride (4) make 36. With no pointer
// or UINTN inside, one definition serves both layouts.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32 {
    UINT32 MaxMode;
    UINT32 Mode;
    UINT32 Info;
    UINT32 SizeOfInfo;
    // Stays 64-bit even in this layout. The four UINT32 before it end at 16, already a multiple of
    // 8, so no padding comes in front.
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINT32 FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, SizeOfInfo) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, FrameBufferSize) == 24);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // The firmware allocates the buffer returned through Info, and the caller must release it with
    // FreePool.
    EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
    // A successful call changes the record behind Mode, so resolution, stride and frame buffer
    // values read earlier must be read again.
    EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
    VOID* Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_32 {
    UINT32 QueryMode;
    UINT32 SetMode;
    UINT32 Blt;
    // The 32-bit address of an EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32 record, a data pointer unlike
    // the three function addresses before it.
    UINT32 Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_32, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_32, Mode) == 12);

// EDID Active and EDID Discovered share one layout.
struct EFI_EDID_PROTOCOL {
    UINT32 SizeOfEdid;
    UINT8* Edid;
};
// The 4-byte size is followed by 4 bytes of padding so that the pointer is aligned; the 32-bit
// layout has no such gap, which puts Edid at 4 there.
static_assert(offsetof(EFI_EDID_PROTOCOL, Edid) == 8);

struct EFI_EDID_PROTOCOL_32 {
    UINT32 SizeOfEdid;
    UINT32 Edid;
};
static_assert(offsetof(EFI_EDID_PROTOCOL_32, Edid) == 4);
