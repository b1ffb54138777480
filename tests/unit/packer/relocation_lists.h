// Reads the relocation lists back out of a payload's decompressed content,
// for the packer's tests.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <span>
#include <string>

#include "packer.h"

namespace fixture {

// Decodes the lists at the end of `content` (read backwards, as the unpacker
// does) into field offsets; false if they are malformed.
inline bool decode_relocation_lists(std::span<const uint8_t> content, uint64_t elf_size,
                                    packer::relocation_sites& out) {
    out = {};
    if (content.size() < elf_size + 8 || (content.size() - elf_size) % 4 != 0) return false;
    size_t pos = content.size();
    auto read_list = [&](std::vector<uint64_t>& list) {
        while (pos >= elf_size + 4) {
            pos -= 4;
            const uint8_t* p = content.data() + pos;
            const int32_t e = (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                                        (uint32_t)p[3] << 24);
            if (e == 0) return true;
            list.push_back((uint64_t)((int64_t)e + packer::reloc_entry_bias));
        }
        return false;
    };
    if (!read_list(out.sites32) || !read_list(out.sites64)) return false;
    std::reverse(out.sites32.begin(), out.sites32.end());
    std::reverse(out.sites64.begin(), out.sites64.end());
    return pos == elf_size;
}

// Checks the ELF file at the start of `content` (elf_size bytes) against
// the unpacker's in-place moves: program headers right after the file
// header, and each PT_LOAD segment, in header order, at the lowest offset
// that is past the headers and the previous segment's bytes and not below
// its destination (p_paddr - 16 MiB), inside the file with its destination;
// no PT_LOAD segment without file bytes, which would only add zeros up to
// its destination.  Returns what is wrong, or "" when nothing is.
inline std::string carried_layout_problem(std::span<const uint8_t> content, uint64_t elf_size) {
    char buf[200];
    Elf64_Ehdr eh;
    if (elf_size < sizeof eh || content.size() < elf_size) return "no room for the file header";
    memcpy(&eh, content.data(), sizeof eh);
    if (eh.e_phoff != sizeof eh || eh.e_phentsize != sizeof(Elf64_Phdr)) return "program headers not after the header";
    uint64_t cursor = sizeof eh + uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr);
    if (cursor > elf_size) return "program headers past the file";
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, content.data() + sizeof eh + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_LOAD) continue;
        if (!ph.p_filesz) {
            snprintf(buf, sizeof buf, "PT_LOAD %u carried without file bytes", i);
            return buf;
        }
        const uint64_t dst = ph.p_paddr - packer::kernel_link_phys;
        const uint64_t lowest = std::max(dst, cursor);
        if (ph.p_offset != lowest || dst > elf_size || ph.p_filesz > elf_size - ph.p_offset) {
            snprintf(buf, sizeof buf, "PT_LOAD %u at 0x%" PRIx64 " (destination 0x%" PRIx64 ", 0x%" PRIx64
                     " bytes), not at 0x%" PRIx64 " inside the 0x%" PRIx64 "-byte file",
                     i, (uint64_t)ph.p_offset, dst, (uint64_t)ph.p_filesz, lowest, elf_size);
            return buf;
        }
        cursor = ph.p_offset + ph.p_filesz;
    }
    return "";
}

}  // namespace fixture
