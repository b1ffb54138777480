// The image side of the unpack benchmark: compiled with the image's flags
// together with the image builds of the unpack routine, the boot heap and
// the memory routines, then linked with the image's zstd into one object
// whose only global symbols are the bench_image_* entry points below.  It
// stands in for the link's build constants with variables the benchmark sets.
#include <stddef.h>
#include <stdint.h>

#include "extract/unpack.h"
#include "libc.h"

constexpr uint64_t bench_payload_room = 96ull << 20;

extern "C" {
uint8_t compressed_payload[bench_payload_room];
uint32_t payload_compressed_length;
uint32_t payload_decompressed_length;
uint64_t kernel_mem_extent;
uint64_t kernel_reloc_limit;

[[gnu::visibility("default")]] int bench_image_set_payload(const void* payload, uint32_t compressed,
                                                          uint32_t decompressed, uint64_t reloc_limit) {
    if (compressed > bench_payload_room) return -1;
    memcpy(compressed_payload, payload, compressed);
    payload_compressed_length = compressed;
    payload_decompressed_length = decompressed;
    kernel_mem_extent = decompressed;
    kernel_reloc_limit = reloc_limit;
    return 0;
}

[[gnu::visibility("default")]] int64_t bench_image_kernel_unpack(uint64_t output, uint64_t virt,
                                                                 unpack_error_fn error) {
    return kernel_unpack(output, virt, error);
}
}

// Decompression alone with the image's zstd, for the breakdown.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
alignas(64) static uint8_t bench_dctx_area[1 << 18];
extern "C" [[gnu::visibility("default")]] size_t bench_image_decompress_only(void* out, size_t cap) {
    ZSTD_DCtx* d = ZSTD_initStaticDCtx(bench_dctx_area, sizeof(bench_dctx_area));
    size_t frame = ZSTD_findFrameCompressedSize(compressed_payload, payload_compressed_length);
    return ZSTD_decompressDCtx(d, out, cap, compressed_payload, frame);
}
