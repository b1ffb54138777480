// The ELF file that the payload carries, and the content: that file
// followed by the relocation lists.
#include "internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace packer::detail {
namespace {

bool carried_header(const GElf_Phdr& ph) { return ph.p_type != PT_LOAD || ph.p_filesz != 0; }

// The unpacker copies the program headers into its boot heap, in one block
// that must end below the heap's end.
constexpr uint64_t max_carried_headers = (unpacker_heap_bytes - 1) / sizeof(Elf64_Phdr);

}  // namespace

// The ELF file as the payload carries it: what the unpacker reads and
// nothing else, laid out anew whatever the input file's offsets.  The file
// header (with no section header table) and the program headers come
// first; then each PT_LOAD segment's bytes, in program-header order, each
// at the lowest offset that keeps the unpacker's moves in place safe: after
// the headers (which the unpacker copies out before it moves anything) and
// the previous segment, and not below its own destination (p_paddr -
// 16 MiB).  So every move lands at or below its source, and below the
// sources of the segments still to be moved, whatever order the
// destinations come in; a segment that can sit at its destination is not
// moved at all, and one whose destination lies higher (above a large area
// without file bytes, say) is preceded by zeros.  A PT_LOAD segment with no
// file bytes is left out: the unpacker would move nothing for it and
// clears nothing (the kernel clears its own zero-initialised memory), and
// the memory extent counts its memory from the input's headers, so it
// needs no offset in the file, which would otherwise reach up to its
// destination.  Other segments' bytes (notes) point into the loadable
// segment that holds them, or follow the loadable ones.  Section headers,
// symbol and string tables and relocation sections are dropped.
bool carried_layout(const elf_view& v, carried_file& out, std::string& error) {
    const std::vector<GElf_Phdr>& phdrs = v.phdrs;
    const uint64_t file_size = v.bytes.size();
    out.placed = phdrs;
    const uint64_t headers = std::count_if(phdrs.begin(), phdrs.end(), carried_header);
    if (headers > max_carried_headers) {
        error = format("%" PRIu64 " program headers to carry, more than the %" PRIu64 " whose copy fits the "
                       "unpacker's %u KiB heap", headers, max_carried_headers, unpacker_heap_bytes / 1024);
        return false;
    }
    out.header_bytes = sizeof(Elf64_Ehdr) + headers * sizeof(Elf64_Phdr);
    uint64_t cursor = out.header_bytes;
    out.size = cursor;
    for (size_t i = 0; i < out.placed.size(); i++) {
        GElf_Phdr& ph = out.placed[i];
        if (ph.p_type != PT_LOAD || !ph.p_filesz) continue;  // not a segment, or one left out
        ph.p_offset = std::max(ph.p_paddr - kernel_link_phys, cursor);
        // Bounded here, so that no sum below wraps and no absurd file is
        // made: the content's length is a u32.
        if (ph.p_offset > UINT32_MAX || ph.p_filesz > UINT32_MAX - ph.p_offset) {
            error = format("PT_LOAD segment %zu would end at 0x%" PRIx64 " in the payload's ELF file (at or above its "
                           "destination 0x%" PRIx64 ", where it can be moved in place), past what a 32-bit length holds",
                           i, ph.p_offset + ph.p_filesz, ph.p_paddr - kernel_link_phys);
            return false;
        }
        cursor = ph.p_offset + ph.p_filesz;
        out.size = std::max(out.size, cursor);
    }
    // The segments with file bytes, in header order: no more than the
    // headers carried.
    std::vector<size_t> with_bytes;
    for (size_t j = 0; j < phdrs.size(); j++)
        if (phdrs[j].p_type == PT_LOAD && phdrs[j].p_filesz) with_bytes.push_back(j);
    for (size_t i = 0; i < out.placed.size(); i++) {
        GElf_Phdr& ph = out.placed[i];
        if (ph.p_type == PT_LOAD) continue;
        const GElf_Phdr& was = phdrs[i];
        bool inside = false;
        for (size_t j : with_bytes) {
            const GElf_Phdr& l = phdrs[j];
            if (was.p_offset >= l.p_offset &&
                was.p_offset - l.p_offset <= l.p_filesz && l.p_filesz - (was.p_offset - l.p_offset) >= was.p_filesz) {
                ph.p_offset = out.placed[j].p_offset + (was.p_offset - l.p_offset);
                inside = true;
                break;
            }
        }
        if (inside) continue;
        if (!was.p_filesz || was.p_offset > file_size || was.p_filesz > file_size - was.p_offset) {
            ph.p_offset = 0;  // nothing to carry
            ph.p_filesz = 0;
            continue;
        }
        ph.p_offset = (out.size + 7) & ~uint64_t(7);
        out.size = ph.p_offset + ph.p_filesz;
        out.note_bytes += ph.p_filesz;
    }
    return true;
}

uint64_t content_size(uint64_t elf_size, const relocation_sites& sites) { return elf_size + lists_size(sites); }

std::vector<uint8_t> carried_content(const elf_view& v, const carried_file& f, const relocation_sites& sites) {
    const std::vector<char>& elf = v.bytes;
    std::vector<uint8_t> out;
    out.reserve(content_size(f.size, sites));
    out.resize(f.size);
    uint16_t headers = 0;
    for (size_t i = 0; i < f.placed.size(); i++) {
        const GElf_Phdr& ph = f.placed[i];
        if (!carried_header(ph)) continue;
        Elf64_Phdr raw{ph.p_type, ph.p_flags, ph.p_offset, ph.p_vaddr, ph.p_paddr, ph.p_filesz, ph.p_memsz, ph.p_align};
        memcpy(out.data() + sizeof(Elf64_Ehdr) + headers++ * sizeof raw, &raw, sizeof raw);
        if (ph.p_filesz)
            std::copy(elf.begin() + v.phdrs[i].p_offset, elf.begin() + v.phdrs[i].p_offset + ph.p_filesz,
                      out.begin() + ph.p_offset);
    }
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_phnum = headers;  // the real count, also where the input's lies in its section 0
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = SHN_UNDEF;
    memcpy(out.data(), &eh, sizeof eh);
    put_lists(out, sites);
    return out;
}

// Bytes of the input file that the carried file holds, each counted once:
// the file header, the program headers it carries and the bytes of the
// segments and notes it carries (a header-less kernel's first segment may
// hold the headers too).
uint64_t input_bytes_carried(const elf_view& v, const carried_file& f) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges{{0, sizeof(Elf64_Ehdr)}};
    for (size_t i = 0; i < v.phdrs.size(); i++) {
        if (!carried_header(v.phdrs[i])) continue;
        ranges.push_back({v.eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr)});
        if (f.placed[i].p_filesz) ranges.push_back({v.phdrs[i].p_offset, v.phdrs[i].p_filesz});
    }
    // As [start, end): each lies inside the file (libelf read the headers,
    // check_segments checked the segments, carried_layout the notes).
    for (auto& [start, size] : ranges) size += start;
    std::sort(ranges.begin(), ranges.end());
    uint64_t bytes = 0, reached = 0;
    for (const auto& [start, end] : ranges) {
        const uint64_t from = std::max(start, reached);
        if (end > from) bytes += end - from;
        reached = std::max(reached, end);
    }
    return bytes;
}

}  // namespace packer::detail
