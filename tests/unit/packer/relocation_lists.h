// Reads the relocation lists back out of a payload's decompressed content,
// for the packer's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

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

}  // namespace fixture
