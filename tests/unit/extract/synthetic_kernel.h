// A small synthetic kernel for the unpack tests: an ELF64 image built in
// memory (header, program headers, two loadable segments with known bytes
// and absolute fields, a note header), the two relocation lists, and the
// payload compressed with the system libzstd (content checksum on, no
// content size), as the build would lay them out.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/boot_heap.h"
#include "base/build_constants.h"

namespace synth {

constexpr uint64_t link_phys = 0x1000000;
constexpr uint64_t link_virt = 0xffffffff81000000ull;

struct segment {
    uint32_t type = 1;       // PT_LOAD
    uint64_t offset = 0;     // in the file
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t align = 0x200000;
};

struct kernel {
    std::vector<uint8_t> elf;
    std::vector<uint8_t> content;  // ELF + lists
    std::vector<uint8_t> payload;  // frame + u32 length
    std::vector<uint64_t> sites64, sites32;
    uint64_t entry_offset = 0;
    uint64_t reloc_limit = 0;
    std::vector<segment> segs;

    template <typename T>
    void put(std::vector<uint8_t>& v, uint64_t off, T value) {
        if (off + sizeof(T) > v.size()) v.resize(off + sizeof(T));
        std::memcpy(v.data() + off, &value, sizeof(T));
    }

    // The default kernel: segment 0 (file 0x1000, 0x3000 bytes) to offset 0,
    // segment 1 (file 0x5000, 0x2000 bytes) to offset 0x4000, a PT_NOTE
    // header, fields of both widths in both segments.
    kernel() {
        segs = {{1, 0x1000, link_phys, 0x3000, 0x200000},
                {4, 0x800, 0, 0x40, 4},
                {1, 0x5000, link_phys + 0x4000, 0x2000, 0x200000}};
        entry_offset = 0x40;
        sites64 = {0x10, 0x118, 0x2ff0, 0x4000, 0x5ff0};
        sites32 = {0x20, 0x124, 0x2ffc, 0x4010, 0x5ffc};
        build_elf();
        reloc_limit = 0x5ffc;
    }

    void build_elf() {
        elf.assign(0x7000, 0);
        for (size_t i = 0; i < elf.size(); ++i) elf[i] = static_cast<uint8_t>(i * 7 + 3);
        std::memset(elf.data(), 0, 0x800);
        const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(elf.data(), ident, 16);
        put<uint16_t>(elf, 16, 2);     // EXEC
        put<uint16_t>(elf, 18, 0x3e);  // x86-64
        put<uint32_t>(elf, 20, 1);
        put<uint64_t>(elf, 24, link_phys + entry_offset);
        put<uint64_t>(elf, 32, 64);
        put<uint16_t>(elf, 52, 64);
        put<uint16_t>(elf, 54, 56);
        put<uint16_t>(elf, 56, static_cast<uint16_t>(segs.size()));
        for (size_t i = 0; i < segs.size(); ++i) {
            const uint64_t ph = 64 + 56 * i;
            put<uint32_t>(elf, ph, segs[i].type);
            put<uint64_t>(elf, ph + 8, segs[i].offset);
            put<uint64_t>(elf, ph + 16, segs[i].paddr + 0xffffffff80000000ull);
            put<uint64_t>(elf, ph + 24, segs[i].paddr);
            put<uint64_t>(elf, ph + 32, segs[i].filesz);
            put<uint64_t>(elf, ph + 40, segs[i].filesz);
            put<uint64_t>(elf, ph + 48, segs[i].align);
        }
        // Absolute addresses in the fields, at their file positions.
        for (uint64_t s : sites64) put<uint64_t>(elf, file_offset(s), link_virt + s);
        for (uint64_t s : sites32) put<uint32_t>(elf, file_offset(s), static_cast<uint32_t>(link_virt + s));
    }

    // File offset of a placed-image offset (inside a PT_LOAD segment).
    uint64_t file_offset(uint64_t placed) const {
        for (const segment& s : segs)
            if (s.type == 1 && placed >= s.paddr - link_phys && placed < s.paddr - link_phys + s.filesz)
                return s.offset + (placed - (s.paddr - link_phys));
        throw std::logic_error("site outside the segments");
    }

    static uint32_t entry_of(uint64_t placed) {
        return static_cast<uint32_t>(link_virt + placed);  // low 32 bits of the VA
    }

    // ELF, u32 0, 64-bit list, u32 0, 32-bit list.
    void build_content() {
        content = elf;
        auto push = [&](uint32_t v) { put<uint32_t>(content, content.size(), v); };
        push(0);
        for (uint64_t s : sites64) push(entry_of(s));
        push(0);
        for (uint64_t s : sites32) push(entry_of(s));
    }

    void compress() {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
        ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
        payload.resize(ZSTD_compressBound(content.size()) + 4);
        size_t n = ZSTD_compress2(c, payload.data(), payload.size(), content.data(), content.size());
        ZSTD_freeCCtx(c);
        if (ZSTD_isError(n)) throw std::runtime_error("compression failed");
        payload.resize(n);
        put<uint32_t>(payload, n, static_cast<uint32_t>(content.size()));
    }

    kernel& build() {
        build_elf();
        build_content();
        compress();
        return *this;
    }

    // Points the build constants at this payload.
    void install() const {
        compressed_payload = payload.data();
        payload_compressed_length = static_cast<uint32_t>(payload.size());
        payload_decompressed_length = static_cast<uint32_t>(content.size());
        kernel_mem_extent = 0x6000;
        kernel_reloc_limit = reloc_limit;
    }
};

inline void reset_heap() {
    bump_heap_start = bump_heap_end = bump_heap_next = 0;
    bump_heap_live_blocks = 0;
}

}  // namespace synth
