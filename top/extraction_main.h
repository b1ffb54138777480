// The extraction driver: the heart of the road after firmware.  The entry
// code, having moved the image to the end of its decompression buffer and
// built the identity maps, calls extraction_main with the hand-off page and
// the output address; the driver completes and sanitises the page, brings
// up the early console, finds the ACPI root pointer, places the boot heap,
// has the load addresses chosen and checks them, accepts the output memory
// when needed, unpacks the kernel, takes down its own exception handlers
// and returns the physical address of the kernel's entry point, to which
// the entry code jumps with the page in RSI.  It never returns on failure.
#pragma once

#include <stdint.h>

#include "handoff.h"
#include "randomise/kaslr.h"

// The kernel's link-time position in its virtual window.
constexpr uint64_t driver_virtual_start = kernel_link_phys;
// The kernel's virtual window ends here.
constexpr uint64_t kernel_mapping_limit = kernel_virtual_base + kernel_virtual_window;
static_assert(kernel_mapping_limit == 0x40000000);
// Addresses at or above this are beyond what the identity maps reach.
constexpr uint64_t driver_address_limit = ceiling_4level;
constexpr uint64_t driver_alignment_mask = slot_size - 1;

// Bytes the kernel needs from its load address: the larger of the
// decompressed length and the kernel's memory extent, rounded up to 2 MiB.
uint64_t kernel_bytes_needed();

// The driver.  C linkage: the entry code calls it by name with the SysV ABI.
extern "C" uint64_t extraction_main(kernel_handoff_page* page, uint64_t output);
