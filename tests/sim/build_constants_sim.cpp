// Host definitions of the build constants (base/build_constants.h).
// In the image the link provides them; here tests set them to describe the
// payload they built.
#include "../../base/build_constants.h"

extern "C" {
const uint8_t* compressed_payload = nullptr;
uint32_t payload_compressed_length = 0;
uint32_t payload_decompressed_length = 0;
uint64_t kernel_mem_extent = 0;
uint64_t kernel_reloc_limit = 0;
uint32_t image_footprint_size = 0;
}
