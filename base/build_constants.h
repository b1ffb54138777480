// Constants of the build that the image code reads: the compressed
// payload (one zstd frame with the decompressed length appended) and the
// sizes the packer measured.  In the image the link provides them as hidden
// symbols in read-only data, so they are reached relative to the
// instruction pointer with no run-time relocation.  In the host test build
// they are plain variables that tests set (tests/sim/build_constants_sim.cpp).
//
// Use compressed_payload as a pointer expression (not &compressed_payload):
// it is an array in the image and a pointer in the host build.
#pragma once

#include <stdint.h>

#if defined(BOOT_HOST_BUILD)
#define BOOT_BUILD_CONST
extern "C" const uint8_t* compressed_payload;
#else
#define BOOT_BUILD_CONST const
extern "C" const uint8_t compressed_payload[];
#endif

extern "C" {
// Bytes of compressed_payload: the zstd frame plus its trailing u32.
extern BOOT_BUILD_CONST uint32_t payload_compressed_length;
// Bytes the frame decompresses to: the ELF file and the relocation lists.
extern BOOT_BUILD_CONST uint32_t payload_decompressed_length;
// Bytes the kernel occupies from its load address once running.
extern BOOT_BUILD_CONST uint64_t kernel_mem_extent;
// Highest offset from the load address a relocated field may start at.
extern BOOT_BUILD_CONST uint64_t kernel_reloc_limit;
// Bytes the image claims from its aligned run address, as this image was
// built (the loader header's footprint_size, which a loader may have
// changed).  The entries place the running copy by this value.
extern BOOT_BUILD_CONST uint32_t image_footprint_size;
}
