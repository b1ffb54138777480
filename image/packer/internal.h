// What the packer's files share.  image/packer.h is the packer's interface;
// this header is for the files under image/packer/ alone.
//
// The files, by what they do:
//   kernel_file.cpp   reading and checking the kernel file: the raw file
//                     header and section-header table, the ELF view and its
//                     segment index, the segments' own checks and the
//                     sections against them, names;
//   relocations.cpp   relocation types, the linked symbol table, the two
//                     lists of fields to relocate and their layout;
//   code_ranges.cpp   the code ranges made read-only and executable, with
//                     what the summary says of them;
//   carried_file.cpp  the ELF file the payload carries, and the content;
//   pack.cpp          pack_kernel itself: the steps in order, compression,
//                     the build constants.
#pragma once

#include "packer.h"

#include <gelf.h>
#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace packer::detail {

// printf into a string, whatever its length.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

// ---- The kernel file (kernel_file.cpp) ----

struct load_segment {
    size_t index;  // program-header index
    GElf_Phdr ph;
};

struct elf_closer {
    void operator()(Elf* e) const { elf_end(e); }
};

// Segments by start address, for lookups that stay cheap whatever their
// number: (start, index into loads).  None of them overlap another.
using segment_order = std::vector<std::pair<uint64_t, size_t>>;

// The kernel file as read: its bytes (the only copy the packer keeps) and
// what libelf and the checks make of them.
struct elf_view {
    std::vector<char> bytes;  // libelf wants a writable buffer
    std::unique_ptr<Elf, elf_closer> elf;
    GElf_Ehdr eh{};
    std::vector<GElf_Phdr> phdrs;  // every program header, in order
    std::vector<load_segment> loads;
    bool section_headers = false;  // false: stripped of them, nothing tells code from data
    size_t shstrndx = 0;           // the section-name table (0: none)
    // The allocated sections with bytes, in address order (in header order
    // where several start at one address).
    std::vector<GElf_Shdr> sections;
    // Built once the segments are known not to overlap (index_segments):
    // those with file bytes by p_vaddr, those with memory by p_vaddr and by
    // p_paddr.
    segment_order file_by_vaddr, mem_by_vaddr, mem_by_paddr;
};

// Reads the file: its header fields, its section-header table, its
// program headers and its allocated sections.
bool open_kernel(std::span<const uint8_t> data, elf_view& v, std::string& error);

// The PT_LOAD segments' own rules: alignment, addresses, sizes, file data,
// no overlap, and the entry point inside one of them.
bool check_segments(const elf_view& v, std::string& error);

// Builds the segment orders of `v`, once check_segments has passed.
void index_segments(elf_view& v);

// Every allocated section that takes memory lies wholly inside one PT_LOAD
// segment's memory, and one with file bytes inside that segment's file
// bytes, at the file offset from which the segment loads its address; but
// a note that lies wholly outside them all (unloaded_note).
bool sections_inside_segments(const elf_view& v, std::string& error);

// Whether allocated section `sh` is a note that the kernel neither writes
// nor runs, linked wholly outside the memory of every PT_LOAD segment (a
// linker places one after .bss, in a PT_NOTE of its own, without a word):
// no loader loads it, and tools read notes from the file.  It starts in no
// segment and ends at or before the next one up.  The segments read for
// the code ranges never reach such a note; nothing the kernel runs may
// refer to it.
bool unloaded_note(const elf_view& v, const GElf_Shdr& sh);

// The segments of `order` on either side of `at`: the nearest that starts
// below it and the nearest that starts above it, if any.
struct segment_neighbours {
    const load_segment* below = nullptr;
    const load_segment* above = nullptr;
};
segment_neighbours segments_beside(const elf_view& v, const segment_order& order, uint64_t at);

// Finds the segment whose file data holds [vaddr, vaddr + size).
const load_segment* segment_of(const elf_view& v, uint64_t vaddr, uint64_t size);

// The name at `offset` in name table `table` (0: none), printable, "?" when
// there is none.  Names are looked up only for a refusal or the summary:
// libelf may scan the whole name table for each lookup.
std::string name_in(const elf_view& v, size_t table, size_t offset);
std::string section_name(const elf_view& v, const GElf_Shdr& sh);

// Whether the bytes of a section that the packer reads lie inside the file.
bool section_in_file(const elf_view& v, const GElf_Shdr& sh, const char* what, std::string& error);

// A code section: allocated (as every section looked at is), executable
// and not written.  A section the kernel writes is data even when it is
// also executable.
inline bool is_code(const GElf_Shdr& sh) { return (sh.sh_flags & SHF_EXECINSTR) && !(sh.sh_flags & SHF_WRITE); }

// ---- Relocations (relocations.cpp) ----

// Collects the absolute fields to relocate, from the relocation sections
// of the loaded sections (a note that no segment loads is not one), and
// refuses a relocation that refers into such a note.  code_covered tells
// whether any relocation section applies to an allocated code section.
bool collect(const elf_view& v, relocation_sites& sites, bool& code_covered, std::string& error);

// Appends the lists as the content ends: u32 0, the 64-bit list, u32 0, the
// 32-bit list.
void put_lists(std::vector<uint8_t>& out, const relocation_sites& sites);

// Bytes that put_lists appends.
uint64_t lists_size(const relocation_sites& sites);

// ---- Code ranges (code_ranges.cpp) ----

// The code ranges: the constants' two ranges, and what the summary says of
// where each starts and ends.
bool executable_ranges(const elf_view& v, payload_constants& c, std::string ranges_starts[2],
                       std::string ranges_why[2], std::string& error);

// ---- The carried file (carried_file.cpp) ----

struct carried_file {
    std::vector<GElf_Phdr> placed;  // every program header, offsets in the carried file for those it carries
    uint64_t size = 0;
    uint64_t header_bytes = 0;      // file header and program headers
    uint64_t note_bytes = 0;        // bytes of other headers that no PT_LOAD segment holds
};

bool carried_layout(const elf_view& v, carried_file& out, std::string& error);

// Bytes of the content: the carried file of `elf_size` bytes and the lists.
uint64_t content_size(uint64_t elf_size, const relocation_sites& sites);

// The content, written once into one buffer: the carried file, then the
// lists.
std::vector<uint8_t> carried_content(const elf_view& v, const carried_file& f, const relocation_sites& sites);

// Bytes of the input file that the carried file holds, each counted once.
uint64_t input_bytes_carried(const elf_view& v, const carried_file& f);

}  // namespace packer::detail
