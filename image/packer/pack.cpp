// pack_kernel: the steps in their order (the file, the segments, the
// sections, the relocations, the code ranges, the carried file), the
// compression, and the build constants.
#include "internal.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <new>

namespace packer {

using namespace detail;

namespace {

// A zstd failure in one line; a failed allocation says so.
std::string zstd_failure(const char* what, size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return "out of memory for the zstd compressor";
    return format("%s: %s", what, ZSTD_getErrorName(code));
}

// pack_kernel without its guard against a failed allocation; content_bytes
// is the content's size once it is known.
pack_result pack(std::span<const uint8_t> elf, const pack_options& options, uint64_t& content_bytes) {
    pack_result r;
    elf_view v;
    if (!open_kernel(elf, v, r.error)) return r;
    bool code_covered = false;
    if (!check_segments(v, r.error)) return r;
    index_segments(v);
    if (!sections_inside_segments(v, r.error) || !collect(v, r.sites, code_covered, r.error) ||
        !executable_ranges(v, r.constants, r.code_range_starts, r.code_range_ends, r.error))
        return r;
    if (!code_covered)
        r.warning = "no relocation section covers the kernel's code: if it was linked without --emit-relocs or its "
                    "relocation sections were stripped, a randomised boot runs it with stale absolute addresses";
    carried_file layout;
    if (!carried_layout(v, layout, r.error)) return r;

    content_bytes = content_size(layout.size, r.sites);
    // The boot-protocol roads refuse at boot a kernel that needs more than
    // its virtual window holds; refused here before anything is compressed (so
    // the content's length also fits its 32-bit field).
    uint64_t end = 0;
    for (const auto& s : v.loads) end = std::max(end, s.ph.p_paddr + s.ph.p_memsz);
    const uint64_t mem_extent = (end - kernel_link_phys + 0xfff) & ~uint64_t(0xfff);
    const uint64_t needed = (std::max(mem_extent, content_bytes) + segment_alignment - 1) & ~(segment_alignment - 1);
    if (needed > kernel_mapping_room) {
        r.error = format("the kernel needs 0x%" PRIx64 " bytes from its load address (its memory up to 0x%" PRIx64
                         " and its unpacked payload of 0x%" PRIx64 " bytes, the larger rounded up to 2 MiB), more "
                         "than the 0x%" PRIx64 " between 16 MiB and the end of its 1 GiB virtual window",
                         needed, end, content_bytes, kernel_mapping_room);
        return r;
    }
    // The only copy of the carried file: compressed where it lies.
    r.content = carried_content(v, layout, r.sites);

    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) {
        r.error = "out of memory for the zstd compressor";
        return r;
    }
    size_t err = 0;
    auto set = [&](ZSTD_cParameter p, int value) {
        size_t e = ZSTD_CCtx_setParameter(cctx.get(), p, value);
        if (ZSTD_isError(e)) err = e;
    };
    set(ZSTD_c_compressionLevel, options.level);
    set(ZSTD_c_checksumFlag, 1);
    set(ZSTD_c_contentSizeFlag, 0);
    set(ZSTD_c_windowLog, 27);  // at most 27: the decompressor's window limit
    set(ZSTD_c_stableInBuffer, 1);  // it reads the content in place instead of copying it into its window
    if (options.workers > 0) set(ZSTD_c_nbWorkers, options.workers);
    if (err) {
        r.error = format("zstd parameters refused: %s", ZSTD_getErrorName(err));
        return r;
    }
    // The frame grows as zstd writes it: no buffer of the content's bound.
    std::vector<uint8_t> frame;
    ZSTD_inBuffer in{r.content.data(), r.content.size(), 0};
    ZSTD_outBuffer out{nullptr, 0, 0};
    for (size_t left = 1; left != 0;) {
        frame.resize(out.pos + ZSTD_CStreamOutSize());
        out.dst = frame.data();
        out.size = frame.size();
        left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            r.error = zstd_failure("zstd compression failed", left);
            return r;
        }
    }
    frame.resize(out.pos);
    if (frame.size() + 4 > UINT32_MAX) {
        r.error = "the compressed payload does not fit a 32-bit length";
        return r;
    }
    size_t margin = ZSTD_decompressionMargin(frame.data(), frame.size());
    if (ZSTD_isError(margin)) {
        r.error = format("zstd margin query failed: %s", ZSTD_getErrorName(margin));
        return r;
    }

