// Small wrappers around firmware services for the rest of the EFI stub:
// configuration-table lookup, page allocation below a limit and page
// freeing, random bytes, variable reads, a key wait with a timeout, memory
// attribute changes that make a range executable, and the shutdown of PCI
// bus mastering before boot services end.
//
// Each works on 64-bit and on 32-bit firmware (efi_base/fw_call.h) and
// returns the firmware's status, widened to 64 bits, unless said otherwise.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "efi_protocols.h"

// Set by the stub's main sequence: the memory attribute protocol's
// interface and the DXE services table (addresses in the firmware's
// layout; 0 when absent).  They steer make_range_executable.
extern uint64_t stub_memattr_protocol;
extern uint64_t stub_dxe_services;

// Pages of 4 KiB that hold `size` bytes: ceil(size / 4096), without
// overflow.
constexpr uint64_t page_count(uint64_t size) { return (size >> 12) + ((size & 0xfff) != 0); }

// True when the NUL-terminated UTF-16 `text` equals the ASCII `ascii`
// exactly (same length, each unit the same character); false for a null
// text.  Reads no further than the first difference or the NUL.
inline bool char16_equals_ascii(const CHAR16* text, const char* ascii) {
    if (!text) return false;
    for (;; ++text, ++ascii) {
        if (*text != static_cast<CHAR16>(static_cast<unsigned char>(*ascii))) return false;
        if (*ascii == 0) return true;
    }
}

// The table of the first configuration-table entry whose GUID is `guid`,
// or null.  No firmware call.
void* find_config_table(EFI_GUID guid);

// AllocatePages (AllocateMaxAddress, EfiLoaderData) of ceil(size / 4096)
// pages ending at or below `limit` (and below 4 GiB on 32-bit firmware).
// *address is written only on success.  A limit below 0xfff (no whole page
// fits below it) is refused with EFI_OUT_OF_RESOURCES without a call.
EFI_STATUS alloc_pages_below(uint64_t size, uint64_t* address, uint64_t limit);

// FreePages of the pages that hold [address, address + size); size 0 does
// nothing.  The status is ignored.
void free_pages_range(uint64_t size, uint64_t address);

// `count` random bytes from the firmware's RNG protocol (default
// algorithm) into `buffer`.
EFI_STATUS fw_random_bytes(uint64_t count, void* buffer);

// RuntimeServices GetVariable.  *size is in/out and must be below 4 GiB.
EFI_STATUS fw_get_variable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes, uint64_t* size,
                           void* data);

// Waits for a key press for at most `microseconds`: the key's
// ReadKeyStroke status with *key filled, EFI_TIMEOUT when the time ran out
// first, EFI_UNSUPPORTED without a console input, or the status of a
// failed event call.  The timer event is closed on every road.
EFI_STATUS wait_key_timeout(uint64_t microseconds, EFI_INPUT_KEY* key);

// Makes [start, start + size), widened to whole pages, read-only and
// executable (memory attribute protocol) or strips its RO/XP protections
// (DXE services' GCD map).  See fw_services.cpp for the statuses.
EFI_STATUS make_range_executable(uint64_t start, uint64_t size);

// Remaps a loaded image region: the first code_size bytes read-only and
// executable, the rest non-executable.  Warnings only, no status.
void protect_image_regions(uint64_t image_base, uint32_t region_size, uint64_t code_size);

// Stops DMA by PCI devices before boot services end: disconnects every
// device off bus 0 except display controllers, then clears bus-master
// enable on every PCI-to-PCI bridge.  Reports its errors and never fails.
void quiesce_pci_dma();
