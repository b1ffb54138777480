// The initial RAM disk under UEFI.
//
// Two sources, in this order:
//   1. a boot loader's LoadFile2 instance on the vendor media device path
//      initrd_media_path: the loader delivers the data into pages the stub
//      allocates (a loader that claims more bytes than that room held
//      fails the load);
//   2. without such an instance, on the PE road only: every file named by an
//      "initrd=" item of the load options, read from a file system (a text
//      device path naming one, or the volume the image came from) and
//      concatenated in one run of pages.
// The result is measured (event row 0) and described for the kernel by an
// initrd_location_table configuration table; both it and the pages stay
// allocated.  "noinitrd" skips all of it.
#pragma once

#include <stdint.h>

#include "efi.h"

// 5568e427-68fc-4f3d-ac74-ca555231cc68: the vendor GUID of the media path
// and the GUID of the configuration table.
constexpr EFI_GUID initrd_media_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

struct initrd_location_table {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_location_table) == 16);

// Files are read in pieces of this many bytes (whole with "efi=nochunk").
constexpr uint64_t initrd_read_piece = 0x100000;

// Loads the initial RAM disk.  loaded_image is the EFI_LOADED_IMAGE_PROTOCOL
// interface in the firmware's layout, or null on the handover roads (no
// option road then).  The loader's data may lie anywhere below hard_limit;
// files go below soft_limit when they fit there.  EFI_SUCCESS with or
// without a disk (*location is set only with one, when location is not
// null), or the status of the failure after "ERROR: Failed to load initrd".
EFI_STATUS acquire_initrd(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                          initrd_location_table** location);

// Loads and concatenates every file that the option `name` (UTF-16, its
// length in bytes name_bytes) names in the load options.  EFI_SUCCESS
// with *base/*size set (size > 0); EFI_NOT_READY when nothing was loaded
// (base and size 0); EFI_INVALID_PARAMETER for a null out pointer;
// otherwise the failed step's status, with nothing stored and every page
// freed.  *no_file_system (when not null) tells whether the failure was
// that the image's own device has no file system.
EFI_STATUS load_option_files(void* loaded_image, const CHAR16* name, uint32_t name_bytes, uint64_t soft_limit,
                             uint64_t hard_limit, uint64_t* base, uint64_t* size, bool* no_file_system = nullptr);

// The EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL interface once found (0 before).
extern uint64_t devpath_text_protocol;
