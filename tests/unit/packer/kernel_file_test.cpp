// The kernel files the packer refuses, each with its one-line reason:
// the file header, the program headers and segments, the section-header
// table and the sections it reads, and the relocations it cannot carry.
#include "packer.h"
#include "unit/packer/fixture_elf.h"
#include "unit/packer/packer_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace {

using fixture::kernel;
using namespace packer_checks;

// Checks that the packer turns down broken or unsupported kernels with the exact expected message.
// Each table entry pairs an edit of a default, packable fixture kernel with the full error text.
// The loop builds a fresh kernel, applies the edit, writes the file bytes, packs them and compares
// the result, so no entry affects another. An edit must come before the bytes are written, since
// the packer sees only those. A second, smaller table feeds in raw byte strings directly, for
// inputs too damaged to describe as an edit.
struct refusal {
    const char* name;
    // Edits the kernel in place before it is written out. An entry that sets edit_sections only
    // stores a callback here; that callback runs later, while the file's bytes are being made.
    std::function<void(kernel&)> change;
    // Compared in full, numbers included, so rewording a packer message or moving something in the
    // fixture's file layout means updating the entries that quote it.
    const char* reason;  // the whole one-line reason
};

std::vector<uint8_t> bytes_of(const kernel& k) { return k.bytes(); }