    r.payload = std::move(frame);
    put_u32(r.payload, (uint32_t)r.content.size());

    payload_constants& c = r.constants;
    c.payload_compressed_length = (uint32_t)r.payload.size();
    c.payload_decompressed_length = (uint32_t)r.content.size();
    c.kernel_mem_extent = mem_extent;
    c.kernel_reloc_limit = 0;
    if (!r.sites.sites64.empty()) c.kernel_reloc_limit = r.sites.sites64.back();
    if (!r.sites.sites32.empty())
        c.kernel_reloc_limit = std::max(c.kernel_reloc_limit, r.sites.sites32.back());
    c.kernel_entry_offset = v.eh.e_entry - kernel_link_phys;
    c.decompression_margin = margin;
    c.input_size = v.bytes.size();
    c.elf_size = layout.size;
    c.header_bytes = layout.header_bytes;
    c.segment_bytes = 0;
    for (const auto& s : v.loads) c.segment_bytes += s.ph.p_filesz;
    c.note_bytes = layout.note_bytes;
    c.gap_bytes = c.elf_size - c.header_bytes - c.segment_bytes - c.note_bytes;
    c.elf_bytes_dropped = v.bytes.size() - input_bytes_carried(v, layout);
    c.reloc64_count = r.sites.sites64.size();
    c.reloc32_count = r.sites.sites32.size();
    r.ok = true;
    return r;
}

}  // namespace

pack_result pack_kernel(std::span<const uint8_t> elf, const pack_options& options) {
    uint64_t content_bytes = 0;
    try {
        return pack(elf, options, content_bytes);
    } catch (const std::bad_alloc&) {
        pack_result r;
        r.error = content_bytes ? format("out of memory for its payload: %" PRIu64 " bytes of ELF file and "
                                         "relocation lists to compress", content_bytes)
                                : "out of memory";
        return r;
    }
}

std::string constants_assembly(const payload_constants& c, const std::string& kernel_name) {
    std::string s;
    s += "/* Build constants of the compressed payload made from " + kernel_name +
         " by pack-kernel.  Generated: do not edit. */\n";
    auto def = [&](const char* name, uint64_t value, const char* what) {
        s += format("\n/* %s: %" PRIu64 " */\n", what, value);
        s += format("\t.globl %s\n\t.set %s, 0x%" PRIx64 "\n", name, name, value);
    };
    def("payload_compressed_length_value", c.payload_compressed_length,
        "bytes of the compressed payload: zstd frame and trailing u32 length");
    def("payload_decompressed_length_value", c.payload_decompressed_length,
        "bytes of the decompressed data: ELF file and relocation lists");
    def("kernel_mem_extent_value", c.kernel_mem_extent,
        "bytes of memory the placed kernel spans from its load address (4 KiB aligned)");
    def("kernel_reloc_limit_value", c.kernel_reloc_limit,
        "highest offset of a relocated field from the kernel's load address");
    def("kernel_entry_offset_value", c.kernel_entry_offset,
        "offset of the kernel's entry point from its load address");
    def("payload_decompression_margin_value", c.decompression_margin,
        "bytes the frame must end beyond the decompressed data for in-place decompression");
    def("kernel_text_extent_value", c.kernel_text_extent,
        "bytes of code from the kernel's load address, made read-only and executable (0: none)");
    def("second_exec_offset_value", c.second_exec_offset,
        "offset from the load address of the kernel's second code range");
    def("second_exec_size_value", c.second_exec_size, "bytes of the kernel's second code range (0: none)");
    return s;
}

}  // namespace packer
