// Unpacks a packed kernel with the image's own unpacker and compares the
// result with the kernel's memory image, for the packer's tests and the
// unpacker's round trip.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "extract/unpack.h"
#include "packer.h"

namespace fixture {

// The packer bounds the program headers it carries by the unpacker's heap.
static_assert(packer::unpacker_heap_bytes == bump_heap_size);

inline std::string unpack_message;
inline void record_unpack_error(const char* m) { unpack_message = m; }

// Unpacks r's payload at the link position and moved by `delta`, and says
// how the result differs from the memory image of the kernel in `elf`:
// each PT_LOAD segment's file bytes at its place (a segment without file
// bytes has nothing placed: the kernel clears its memory), and, moved, every listed
// field grown by the delta and nothing else in the segments changed ("":
// no difference).
inline std::string unpack_problem(const std::vector<uint8_t>& elf, const packer::pack_result& r,
                                  uint64_t delta = 0x200000) {
    const packer::payload_constants& c = r.constants;
    compressed_payload = r.payload.data();
    payload_compressed_length = c.payload_compressed_length;
    payload_decompressed_length = c.payload_decompressed_length;
    kernel_mem_extent = c.kernel_mem_extent;
    kernel_reloc_limit = c.kernel_reloc_limit;
    auto unpack = [&](uint64_t by, std::vector<uint8_t>& out) {
        bump_heap_start = bump_heap_end = bump_heap_next = 0;
        bump_heap_live_blocks = 0;
        unpack_message.clear();
        out.assign(c.payload_decompressed_length, 0xa5);
        const int64_t entry = kernel_unpack(reinterpret_cast<uintptr_t>(out.data()), 0x1000000 + by, record_unpack_error);
        return entry == int64_t(c.kernel_entry_offset) && unpack_message.empty();
    };
    std::vector<uint8_t> placed, moved;
    if (!unpack(0, placed) || !unpack(delta, moved)) return "unpacking failed: " + unpack_message;
    std::vector<uint8_t> want = placed;
    for (uint64_t at : r.sites.sites64) {
        uint64_t v;
        memcpy(&v, want.data() + at, 8);
        v += delta;
        memcpy(want.data() + at, &v, 8);
    }
    for (uint64_t at : r.sites.sites32) {
        uint32_t v;
        memcpy(&v, want.data() + at, 4);
        v += uint32_t(delta);
        memcpy(want.data() + at, &v, 4);
    }
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    uint32_t phnum = eh.e_phnum;
    if (phnum == PN_XNUM) {  // the real count lies in section 0
        Elf64_Shdr sh0;
        memcpy(&sh0, elf.data() + eh.e_shoff, sizeof sh0);
        phnum = sh0.sh_info;
    }
    for (unsigned i = 0; i < phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_LOAD || !ph.p_filesz) continue;
        const uint64_t dst = ph.p_paddr - 0x1000000;
        if (dst + ph.p_filesz > placed.size()) return "segment " + std::to_string(i) + " outside the unpacked data";
        if (!std::equal(elf.begin() + ph.p_offset, elf.begin() + ph.p_offset + ph.p_filesz, placed.begin() + dst))
            return "segment " + std::to_string(i) + " not in place";
        if (!std::equal(want.begin() + dst, want.begin() + dst + ph.p_filesz, moved.begin() + dst))
            return "segment " + std::to_string(i) + " not relocated by the delta alone";
    }
    return "";
}

}  // namespace fixture