TEST(Packer, RefusesKernelsItCannotWrap) {
    const std::vector<refusal> cases = {
        {"ELF32", [](kernel& k) { k.elf_class = ELFCLASS32; }, "not an ELF64 file (32-bit ELF class)"},
        {"i386", [](kernel& k) { k.machine = EM_386; }, "not an x86-64 ELF file (machine 3)"},
        {"ELF version 0", [](kernel& k) { k.patches = {{EI_VERSION, {0}}}; },
         "not an ELF file of version 1 (EI_VERSION 0)"},
        {"shared object", [](kernel& k) { k.type = ET_DYN; },
         "not an executable ELF file (type 3, want EXEC)"},
        {"no load", [](kernel& k) { k.phdrs[0].p_type = PT_NOTE; }, "no PT_LOAD segment"},
        // libelf reads program headers 56 bytes apart whatever the field says.
        {"program header size 0xffff", [](kernel& k) { k.phentsize = 0xffff; },
         "e_phentsize 65535 is not 56, the size of an ELF64 program header"},
        {"program header size 0", [](kernel& k) { k.phentsize = 0; },
         "e_phentsize 0 is not 56, the size of an ELF64 program header"},
        // The unpacker copies the program headers into its boot heap.
        {"more program headers than the unpacker's heap holds",
         [](kernel& k) {
             // The smallest count whose table does not fit: (196608 - 1) / 56 + 1 = 3511, and 3511
             // * 56 = 196616 bytes, against 196560 for 3510. The added entries are zero-filled,
             // thus PT_NULL, and they still count as headers to carry; entry 0 stays the loadable
             // segment.
             k.phdrs.resize((packer::unpacker_heap_bytes - 1) / sizeof(Elf64_Phdr) + 1);  // 3511
             // A table of 0x30008 bytes cannot sit between the file header and the segment's data
             // at 0x1000 without running over that data, so it goes after the segment.
             k.phoff = 0x3000;
             // Grows the data area to cover the moved table, so that the sections written after
             // that area do not overlap it.
             k.data_size = k.phoff + k.phdrs.size() * sizeof(Elf64_Phdr);
         },
         "3511 program headers to carry, more than the 3510 whose copy fits the unpacker's 192 KiB heap"},
        {"4 KiB alignment", [](kernel& k) { k.phdrs[0].p_align = 0x1000; },
         "PT_LOAD segment 0: p_align 0x1000 is not a multiple of 2 MiB"},
        {"below 16 MiB",
         [](kernel& k) { k.phdrs[0] = kernel::load(0x1000, 0x800000, 0x1000, 0x1000); },
         "PT_LOAD segment 0: p_paddr 0x800000 lies below 16 MiB (0x1000000)"},
        {"vaddr", [](kernel& k) { k.phdrs[0].p_vaddr = 0xffffffff82000000ull; },
         "PT_LOAD segment 0: p_vaddr 0xffffffff82000000 is not p_paddr 0x1000000 + "
         "0xffffffff80000000"},
        // A kernel's per-CPU data, linked at virtual 0 to be addressed
        // from a segment register.
        {"per-CPU segment at virtual 0",
         [](kernel& k) {
             // Makes room for the new segment's file bytes, [0x3000, 0x3800). Otherwise they would
             // fall among the sections and section headers that follow the data area.
             k.data_size = 0x4000;
             k.phdrs.push_back(kernel::load(0x3000, 0x1200000, 0x800, 0x800));
             // Replaces the address that load() derived from the physical one. The packer wants
             // 0x1200000 + 0xffffffff80000000 = 0xffffffff81200000 here.
             k.phdrs[1].p_vaddr = 0;
         },
         "PT_LOAD segment 1: p_vaddr 0x0 is not p_paddr 0x1200000 + 0xffffffff80000000"},
        {"filesz above memsz", [](kernel& k) { k.phdrs[0].p_memsz = 0x800; },
         "PT_LOAD segment 0: p_filesz 0x1000 exceeds p_memsz 0x800"},
        {"data past the file", [](kernel& k) { k.phdrs[0].p_filesz = k.phdrs[0].p_memsz = 0x100000; },
         "PT_LOAD segment 0: file data [0x1000, +0x100000) runs past the end of the file"},
        // A damaged p_memsz: the end, 2^64, does not fit 64 bits.
        {"memory end wraps past 2^64", [](kernel& k) { k.phdrs[0].p_memsz = 0 - k.phdrs[0].p_paddr; },
         "PT_LOAD segment 0: wraps around the address space"},
        {"overlap",
         [](kernel& k) { k.phdrs.push_back(kernel::load(0x2000, 0x1001000, 0x100, 0x100)); },
         "PT_LOAD segments 0 and 1 overlap at 0x1001000"},
        // Carried at or above its destination, the segment would take the
        // payload past a 32-bit length (and a terabyte of memory to lay out).
        {"destination a terabyte up",
         [](kernel& k) { k.phdrs.push_back(kernel::load(0x2000, 0x1000000 + (1ull << 40), 0x100, 0x100)); },
         "PT_LOAD segment 1 would end at 0x10000000100 in the payload's ELF file (at or above its destination "
         "0x10000000000, where it can be moved in place), past what a 32-bit length holds"},
        // A kernel that needs more than its virtual window holds, whether
        // its memory or its payload, is refused at boot.
        {"memory past the virtual window",
         [](kernel& k) {
             // No file bytes, only memory, ending at 0x3fe00000 + 0x200001 = 0x40000001, one byte
             // past 1 GiB. Counted from 16 MiB that is 0x3f000001, which rounds up to 0x3f200000.
             // The payload stays small, as this segment's header is not carried: 0x78 bytes of
             // headers, 0x1000 of code and 8 for two empty relocation lists make 0x1080.
             k.phdrs.push_back(kernel::load(0x2000, 0x3fe00000, 0, 0x200001));
             // Flagged as data, so that the segment does not count as a second code range and only
             // its size is at issue.
             k.phdrs.back().p_flags = PF_R | PF_W;
         },
         "the kernel needs 0x3f200000 bytes from its load address (its memory up to 0x40000001 and its unpacked "
         "payload of 0x1080 bytes, the larger rounded up to 2 MiB), more than the 0x3f000000 between 16 MiB and "
         "the end of its 1 GiB virtual window"},
        // The memory extent is the highest end of any segment, whatever the
        // order they are listed in.
        {"memory past the virtual window, listed before the code",
         [](kernel& k) {
             // Goes in front of the code, so the last segment listed is no longer the highest. An
             // extent taken from the last entry would miss the overrun.
             k.phdrs.insert(k.phdrs.begin(), kernel::load(0x2000, 0x3fe00000, 0, 0x200001));
             k.phdrs.front().p_flags = PF_R | PF_W;
             // The insertion moved the code segment to index 1, and the fixture has to know which
             // header its .text belongs to.
             k.text_segment = 1;
         },
         "the kernel needs 0x3f200000 bytes from its load address (its memory up to 0x40000001 and its unpacked "
         "payload of 0x1080 bytes, the larger rounded up to 2 MiB), more than the 0x3f000000 between 16 MiB and "
         "the end of its 1 GiB virtual window"},
        {"payload past the virtual window",
         [](kernel& k) {
             // The memory ends exactly at 0x40000000, which would still fit. The payload does not:
             // the segment is carried at its destination, 0x3ffff000 - 0x1000000 = 0x3efff000, and
             // ends at 0x3f000000. The 8 bytes of empty relocation lists then make 0x3f000008,
             // rounded up to 0x3f200000.
             k.phdrs.push_back(kernel::load(0x2000, 0x3ffff000, 0x1000, 0x1000));
             k.phdrs.back().p_flags = PF_R | PF_W;
         },
         "the kernel needs 0x3f200000 bytes from its load address (its memory up to 0x40000000 and its unpacked "
         "payload of 0x3f000008 bytes, the larger rounded up to 2 MiB), more than the 0x3f000000 between 16 MiB "
         "and the end of its 1 GiB virtual window"},
        // Without sections nothing tells code from data: a writable segment
        // taken whole as code would be made read-only under the kernel.
        {"stripped, writable code",
         [](kernel& k) {
             // Leaves the packer only the segment flags to find code by.
             k.section_headers = false;
             k.phdrs[0].p_flags = PF_R | PF_W | PF_X;
         },
         "PT_LOAD segment 0 is writable and executable, and the kernel has no section headers to tell its code from "
         "the data it writes (the firmware would make both read-only); the ELF file from before its section headers "
         "were stripped can be wrapped"},
        {"writable code segment holding no section",
         [](kernel& k) {
             k.data_size = 0x4000;
             // The fixture's .text lies in segment 0, so this segment has section headers around
             // it but no section inside it, unlike the stripped case above.
             k.phdrs.push_back(kernel::load(0x3000, 0x1002000, 0x800, 0x800));
             k.phdrs[1].p_flags = PF_R | PF_W | PF_X;
         },
         "PT_LOAD segment 1 is writable and executable, and no section of the kernel lies in it to tell its code "
         "from the data it writes (the firmware would make both read-only)"},
        // As a linker places an entry symbol at the end of .text: just
        // past the segment's file bytes, in its zero-filled memory.
        {"entry just past the file bytes", [](kernel& k) { k.entry = 0x1001000; },
         "entry point 0x1001000 (a physical address) lies outside every PT_LOAD segment"},
        {"entry virtual", [](kernel& k) { k.entry = V; },
         "entry point 0xffffffff81000000 (a physical address) lies outside every PT_LOAD segment"},
        {"zero-extended 32-bit",
         [](kernel& k) { k.text_relocs = {{V + 0x10, R_X86_64_32, 1}}; },
         "relocation type R_X86_64_32 at 0xffffffff81000010 in .rela.text cannot be expressed"},
        {"TLS", [](kernel& k) { k.text_relocs = {{V + 0x10, R_X86_64_TPOFF32, 1}}; },
         "relocation type R_X86_64_TPOFF32 at 0xffffffff81000010 in .rela.text cannot be "
         "expressed"},
        {"GOT 64", [](kernel& k) { k.text_relocs = {{V + 0x10, R_X86_64_GOT64, 1}}; },
         "relocation type R_X86_64_GOT64 at 0xffffffff81000010 in .rela.text cannot be expressed"},
        {"unknown type", [](kernel& k) { k.text_relocs = {{V + 0x10, 200, 1}}; },
         "relocation type 200 at 0xffffffff81000010 in .rela.text cannot be expressed"},
        {"GOT load kept",
         [](kernel& k) {
             // The field is the 4-byte displacement after the three instruction bytes at V + 0x10,
             // hence 0x13. The addend -4 is there because the processor counts the displacement
             // from the end of the field.
             k.text_relocs = {{V + 0x13, R_X86_64_REX_GOTPCRELX, 1, -4}};
             // File offset 0x1010 is V + 0x10, as the segment's bytes start at 0x1000. The middle
             // byte decides the case: 0x8b is a load from the GOT, while 0x8d would be the lea
             // that a linker leaves when it has removed the load, which needs no fix-up.
             k.patches = {{0x1010, {0x48, 0x8b, 0x05}}};  // mov sym@GOTPCREL(%rip), %rax
         },
         "R_X86_64_REX_GOTPCRELX at 0xffffffff81000013 in .rela.text loads an absolute address "
         "from the GOT, which cannot be relocated"},
        {"PC-relative to absolute",
         [](kernel& k) { k.text_relocs = {{V + 0x10, R_X86_64_PC32, 2, -4}}; },
         "R_X86_64_PC32 at 0xffffffff81000010 in .rela.text refers to the absolute symbol "
         "abs_sym, whose distance changes when the kernel moves"},
        {"field in bss", [](kernel& k) { k.text_relocs = {{V + 0x1800, R_X86_64_64, 1}}; },
         "relocated field at 0xffffffff81001800 (R_X86_64_64 in .rela.text) lies outside the "
         "loaded image"},
        {"field straddles the end", [](kernel& k) { k.text_relocs = {{V + 0xffc, R_X86_64_64, 1}}; },
         "relocated field at 0xffffffff81000ffc (R_X86_64_64 in .rela.text) lies outside the "
         "loaded image"},
        {"field below the kernel", [](kernel& k) { k.text_relocs = {{V - 8, R_X86_64_64, 1}}; },
         "relocated field at 0xffffffff80fffff8 (R_X86_64_64 in .rela.text) lies outside the "
         "loaded image"},
        {"same field twice",
         [](kernel& k) { k.text_relocs = {{V + 0x10, R_X86_64_64, 1}, {V + 0x10, R_X86_64_64, 1}}; },
         "two relocations of the same field at offset 0x10"},
        // A section-header table that does not lie wholly inside the file
        // (a copy cut short, or a header that lies) is no table to libelf:
        // the kernel would pass for one stripped of its section headers,
        // without its relocations.
        {"cut one byte short of its section headers", [](kernel& k) { k.cut = 1; },
         "section headers [0x30c0, +0x200) run past the end of the file at 0x32bf"},
        {"cut inside section 0, whose sh_size counts the sections",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             // Keeps 0x20 of the table's 0x200 bytes, which ends the file right before section 0's
             // sh_size. The count cannot be read, so the message gives the size of one header,
             // 0x40, and not that of the whole table.
             k.cut = 0x200 - 0x20;
         },
         "section headers [0x30c0, +0x40) run past the end of the file at 0x30e0"},
        {"cut short, the count in section 0",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             // Section 0 is still whole here, so its count of 8 is read and the message gives the
             // full 8 * 0x40 = 0x200 bytes.
             k.cut = 1;
         },
         "section headers [0x30c0, +0x200) run past the end of the file at 0x32bf"},
        {"section headers past the end", [](kernel& k) { k.patches = {{offsetof(Elf64_Ehdr, e_shoff), {0, 0, 0x10}}}; },
         "section headers [0x100000, +0x200) run past the end of the file at 0x32c0"},
        {"section-header count 0xfeff", [](kernel& k) { k.patches = {{offsetof(Elf64_Ehdr, e_shnum), {0xff, 0xfe}}}; },
         "section headers [0x30c0, +0x3fbfc0) run past the end of the file at 0x32c0"},
        // Where the count lies in section 0, that section must lie in the
        // file before it is read; a count that libelf cannot take
        // (2^32 and more) is refused the same way.
        {"section headers past the end, the count in section 0",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             // Little-endian bytes over the low end of e_shoff, giving 0x100000. Section 0 itself
             // lies past the end, so only its own 0x40 bytes are named.
             k.patches = {{offsetof(Elf64_Ehdr, e_shoff), {0, 0, 0x10}}};
         },
         "section headers [0x100000, +0x40) run past the end of the file at 0x32c0"},
        {"section-header count 2^32 in section 0",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             // 2^32 headers of 0x40 bytes make 0x4000000000, a size that still fits 64 bits and
             // can be printed.
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[0].sh_size = 1ull << 32; };
         },
         "section headers [0x30c0, +0x4000000000) run past the end of the file at 0x32c0"},
        {"section-header count 2^60 in section 0, whose table's size does not fit 64 bits",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             // 2^60 * 64 is 2^66, which is 0 modulo 2^64: a plain multiplication would give an
             // empty table that seems to fit. The message therefore gives the count and not a
             // size.
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[0].sh_size = 1ull << 60; };
         },
         "1152921504606846976 section headers at 0x30c0 run past the end of the file at 0x32c0"},
        {"section-header count 0 in section 0 too",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             // With e_shnum 0 the count is looked up here, and a 0 here leaves none. The table
             // exists, so this must not pass for a kernel without section headers.
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[0].sh_size = 0; };
         },
         "the section-header table at 0x30c0 counts no sections (e_shnum and section 0's sh_size are 0), not even "
         "section 0"},
        {"section-header count without a table",
         [](kernel& k) { k.patches = {{offsetof(Elf64_Ehdr, e_shoff), std::vector<uint8_t>(8, 0)}}; },
         "e_shnum is 8 but e_shoff is 0: the file header names no section-header table"},
        {"section-header size 65", [](kernel& k) { k.patches = {{offsetof(Elf64_Ehdr, e_shentsize), {65}}}; },
         "e_shentsize 65 is not 64, the size of an ELF64 section header"},
        // Every section whose bytes the packer reads lies in the file too.
        {"relocation section past the end",
         [](kernel& k) {
             k.text_relocs = {{V + 0x10, R_X86_64_64, 1}};
             // Index 5 is .rela.text. It starts inside the file and only its end, 0x4000, lies
             // outside, so checking the offset alone would not catch it.
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[5].sh_offset = 0x3000; sh[5].sh_size = 0x1000; };
         },
         "relocation section .rela.text: file data [0x3000, +0x1000) runs past the end of the file"},
        {"symbol table past the end",
         [](kernel& k) {
             // The relocation names symbol 2, so the symbol table has to be read to tell whether
             // the field moves with the kernel.
             k.text_relocs = {{V + 0x10, R_X86_64_64, 2}};
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[3].sh_offset = 0x100000; };
         },
         "symbol table .symtab: file data [0x100000, +0x48) runs past the end of the file"},
        {"symbol names past the end",
         [](kernel& k) {
             // A PC-relative reference to the absolute symbol is itself refused, and that message
             // quotes the symbol's name. This is what makes the packer read .strtab, whose bad
             // size is then reported instead.
             k.text_relocs = {{V + 0x10, R_X86_64_PC32, 2, -4}};
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[4].sh_size = 0x100000; };
         },
         "symbol-name table .strtab: file data [0x3058, +0x100000) runs past the end of the file"},
        {"section names past the end",
         [](kernel& k) { k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[7].sh_offset = 0x100000; }; },
         "section-name table ?: file data [0x100000, +0x49) runs past the end of the file"},
    };
    for (const auto& c : cases) {
        // A new default kernel for each entry, so that edits do not pile up.
        kernel k;
        c.change(k);
        packer::pack_result r = packer::pack_kernel(bytes_of(k), {.level = 1});
        // EXPECT and not ASSERT, so one failing entry does not hide the ones after it; the name in
        // the output tells which it was.
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.reason) << c.name;
        // A refusal must not leave a partly built payload behind for a caller to use.
        EXPECT_TRUE(r.payload.empty()) << c.name;
    }

    const std::vector<uint8_t> minimal = kernel().bytes();
    // Empty input, text and 64 zero bytes all lack the ELF magic; the zeros are as long as a whole
    // file header, so length alone does not make an ELF file. The last entry has the magic but
    // only half of its 0x40-byte header, and gets a message of its own.
    const std::vector<std::pair<std::vector<uint8_t>, const char*>> raw = {
        {{}, "not an ELF file"},
        {{'h', 'e', 'l', 'l', 'o'}, "not an ELF file"},
        {std::vector<uint8_t>(64, 0), "not an ELF file"},
        {std::vector<uint8_t>(minimal.begin(), minimal.begin() + 0x20),
         "cut short inside its ELF file header (0x20 of 0x40 bytes)"},
    };
    for (const auto& [bytes, reason] : raw) {
        packer::pack_result r = packer::pack_kernel(bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, reason);
    }
}

}  // namespace
