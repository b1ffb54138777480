// The payload packer: turns a kernel ELF into the compressed payload that
// the boot image carries, with the relocation lists appended, and computes
// the build constants that the image link needs.
//
// Input: an ELF64 x86-64 executable linked at virtual 0xffffffff81000000
// for physical 0x1000000, PT_LOAD segments aligned to 2 MiB, e_entry a
// physical address, relocations kept with --emit-relocs.
//
// Output (`compressed_payload`): one zstd frame (content checksum, no
// content-size field) whose content is the ELF file as the unpacker reads
// it (file header, program headers and segment bytes, laid out anew for
// the unpacker's in-place moves whatever the input file's own offsets; no
// section headers, symbols or relocation sections, no header of a PT_LOAD
// segment without file bytes), u32 0, the 64-bit
// relocation list, u32 0, the 32-bit relocation list; then the u32
// little-endian length of that content.  Each list entry is the low 32 bits
// of the field's link-time virtual address as a signed value; entry +
// 0x7f000000 is the field's offset from the start of the placed kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace packer {

inline constexpr uint64_t kernel_link_phys = 0x1000000;            // 16 MiB
inline constexpr uint64_t kernel_virt_minus_phys = 0xffffffff80000000ull;
inline constexpr int64_t reloc_entry_bias = 0x7f000000;           // entry + bias = offset
inline constexpr uint64_t segment_alignment = 0x200000;            // 2 MiB
// The kernel runs in a 1 GiB virtual window: from its load address at
// 16 MiB it may need no more than this, unpacked payload and memory alike.
inline constexpr uint64_t kernel_mapping_room = 0x40000000 - kernel_link_phys;
// The unpacker's boot heap, which takes its copy of the program headers.
inline constexpr uint32_t unpacker_heap_bytes = 0x30000;           // 192 KiB

// Field offsets (from the start of the placed kernel, i.e. p_paddr -
// 0x1000000) of every absolute field that must move with the kernel.
struct relocation_sites {
    std::vector<uint64_t> sites64;  // R_X86_64_64
    std::vector<uint64_t> sites32;  // R_X86_64_32S
};

// The build constants of one payload.
struct payload_constants {
    uint32_t payload_compressed_length = 0;    // frame + trailing u32
    uint32_t payload_decompressed_length = 0;  // ELF + lists
    uint64_t kernel_mem_extent = 0;            // highest p_paddr + p_memsz - 16 MiB, 4 KiB aligned
    uint64_t kernel_reloc_limit = 0;           // highest relocated field offset (0 if none)
    uint64_t kernel_entry_offset = 0;          // e_entry - 16 MiB
    uint64_t decompression_margin = 0;         // zstd in-place decompression margin of the frame
    // The kernel's code, made read-only and executable under firmware that
    // can: [0, kernel_text_extent) and [second_exec_offset, + second_exec_size),
    // from the executable PT_LOAD segments (0 sizes: no such range).
    uint64_t kernel_text_extent = 0;
    uint64_t second_exec_offset = 0;
    uint64_t second_exec_size = 0;
    // What the payload's ELF file is made of, against the input file.  The
    // carried file holds the headers, the segments' and notes' bytes, and
    // zeros where moving a segment in place needs it to lie higher:
    // elf_size = header_bytes + segment_bytes + note_bytes + gap_bytes.
    uint64_t input_size = 0;                   // bytes of the kernel ELF file given
    uint64_t elf_size = 0;                     // bytes of the ELF file at the start of the content
    uint64_t header_bytes = 0;                 // its file header and program headers
    uint64_t segment_bytes = 0;                // the PT_LOAD segments' file data in it
    uint64_t note_bytes = 0;                   // other headers' bytes that no PT_LOAD segment holds
    uint64_t gap_bytes = 0;                    // zeros that moving the segments in place needs
    uint64_t elf_bytes_dropped = 0;            // bytes of the input file the payload does not carry
    uint64_t reloc64_count = 0;
    uint64_t reloc32_count = 0;
};

struct pack_options {
    int level = 19;         // zstd compression level
    int workers = 0;        // zstd worker threads (0: none)
};

struct pack_result {
    bool ok = false;
    std::string error;              // one-line reason when !ok
    std::vector<uint8_t> payload;   // the `compressed_payload`
    std::vector<uint8_t> content;   // the decompressed data (ELF + lists)
    relocation_sites sites;
    payload_constants constants;
    // Where the first and the second code range start, when not at their
    // segment's start, and where they end, and why (empty: no such range).
    std::string code_range_starts[2];
    std::string code_range_ends[2];
    // One line for the summary when the kernel may lack its relocations
    // (empty: none).
    std::string warning;
};

// Everything: check, collect, build the content, compress, compute constants.
pack_result pack_kernel(std::span<const uint8_t> elf, const pack_options& options = {});

// GNU assembler text defining each constant as a global absolute symbol:
// payload_compressed_length_value, payload_decompressed_length_value,
// kernel_mem_extent_value, kernel_reloc_limit_value,
// kernel_entry_offset_value, payload_decompression_margin_value,
// kernel_text_extent_value, second_exec_offset_value, second_exec_size_value.
std::string constants_assembly(const payload_constants& c, const std::string& kernel_name);

}  // namespace packer
