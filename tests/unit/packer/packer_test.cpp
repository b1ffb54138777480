// The packer on small kernels written in the test: what it refuses, what it
// relocates and what it leaves alone, and the payload's format; the layouts
// it takes, unpacked by the image's own unpacker.
#include "packer.h"
#include "unit/packer/fixture_elf.h"
#include "unit/packer/relocation_lists.h"
#include "unit/packer/unpack_check.h"

#include <gtest/gtest.h>

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <functional>
#include <random>
#include <set>

namespace {

using fixture::kernel;
constexpr uint64_t V = 0xffffffff81000000ull;  // link address of physical 16 MiB

uint32_t u32_at(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | (uint32_t)v[at + 3] << 24;
}

std::vector<uint8_t> decompress(const std::vector<uint8_t>& payload) {
    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    EXPECT_FALSE(ZSTD_isError(frame));
    EXPECT_EQ(frame + 4, payload.size());  // one frame, then the u32 length
    // As large as the trailing length says (a wrong one fails here or below).
    std::vector<uint8_t> out(payload.size() < 4 ? 0 : u32_at(payload, payload.size() - 4));
    size_t n = ZSTD_decompress(out.data(), out.size(), payload.data(), frame);
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}


TEST(Packer, RelocatesAbsoluteFieldsAndLeavesTheRestAlone) {
    kernel k;
    k.phdrs.push_back(kernel::load(0x2000, 0x1002000, 0x800, 0x4000));
    k.phdrs[1].p_flags = PF_R | PF_W;
    k.entry = 0x1000100;
    k.text_relocs = {
        {V + 0x10, R_X86_64_64, 1},
        {V + 0x20, R_X86_64_32S, 1},
        {V + 0x8, R_X86_64_64, 1},
        {V + 0x30, R_X86_64_PC32, 1, -4},
        {V + 0x34, R_X86_64_PLT32, 1, -4},
        {V + 0x38, R_X86_64_PC64, 1},
        {V + 0x40, R_X86_64_64, 2},               // absolute symbol: a constant
        {V + 0x48, R_X86_64_32S, 2},              // likewise
        {V + 0x53, R_X86_64_REX_GOTPCRELX, 1, -4},  // turned into lea by the linker
        {V + 0x2000 + 0x7f8, R_X86_64_64, 1},     // last field of the second segment
    };
    k.patches = {{0x1000 + 0x50, {0x48, 0x8d, 0x05}}};
    k.debug_relocs = {{0x4, R_X86_64_32, 1}, {0x8, R_X86_64_DTPOFF32, 1}};  // not loaded
    std::vector<uint8_t> elf = k.bytes();

    packer::pack_result r = packer::pack_kernel(elf, {.level = 3});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sites.sites64, (std::vector<uint64_t>{0x8, 0x10, 0x27f8}));
    EXPECT_EQ(r.sites.sites32, (std::vector<uint64_t>{0x20}));

    const auto& c = r.constants;
    EXPECT_EQ(c.kernel_entry_offset, 0x100u);
    EXPECT_EQ(c.kernel_reloc_limit, 0x27f8u);
    EXPECT_EQ(c.kernel_mem_extent, 0x6000u);
    EXPECT_EQ(c.input_size, elf.size());
    EXPECT_EQ(c.elf_size, 0x2800u);  // up to the end of the second segment's bytes, which stay in place
    EXPECT_EQ(c.segment_bytes, 0x1800u);
    EXPECT_EQ(c.header_bytes, 176u);
    EXPECT_EQ(c.note_bytes, 0u);
    EXPECT_EQ(c.gap_bytes, 0x1000u - 176);  // from the first segment's end to the second's destination
    EXPECT_EQ(c.elf_bytes_dropped, elf.size() - 176 - 0x1800);  // all but the headers and the segments
    EXPECT_EQ(c.reloc64_count, 3u);
    EXPECT_EQ(c.reloc32_count, 1u);
    EXPECT_EQ(c.payload_compressed_length, r.payload.size());

    // The content: ELF, 0, 64-bit list, 0, 32-bit list; entries are the
    // fields' link addresses' low halves.
    std::vector<uint8_t> content = decompress(r.payload);
    ASSERT_EQ(content.size(), c.elf_size + 4 * 6);
    EXPECT_EQ(content.size(), c.payload_decompressed_length);
    EXPECT_EQ(u32_at(r.payload, r.payload.size() - 4), content.size());
    // The first segment right after the headers, the second at its place.
    const size_t headers = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    EXPECT_TRUE(std::equal(elf.begin() + 0x1000, elf.begin() + 0x2000, content.begin() + headers));
    EXPECT_TRUE(std::equal(elf.begin() + 0x2000, elf.begin() + 0x2800, content.begin() + 0x2000));
    EXPECT_EQ(fixture::carried_layout_problem(content, c.elf_size), "");
    size_t e = c.elf_size;
    EXPECT_EQ(u32_at(content, e), 0u);
    EXPECT_EQ(u32_at(content, e + 4), 0x81000008u);
    EXPECT_EQ(u32_at(content, e + 8), 0x81000010u);
    EXPECT_EQ(u32_at(content, e + 12), 0x810027f8u);
    EXPECT_EQ(u32_at(content, e + 16), 0u);
    EXPECT_EQ(u32_at(content, e + 20), 0x81000020u);

    packer::relocation_sites back;
    ASSERT_TRUE(fixture::decode_relocation_lists(content, c.elf_size, back));
    EXPECT_EQ(back.sites64, r.sites.sites64);
    EXPECT_EQ(back.sites32, r.sites.sites32);

    // Frame: content checksum, no content size, not single-segment, and a
    // window of at most 2^27.
    ZSTD_frameHeader fh;
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, r.payload.data(), r.payload.size()), 0u);
    EXPECT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_TRUE(fh.checksumFlag);
    EXPECT_LE(fh.windowSize, 1ull << 27);
    EXPECT_EQ(r.payload[4] & 0xe4, 0x04);  // descriptor: checksum only
    EXPECT_GT(c.decompression_margin, 0u);
}

// The payload's ELF is what the unpacker reads, laid out compactly: the
// file header with no section header table, the program headers but that
// of a loadable segment without file bytes (which has nothing to move),
// then each loadable segment at the lowest offset from which the unpacker
// can move it in place (the first right after the headers, the next at its
// destination), a note's bytes after them on an 8-byte boundary, and
// nothing else.  A note inside a loadable segment points into its bytes; a
// header with no bytes in the file points at none.
TEST(Packer, PayloadCarriesOnlyTheHeadersAndTheSegments) {
    kernel k;
    k.data_size = 0x5000;
    k.phdrs.push_back(kernel::load(0x3000, 0x1002000, 0x800, 0x800));
    k.phdrs[1].p_flags = PF_R | PF_W;
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = 0x3800;  // outside every PT_LOAD segment
    note.p_filesz = 0x20;
    k.phdrs.push_back(note);
    k.phdrs.push_back(kernel::load(0x4800, 0x1003004, 0, 0x1000));  // zeros only: no file bytes
    k.phdrs.back().p_flags = PF_R | PF_W;
    Elf64_Phdr inner = note;
    inner.p_offset = 0x3100;  // inside the second segment
    k.phdrs.push_back(inner);
    Elf64_Phdr stack{};
    stack.p_type = PT_GNU_STACK;
    stack.p_offset = 0x100000;  // bytes past the end of the file: none carried, none dropped
    stack.p_filesz = 0x40;
    k.phdrs.push_back(stack);
    std::vector<uint8_t> junk(0x100, 0xee);
    k.patches = {{0x800, junk}, {0x2800, junk}, {0x3800, std::vector<uint8_t>(0x20, 0x4e)}, {0x3900, junk}};
    for (uint64_t at : {0x1000, 0x1ff8, 0x3000, 0x37f8}) k.patches.push_back({at, {1, 2, 3, 4, 5, 6, 7, 8}});
    std::vector<uint8_t> elf = k.bytes();
    ASSERT_GT(elf.size(), 0x5000u);  // section headers, symbols and relocations follow the segments

    const uint64_t headers = sizeof(Elf64_Ehdr) + 5 * sizeof(Elf64_Phdr);
    const uint64_t carried = 0x2820;  // the note right after the second segment
    packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.constants.elf_size, carried);
    EXPECT_EQ(r.constants.header_bytes, headers);
    EXPECT_EQ(r.constants.segment_bytes, 0x1800u);
    EXPECT_EQ(r.constants.note_bytes, 0x20u);
    EXPECT_EQ(r.constants.gap_bytes, 0x2000 - headers - 0x1000);
    // Dropped: all but the headers carried, the segments' bytes and the
    // note's.
    EXPECT_EQ(r.constants.elf_bytes_dropped, elf.size() - headers - 0x1800 - 0x20);
    std::vector<uint8_t> content = decompress(r.payload);
    ASSERT_EQ(content.size(), carried + 8);
    EXPECT_EQ(fixture::carried_layout_problem(content, carried), "");

    std::vector<uint8_t> want(carried, 0);
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    ASSERT_NE(eh.e_shoff, 0u);
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
    eh.e_phnum = 5;
    memcpy(want.data(), &eh, sizeof eh);
    std::vector<Elf64_Phdr> ph = k.phdrs;
    ph.erase(ph.begin() + 3);
    ph[0].p_offset = headers;
    ph[1].p_offset = 0x2000;
    ph[2].p_offset = 0x2800;
    ph[3].p_offset = 0x2100;
    ph[4].p_offset = 0;
    ph[4].p_filesz = 0;
    memcpy(want.data() + sizeof eh, ph.data(), headers - sizeof eh);
    for (auto [from, to, at] : {std::tuple{0x1000, 0x2000, headers}, std::tuple{0x3000, 0x3800, uint64_t(0x2000)},
                                std::tuple{0x3800, 0x3820, uint64_t(0x2800)}})
        std::copy(elf.begin() + from, elf.begin() + to, want.begin() + at);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), content.begin()));

    // Still an ELF file that packs again to the same payload: it drops only
    // the zeros between the segments, and lays them out again.
    content.resize(carried);
    packer::pack_result again = packer::pack_kernel(content, {.level = 1});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.constants.elf_bytes_dropped, r.constants.gap_bytes);
    EXPECT_EQ(again.constants.gap_bytes, r.constants.gap_bytes);
    EXPECT_EQ(again.payload, r.payload);
}

// A kernel with nothing to relocate packs with empty lists.  Whether it
// needs no fix-ups or lost its relocations (no relocation section for its
// code: linked without --emit-relocs, or stripped) cannot be told apart;
// the latter gets a warning.
TEST(Packer, KernelWithoutRelocationsHasEmptyLists) {
    const char* lost =
        "no relocation section covers the kernel's code: if it was linked without --emit-relocs or its relocation "
        "sections were stripped, a randomised boot runs it with stale absolute addresses";
    const struct {
        const char* what;
        uint32_t rela_text_info;
        const char* warning;
    } cases[] = {
        {"an empty relocation section for the code", 1, ""},
        // Relocation sections for the debug information only.
        {"no relocation section for the code", 0, lost},
        {"a relocation section for data only", 8, lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel k;
        k.data_size = 0x4000;
        k.phdrs.push_back(kernel::load(0x3000, 0x1002000, 0x800, 0x800));
        k.phdrs[1].p_flags = PF_R | PF_W;
        k.data_sections = {{V + 0x2000, 0x800}};
        k.rela_text_info = c.rela_text_info;
        packer::pack_result r = packer::pack_kernel(k.bytes(), {.level = 1});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.warning, c.warning);
        EXPECT_EQ(r.constants.kernel_reloc_limit, 0u);
        std::vector<uint8_t> content = decompress(r.payload);
        ASSERT_EQ(content.size(), r.constants.elf_size + 8);
        EXPECT_EQ(u32_at(content, content.size() - 4), 0u);
        EXPECT_EQ(u32_at(content, content.size() - 8), 0u);
    }
}

// Packs `k`: refused with just `refusal` when that is set (false), packed
// otherwise (true; a fatal failure if not).
bool packs_unless_refused(const kernel& k, const char* refusal, packer::pack_result& r) {
    r = packer::pack_kernel(k.bytes(), {.level = 1});
    if (refusal) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, refusal);
        return false;
    }
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok;
}

struct refusal {
    const char* name;
    std::function<void(kernel&)> change;
    const char* reason;  // the whole one-line reason
};

std::vector<uint8_t> bytes_of(const kernel& k) { return k.bytes(); }

TEST(Packer, RefusesKernelsItCannotWrap) {
    const std::vector<refusal> cases = {
        {"ELF32", [](kernel& k) { k.elf_class = ELFCLASS32; }, "not an ELF64 file (32-bit ELF class)"},
        {"i386", [](kernel& k) { k.machine = EM_386; }, "not an x86-64 ELF file (machine 3)"},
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
             k.phdrs.resize((packer::unpacker_heap_bytes - 1) / sizeof(Elf64_Phdr) + 1);  // 3511
             k.phoff = 0x3000;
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
             k.data_size = 0x4000;
             k.phdrs.push_back(kernel::load(0x3000, 0x1200000, 0x800, 0x800));
             k.phdrs[1].p_vaddr = 0;
         },
         "PT_LOAD segment 1: p_vaddr 0x0 is not p_paddr 0x1200000 + 0xffffffff80000000"},
        {"filesz above memsz", [](kernel& k) { k.phdrs[0].p_memsz = 0x800; },
         "PT_LOAD segment 0: p_filesz 0x1000 exceeds p_memsz 0x800"},
        {"data past the file", [](kernel& k) { k.phdrs[0].p_filesz = k.phdrs[0].p_memsz = 0x100000; },
         "PT_LOAD segment 0: file data [0x1000, +0x100000) runs past the end of the file"},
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
             k.phdrs.push_back(kernel::load(0x2000, 0x3fe00000, 0, 0x200001));
             k.phdrs.back().p_flags = PF_R | PF_W;
         },
         "the kernel needs 0x3f200000 bytes from its load address (its memory up to 0x40000001 and its unpacked "
         "payload of 0x1080 bytes, the larger rounded up to 2 MiB), more than the 0x3f000000 between 16 MiB and "
         "the end of its 1 GiB virtual window"},
        // The memory extent is the highest end of any segment, whatever the
        // order they are listed in.
        {"memory past the virtual window, listed before the code",
         [](kernel& k) {
             k.phdrs.insert(k.phdrs.begin(), kernel::load(0x2000, 0x3fe00000, 0, 0x200001));
             k.phdrs.front().p_flags = PF_R | PF_W;
             k.text_segment = 1;
         },
         "the kernel needs 0x3f200000 bytes from its load address (its memory up to 0x40000001 and its unpacked "
         "payload of 0x1080 bytes, the larger rounded up to 2 MiB), more than the 0x3f000000 between 16 MiB and "
         "the end of its 1 GiB virtual window"},
        {"payload past the virtual window",
         [](kernel& k) {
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
             k.section_headers = false;
             k.phdrs[0].p_flags = PF_R | PF_W | PF_X;
         },
         "PT_LOAD segment 0 is writable and executable, and the kernel has no section headers to tell its code from "
         "the data it writes (the firmware would make both read-only); the ELF file from before its section headers "
         "were stripped can be wrapped"},
        {"writable code segment holding no section",
         [](kernel& k) {
             k.data_size = 0x4000;
             k.phdrs.push_back(kernel::load(0x3000, 0x1002000, 0x800, 0x800));
             k.phdrs[1].p_flags = PF_R | PF_W | PF_X;
         },
         "PT_LOAD segment 1 is writable and executable, and no section of the kernel lies in it to tell its code "
         "from the data it writes (the firmware would make both read-only)"},
        {"entry outside", [](kernel& k) { k.entry = 0x1001800; },
         "entry point 0x1001800 (a physical address) lies outside every PT_LOAD segment"},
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
             k.text_relocs = {{V + 0x13, R_X86_64_REX_GOTPCRELX, 1, -4}};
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
             k.cut = 0x200 - 0x20;
         },
         "section headers [0x30c0, +0x40) run past the end of the file at 0x30e0"},
        {"cut short, the count in section 0",
         [](kernel& k) {
             k.shnum_in_section0 = true;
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
             k.patches = {{offsetof(Elf64_Ehdr, e_shoff), {0, 0, 0x10}}};
         },
         "section headers [0x100000, +0x40) run past the end of the file at 0x32c0"},
        {"section-header count 2^32 in section 0",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[0].sh_size = 1ull << 32; };
         },
         "section headers [0x30c0, +0x4000000000) run past the end of the file at 0x32c0"},
        {"section-header count 2^60 in section 0, whose table's size does not fit 64 bits",
         [](kernel& k) {
             k.shnum_in_section0 = true;
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[0].sh_size = 1ull << 60; };
         },
         "1152921504606846976 section headers at 0x30c0 run past the end of the file at 0x32c0"},
        {"section-header count 0 in section 0 too",
         [](kernel& k) {
             k.shnum_in_section0 = true;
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
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[5].sh_offset = 0x3000; sh[5].sh_size = 0x1000; };
         },
         "relocation section .rela.text: file data [0x3000, +0x1000) runs past the end of the file"},
        {"symbol table past the end",
         [](kernel& k) {
             k.text_relocs = {{V + 0x10, R_X86_64_64, 2}};
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[3].sh_offset = 0x100000; };
         },
         "symbol table .symtab: file data [0x100000, +0x48) runs past the end of the file"},
        {"symbol names past the end",
         [](kernel& k) {
             k.text_relocs = {{V + 0x10, R_X86_64_PC32, 2, -4}};
             k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[4].sh_size = 0x100000; };
         },
         "symbol-name table .strtab: file data [0x3058, +0x100000) runs past the end of the file"},
        {"section names past the end",
         [](kernel& k) { k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[7].sh_offset = 0x100000; }; },
         "section-name table ?: file data [0x100000, +0x49) runs past the end of the file"},
    };
    for (const auto& c : cases) {
        kernel k;
        c.change(k);
        packer::pack_result r = packer::pack_kernel(bytes_of(k), {.level = 1});
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.reason) << c.name;
        EXPECT_TRUE(r.payload.empty()) << c.name;
    }

    const std::vector<uint8_t> minimal = kernel().bytes();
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

// Whether a field moves with the kernel depends on its relocation's symbol:
// an absolute reference to an absolute symbol is a constant, left alone.
// A relocation that names a symbol (index not 0) that cannot be read is
// refused, naming its section, not taken for one that moves: at boot the
// constant would get the randomisation offset added.
TEST(Packer, RelocationsAndTheirSymbols) {
    struct symbol_case {
        const char* what;
        std::function<void(kernel&)> change;
        size_t relocated64;   // fields in the 64-bit list, when packed
        const char* refusal;  // null: packed
    };
    using headers = std::vector<Elf64_Shdr>;
    auto edit = [](std::function<void(headers&)> f) { return [=](kernel& k) { k.edit_sections = f; }; };
    // Section header `i` of the written file, changed by `f`.
    auto edit_written = [](size_t i, std::function<void(Elf64_Shdr&, uint64_t file_size)> f) {
        return [=](kernel& k) {
            k.text_relocs.clear();
            k.edit_file = [=](std::vector<uint8_t>& file) {
                fixture::edit_written_section(file, i, [&](Elf64_Shdr& sh) { f(sh, file.size()); });
            };
        };
    };
    auto pc_to_absolute = [](kernel& k) { k.text_relocs.push_back({V + 0x20, R_X86_64_PC32, 2, -4}); };
    const char* unknown = "R_X86_64_64 at 0xffffffff81000010 in .rela.text names symbol 2, but .rela.text ";
    const std::string no_link = std::string(unknown) +
        "links no symbol table (sh_link 0), so whether it moves with the kernel cannot be told";
    const std::string links_debug = std::string(unknown) +
        "links section 2, which is not a symbol table, so whether it moves with the kernel cannot be told";
    const std::string links_none = std::string(unknown) +
        "links section 99, which is not a symbol table, so whether it moves with the kernel cannot be told";
    const std::string compressed = std::string(unknown) +
        "links the symbol table .symtab, which is compressed, so whether it moves with the kernel cannot be told";
    const symbol_case cases[] = {
        {"intact: the absolute symbol's field is left alone", [](kernel&) {}, 1, nullptr},
        {"no symbol table linked", edit([](headers& sh) { sh[5].sh_link = 0; }), 0, no_link.c_str()},
        {"a section that is not a symbol table linked", edit([](headers& sh) { sh[5].sh_link = 2; }), 0,
         links_debug.c_str()},
        {"a section that does not exist linked", edit([](headers& sh) { sh[5].sh_link = 99; }), 0,
         links_none.c_str()},
        {"a compressed symbol table", edit([](headers& sh) { sh[3].sh_flags |= SHF_COMPRESSED; }), 0,
         compressed.c_str()},
        {"a symbol index past the end of the table", [](kernel& k) { k.text_relocs[0].sym = 3; }, 0,
         "R_X86_64_64 at 0xffffffff81000010 in .rela.text names symbol 3, past the end of the 3 symbols of .symtab"},
        // Index 0 is no symbol: the field moves, whatever the link.
        {"symbol index 0 without a symbol table",
         [&](kernel& k) {
             for (auto& reloc : k.text_relocs) reloc.sym = 0;
             edit([](headers& sh) { sh[5].sh_link = 0; })(k);
         },
         2, nullptr},
        // The end of a table whose offset is near 2^64 wraps to a small one.
        {"a symbol table whose end wraps", edit([](headers& sh) { sh[3].sh_offset = 0xfffffffffffffff0ull; }), 0,
         "symbol table .symtab: file data [0xfffffffffffffff0, +0x48) runs past the end of the file"},
        // A dynamic symbol table is read like the static one.
        {"a dynamic symbol table", edit([](headers& sh) { sh[3].sh_type = SHT_DYNSYM; }), 1, nullptr},
        {"a PC-relative reference to an absolute symbol of a dynamic symbol table",
         [&](kernel& k) {
             edit([](headers& sh) { sh[3].sh_type = SHT_DYNSYM; })(k);
             pc_to_absolute(k);
         },
         0,
         "R_X86_64_PC32 at 0xffffffff81000020 in .rela.text refers to the absolute symbol abs_sym, whose distance "
         "changes when the kernel moves"},
        // A name is printed on one line whatever bytes it holds.
        {"an absolute symbol whose name holds a newline",
         [&](kernel& k) {
             k.abs_sym_name = "abs\nsym\x01\\\xc3";
             pc_to_absolute(k);
         },
         0,
         "R_X86_64_PC32 at 0xffffffff81000020 in .rela.text refers to the absolute symbol abs\\nsym\\x01\\\\\\xc3, "
         "whose distance changes when the kernel moves"},
        // An empty relocation section has nothing to read, wherever it lies.
        {"an empty relocation section at the end of the file",
         edit_written(5, [](Elf64_Shdr& sh, uint64_t size) { sh.sh_offset = size; }), 0, nullptr},
        {"an empty relocation section past the end of the file",
         edit_written(5, [](Elf64_Shdr& sh, uint64_t size) { sh.sh_offset = size + 1; }), 0,
         "relocation section .rela.text: file data [0x32c1, +0x0) runs past the end of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel k;
        k.text_relocs = {{V + 0x10, R_X86_64_64, 2}, {V + 0x18, R_X86_64_64, 1}};
        c.change(k);
        packer::pack_result r;
        if (!packs_unless_refused(k, c.refusal, r)) continue;
        EXPECT_EQ(r.sites.sites64.size(), c.relocated64);
        EXPECT_EQ(r.sites.sites32.size(), 0u);
        EXPECT_EQ(r.warning, "");
    }
}

// Kernel files of hostile counts and names.  Each of these tests has a time
// limit of its own under ctest, far above what a pass in address order
// needs, far below what one that grows as the product of two counts needs:
// a test that passes by the limit of the whole run is no test.

// 300,000 segments of 2 KiB without file bytes (counted in section 0), a
// one-byte .bss in each, and 65,536 relocated fields.  Each lookup of a segment or
// of a segment's sections is a search in address order, not a walk of them
// all (the packer benchmark measures how the time grows).
TEST(PackerHostile, ManySegmentsAndSections) {
    constexpr uint64_t segments = 300000, fields = 0x10000, stride = 0x800;
    const kernel k = fixture::many_segments(segments, fields, stride);
    const uint64_t code = k.phdrs[0].p_filesz;
    const std::vector<uint8_t> elf = k.bytes();
    ASSERT_GT(elf.size(), 36'000'000u);

    packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
    ASSERT_TRUE(r.ok) << r.error;
    const packer::payload_constants& c = r.constants;
    EXPECT_EQ(c.reloc64_count, fields);
    EXPECT_EQ(c.kernel_reloc_limit, code - 8);
    EXPECT_EQ(c.kernel_text_extent, code);
    EXPECT_EQ(c.second_exec_size, 0u);
    EXPECT_EQ(c.kernel_mem_extent, code + segments * stride);
    EXPECT_EQ(c.header_bytes, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr));  // the one segment with file bytes
    EXPECT_EQ(c.elf_size, c.header_bytes + code);
}

// Names are looked up only for a refusal or the summary: libelf scans a
// name table whose last byte is not NUL on each lookup, and a name may be
// megabytes long.  Here the section names and the symbol names are one
// table of 16 MiB with no NUL at all, named by 100,000 empty relocation
// sections and by 65,536 relocations.
TEST(PackerHostile, LongNames) {
    constexpr uint64_t fields = 0x10000, sections = 100000, names = 16 << 20;
    kernel k = fixture::many_segments(0, fields);
    k.shnum_in_section0 = true;
    k.edit_sections = [](std::vector<Elf64_Shdr>& sh) {
        Elf64_Shdr empty = sh[5];
        empty.sh_size = 0;
        sh.insert(sh.end(), sections, empty);
        sh[0].sh_size = sh.size();
    };
    k.edit_file = [](std::vector<uint8_t>& file) {
        const uint64_t at = file.size();
        file.resize(at + names, 'n');
        for (size_t table : {4, 7}) {  // .strtab, .shstrtab
            fixture::edit_written_section(file, table, [&](Elf64_Shdr& sh) {
                sh.sh_offset = at;
                sh.sh_size = names;
            });
        }
    };
    const std::vector<uint8_t> elf = k.bytes();

    packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.constants.reloc64_count, fields);
    EXPECT_EQ(r.warning, "");
}

// The in-place rules are the carried file's, which the packer lays out: any
// kernel whose segments do not overlap in memory is taken, whatever its own
// file offsets, and unpacks into its memory image.  Each shape here broke
// the rules in its own file.
TEST(Packer, TakesAnyLayoutOfSegmentsThatDoNotOverlap) {
    auto flags = [](Elf64_Phdr p, uint32_t f) {
        p.p_flags = f;
        return p;
    };
    const struct {
        const char* what;
        std::function<void(kernel&)> change;
        uint64_t repeated = 0;  // bytes of the input the carried file holds twice
        uint64_t mem_extent = 0;  // the kernel's memory extent, when checked
    } cases[] = {
        // As a link lays out an 8 MiB NOLOAD .bss before a further loaded
        // segment: the file gap is far smaller than the memory gap.
        {"a NOLOAD area larger than its file gap",
         [&](kernel& k) {
             k.data_size = 0x4000;
             k.phdrs.push_back(flags(kernel::load(0x2000, 0x1200000, 0x800, 0x800800), PF_R | PF_W));
             k.phdrs.push_back(flags(kernel::load(0x3000, 0x1c00000, 0x800, 0x800), PF_R | PF_W));
             k.text_relocs = {{V + 0x10, R_X86_64_64, 1}, {V + 0x200010, R_X86_64_64, 1},
                              {V + 0xc00010, R_X86_64_64, 1}, {V + 0xc00020, R_X86_64_32S, 1}};
         }},
        {"destinations above their file offsets",
         [&](kernel& k) { k.phdrs.push_back(flags(kernel::load(0x2000, 0x1200000, 0x100, 0x100), PF_R | PF_W)); }},
        {"segments listed out of address order",
         [&](kernel& k) {
             k.phdrs = {flags(kernel::load(0x1000, 0x1002000, 0x800, 0x800), PF_R | PF_W),
                        kernel::load(0x2000, 0x1000000, 0x1000, 0x1000)};
             k.text_segment = 1;
             k.text_relocs = {{V + 0x10, R_X86_64_64, 1}, {V + 0x2010, R_X86_64_32S, 1}};
         },
         0, 0x3000},  // up to the end of the highest segment, not of the last listed
        {"segments whose file offsets descend",
         [&](kernel& k) {
             k.data_size = 0x5000;
             k.phdrs = {kernel::load(0x4000, 0x1000000, 0x800, 0x800),
                        flags(kernel::load(0x1000, 0x1002000, 0x800, 0x800), PF_R | PF_W)};
             k.text_relocs = {{V + 0x10, R_X86_64_64, 1}, {V + 0x2010, R_X86_64_64, 1}};
         }},
        // The carried file's program headers follow its file header.
        {"program headers after the segment",
         [&](kernel& k) {
             k.phoff = 0x2800;
             k.text_relocs = {{V + 0x10, R_X86_64_64, 1}};
         }},
        // A stripped kernel whose first segment holds the file's headers:
        // the carried file has them twice.
        {"no section headers, the headers inside the first segment",
         [&](kernel& k) {
             k.section_headers = false;
             k.data_size = 0x1800;
             k.phdrs = {kernel::load(0, 0x1000000, 0x1800, 0x1800)};
             k.entry = 0x1000100;
         },
         sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr)},
        // The headers and a note inside the first segment: each input byte
        // is counted once however the ranges nest.
        {"no section headers, the headers and a note inside the first segment",
         [&](kernel& k) {
             k.section_headers = false;
             k.data_size = 0x1800;
             Elf64_Phdr note{};
             note.p_type = PT_NOTE;
             note.p_offset = 0x100;
             note.p_filesz = 0x20;
             k.phdrs = {kernel::load(0, 0x1000000, 0x1800, 0x1800), note};
             k.entry = 0x1000200;
         },
         sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr)},
        // A segment without file bytes adds no zeros up to its destination:
        // its header is left out.  Its memory may reach the end of the
        // kernel's 1 GiB virtual window.
        {"no file bytes up to the end of the virtual window",
         [&](kernel& k) {
             k.phdrs.push_back(flags(kernel::load(0x2000, 0x3fe00000, 0, 0x200000), PF_R | PF_W));
         }},
        // The section-header count lies in section 0 (e_shnum 0): the
        // sections are all read, the relocations with them.
        {"section-header count in section 0",
         [&](kernel& k) {
             k.shnum_in_section0 = true;
             k.text_relocs = {{V + 0x10, R_X86_64_64, 1}, {V + 0x20, R_X86_64_32S, 1}};
         }},
        // The real count lies in section 0; the carried file header gets it.
        {"program-header count PN_XNUM",
         [&](kernel& k) {
             k.phnum_in_section0 = true;
             k.phdrs.push_back(flags(kernel::load(0x2000, 0x1002000, 0x800, 0x800), PF_R | PF_W));
         }},
        // As many carried headers as the unpacker's heap holds, besides one
        // of a segment without file bytes.
        {"as many program headers as the unpacker's heap holds",
         [&](kernel& k) {
             k.phdrs.resize((packer::unpacker_heap_bytes - 1) / sizeof(Elf64_Phdr));  // 3510
             k.phdrs.push_back(flags(kernel::load(0x2000, 0x1002000, 0, 0x1000), PF_R | PF_W));
             k.phoff = 0x5000;
             k.data_size = k.phoff + k.phdrs.size() * sizeof(Elf64_Phdr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel k;
        for (uint64_t at = 0x1000; at < 0x5000; at += 0x100) k.patches.push_back({at + 0x40, {uint8_t(at >> 8), 0x5a}});
        c.change(k);
        if (!k.section_headers) k.patches.clear();  // keep the headers the first segment holds
        // Marks in the segments' bytes only, not in the sections and
        // section headers that follow them.
        std::erase_if(k.patches, [&](const fixture::patch& p) { return p.file_offset >= k.data_size; });
        const std::vector<uint8_t> elf = k.bytes();
        packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.sites.sites64.size() + r.sites.sites32.size(), k.text_relocs.size());
        // The carried file: what it keeps of the input, what it repeats,
        // and the zeros it adds.
        const packer::payload_constants& n = r.constants;
        EXPECT_EQ(n.elf_size + n.elf_bytes_dropped, elf.size() + c.repeated + n.gap_bytes);
        if (c.mem_extent) EXPECT_EQ(n.kernel_mem_extent, c.mem_extent);
        std::vector<uint8_t> content = decompress(r.payload);
        EXPECT_EQ(fixture::carried_layout_problem(content, r.constants.elf_size), "");
        EXPECT_EQ(fixture::unpack_problem(elf, r), "");
    }
}

// Random kernels whose segments do not overlap in memory, in random header
// order, at random file offsets, with areas without file bytes of up to
// 6 MiB, with the program headers at the start or after the segments: each
// is taken, carried by the in-place rules and unpacked into its memory
// image.
TEST(Packer, RandomLayoutsUnpackIntoTheirMemoryImage) {
    std::mt19937_64 rng(0x5eed38);
    auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
    for (int draw = 0; draw < 100; draw++) {
        SCOPED_TRACE("draw " + std::to_string(draw));
        const size_t n = 1 + below(4);
        // In memory order, the code first, at the load address.
        std::vector<Elf64_Phdr> mem;
        uint64_t paddr = 0x1000000;
        for (size_t i = 0; i < n; i++) {
            const uint64_t filesz = i == 0 ? 0x400 + below(0x1000) : below(5) == 0 ? 0 : 1 + below(0x1400);
            const uint64_t bss = below(4) == 0 ? below(0x600000) : below(0x2000);
            Elf64_Phdr p = kernel::load(0, paddr, filesz, filesz + bss);
            p.p_flags = i == 0 ? PF_R | PF_X : PF_R | PF_W;
            mem.push_back(p);
            paddr = (p.p_paddr + p.p_memsz + 0xfff) / 0x1000 * 0x1000 + 0x1000 * below(3);
        }
        // Header order and file order, each drawn.
        std::vector<size_t> header_order(n), file_order(n);
        for (size_t i = 0; i < n; i++) header_order[i] = file_order[i] = i;
        std::shuffle(header_order.begin(), header_order.end(), rng);
        std::shuffle(file_order.begin(), file_order.end(), rng);
        kernel k;
        const bool headers_last = below(3) == 0;
        uint64_t at = headers_last ? sizeof(Elf64_Ehdr) : sizeof(Elf64_Ehdr) + n * sizeof(Elf64_Phdr);
        for (size_t m : file_order) {
            at += below(0x800);
            mem[m].p_offset = at;
            at += mem[m].p_filesz;
            std::vector<uint8_t> bytes(mem[m].p_filesz);
            for (auto& b : bytes) b = uint8_t(rng());
            k.patches.push_back({at - bytes.size(), bytes});
        }
        if (headers_last) {
            k.phoff = (at + 7) / 8 * 8;
            at = k.phoff + n * sizeof(Elf64_Phdr);
        }
        k.data_size = at;
        k.phdrs.clear();
        for (size_t h : header_order) {
            if (h == 0) k.text_segment = k.phdrs.size();
            k.phdrs.push_back(mem[h]);
        }
        k.entry = mem[0].p_paddr + below(mem[0].p_filesz);
        // Absolute fields anywhere in the segments' file bytes.
        std::set<uint64_t> fields;
        for (int f = 0; f < 6; f++) {
            const Elf64_Phdr& p = mem[below(n)];
            if (p.p_filesz >= 8) fields.insert(p.p_vaddr + below(p.p_filesz / 8) * 8);
        }
        for (uint64_t f : fields) k.text_relocs.push_back({f, below(2) ? uint32_t(R_X86_64_64) : R_X86_64_32S, 1});

        const std::vector<uint8_t> elf = k.bytes();
        packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.sites.sites64.size() + r.sites.sites32.size(), fields.size());
        // It keeps all of the input but the padding, and adds gaps.
        EXPECT_EQ(r.constants.elf_size + r.constants.elf_bytes_dropped, elf.size() + r.constants.gap_bytes);
        std::vector<uint8_t> content = decompress(r.payload);
        EXPECT_EQ(fixture::carried_layout_problem(content, r.constants.elf_size), "");
        ASSERT_EQ(fixture::unpack_problem(elf, r), "");
    }
}

// The code ranges made read-only and executable come from the sections of
// the PT_LOAD segments, whatever the segments' flags: the first from the
// load address, one more; each from a segment's first code section
// (allocated, executable, not writable) up to the first allocated section
// after it that is not code, rounded out to pages that nothing written
// shares.  A segment without sections has only its flags to go on.  The
// entry point must lie in one of them.
TEST(Packer, CodeRangesFromTheCodeSections) {
    struct range_case {
        const char* what;
        std::function<void(kernel&)> change;
        uint64_t text, second_offset, second_size;
        const char* refusal;     // null: packed
        const char* why = nullptr;  // where the first range ends, as the summary says
        const char* why2 = nullptr;     // where the second range ends
        const char* starts2 = nullptr;  // where the second range starts, when not at its segment's start
    };
    auto rx = [](uint64_t off, uint64_t paddr, uint64_t size) { return kernel::load(off, paddr, size, size); };
    auto flags = [](Elf64_Phdr p, uint32_t f) {
        p.p_flags = f;
        return p;
    };
    // One read-and-execute segment of 0x4000 bytes: .text of text_size
    // bytes, then the given sections.
    auto code_then = [&](uint64_t text_size, std::vector<kernel::section> sections) {
        return [=](kernel& k) {
            k.data_size = 0x6000;
            k.phdrs = {rx(0x1000, 0x1000000, 0x4000)};
            k.text_size = text_size;
            k.data_sections = sections;
        };
    };
    // Code, then a segment that holds only a writable and executable
    // section, entered at the given address.
    auto writable_code_alone = [&](uint64_t entry) {
        return [=](kernel& k) {
            k.data_size = 0x6000;
            k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1002000, 0x1000), PF_R | PF_W | PF_X)};
            k.data_sections = {{V + 0x2000, 0x1000, SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR}};
            k.entry = entry;
        };
    };
    // A name of 200 bytes, printed up to its 128th.
    const std::string long_name = ".text." + std::string(194, 'x');
    const std::string long_name_refusal = "code section .text." + std::string(122, 'x') +
                                          "... [0xffffffff81003000, +0x100) lies in no PT_LOAD segment";
    const range_case cases[] = {
        {"one code segment, end rounded to a page", [](kernel& k) { k.phdrs[0].p_memsz = 0x1801; }, 0x2000, 0, 0,
         nullptr, "the end of PT_LOAD segment 0, which holds no data after its code, rounded up to its page"},
        // A kernel's code segment holds its read-only data after its code;
        // the range ends where that data starts, not with the segment.
        {"code then read-only data in one segment",
         code_then(0x2000, {{V + 0x3000, 0x1000, SHF_ALLOC, ".rodata.str"}, {V + 0x2000, 0x1000, SHF_ALLOC, ".rodata"}}),
         0x2000, 0, 0, nullptr,
         "the start of .rodata (offset 0x2000), the first section after the code of PT_LOAD segment 0 that is not "
         "code"},
        // Read-only data sharing the code's last page becomes executable
        // with it: nothing writes it.
        {"read-only data starting inside the code's last page",
         code_then(0x1810, {{V + 0x1810, 0x27f0, SHF_ALLOC, ".rodata"}}),
         0x2000, 0, 0, nullptr,
         "the start of .rodata (offset 0x1810), the first section after the code of PT_LOAD segment 0 that is not "
         "code, rounded up to its page"},
        // Data that the kernel writes before it makes it read-only carries
        // SHF_WRITE inside the code segment.
        {"code then data written at entry in one segment",
         code_then(0x1000, {{V + 0x1000, 0x1000, SHF_ALLOC | SHF_WRITE, ".data..ro_after_init"},
                            {V + 0x2000, 0x2000, SHF_ALLOC, ".rodata"}}),
         0x1000, 0, 0, nullptr,
         "the start of .data..ro_after_init (offset 0x1000), the first section after the code of PT_LOAD segment 0 "
         "that is not code"},
        {"code then data written at entry, inside the code's last page",
         code_then(0x1800, {{V + 0x1800, 0x800, SHF_ALLOC | SHF_WRITE, ".data..ro_after_init"}}),
         0, 0, 0,
         "the code of PT_LOAD segment 0 ends at 0x1001800 inside a page that the writable section "
         ".data..ro_after_init shares (a section written to must start on a 4 KiB boundary)"},
        // As in a kernel's init segment: the range ends at the data, and
        // the code after it is left out.
        {"code after data in one segment",
         code_then(0x1000, {{V + 0x1000, 0x1000, SHF_ALLOC, ".rodata"},
                            {V + 0x2000, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".text.late"}}),
         0x1000, 0, 0, nullptr,
         "the start of .rodata (offset 0x1000), the first section after the code of PT_LOAD segment 0 that is not "
         "code; code after it (.text.late at offset 0x2000) stays outside the range"},
        {"entry point in code left outside the range",
         [&](kernel& k) {
             code_then(0x1000, {{V + 0x1000, 0x1000, SHF_ALLOC, ".rodata"},
                                {V + 0x2000, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".text.late"}})(k);
             k.entry = 0x1002000;
         },
         0, 0, 0,
         "entry point 0x1002000 (a physical address) lies in no code range, so firmware that makes new memory "
         "non-executable could not run it"},
        // A kernel's init segment: data, then init code, then init data;
        // the kernel is entered in its init code.
        {"data, then code, then data in one segment",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000),
                        flags(kernel::load(0x3000, 0x1002000, 0x2800, 0x2800), PF_R | PF_W | PF_X)};
             k.data_sections = {{V + 0x2000, 0x1000},
                                {V + 0x3000, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"},
                                {V + 0x4000, 0x800, SHF_ALLOC | SHF_WRITE, ".init.data"}};
             k.entry = 0x1003010;
         },
         0x1000, 0x3000, 0x1000, nullptr, "the end of PT_LOAD segment 0, which holds no data after its code",
         "the start of .init.data (offset 0x4000), the first section after the code of PT_LOAD segment 1 that is "
         "not code",
         ".init.text (offset 0x3000), the first code section of PT_LOAD segment 1"},
        {"code starting inside a page after read-only data",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), rx(0x3000, 0x1002000, 0x2000)};
             k.data_sections = {{V + 0x2000, 0x800, SHF_ALLOC, ".rodata"},
                                {V + 0x2800, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"}};
         },
         0x1000, 0x2000, 0x2000, nullptr, nullptr, "the end of PT_LOAD segment 1, which holds no data after its code",
         ".init.text (offset 0x2800), the first code section of PT_LOAD segment 1, rounded down to its page"},
        {"code starting inside a page after written data",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), rx(0x3000, 0x1002000, 0x2000)};
             k.data_sections = {{V + 0x2000, 0x800}, {V + 0x2800, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"}};
         },
         0, 0, 0,
         "the code of PT_LOAD segment 1 starts at 0x1002800 inside a page that the writable section .data shares (a "
         "section written to must end on a 4 KiB boundary)"},
        // Of several, the refusal names the lowest.
        {"code starting inside a page after two written sections",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), rx(0x3000, 0x1002000, 0x2000)};
             k.data_sections = {{V + 0x2000, 0x400},
                                {V + 0x2400, 0x400, SHF_ALLOC | SHF_WRITE, ".data.more"},
                                {V + 0x2800, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"}};
         },
         0, 0, 0,
         "the code of PT_LOAD segment 1 starts at 0x1002800 inside a page that the writable section .data shares (a "
         "section written to must end on a 4 KiB boundary)"},
        {"code and data",
         [&](kernel& k) { k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1002000, 0x800), PF_R | PF_W)}; },
         0x1000, 0, 0, nullptr},
        {"code, data, init code and data in one writable segment",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1002000, 0x1000), PF_R | PF_W),
                        flags(kernel::load(0x3000, 0x1003000, 0x2000, 0x3000), PF_R | PF_W | PF_X)};
             k.data_sections = {{V + 0x2000, 0x1000}, {V + 0x5000, 0x800, SHF_ALLOC | SHF_WRITE, ".bss", SHT_NOBITS},
                                {V + 0x3000, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"},
                                {V + 0x4000, 0x1000, SHF_ALLOC | SHF_WRITE, ".init.data"}};
         },
         0x1000, 0x3000, 0x1000, nullptr, "the end of PT_LOAD segment 0, which holds no data after its code"},
        {"no code at the load address",
         [&](kernel& k) {
             k.phdrs = {flags(rx(0x1000, 0x1000000, 0x1000), PF_R | PF_W), rx(0x2000, 0x1002000, 0x800)};
             k.text_segment = 1;
             k.entry = 0x1002000;
         },
         0, 0x2000, 0x1000, nullptr},
        // No .text: a segment that holds no section and is not executable.
        {"no code at all",
         [](kernel& k) {
             k.phdrs[0].p_flags = PF_R | PF_W;
             k.text_segment = 1;
         },
         0, 0, 0,
         "entry point 0x1000000 (a physical address) lies in no code range, so firmware that makes new memory "
         "non-executable could not run it"},
        // Ranges are taken in address order, whatever the header order of a
        // segment without file data.
        {"code without file data listed first",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {kernel::load(0x5000, 0x1004000, 0, 0x1000), rx(0x1000, 0x1000000, 0x1000)};
         },
         0x1000, 0x4000, 0x1000, nullptr},
        // A writable section of no bytes holds nothing to write; one at the
        // segment's first byte leaves it no code.
        {"an empty writable section does not end the code",
         [&](kernel& k) {
             k.phdrs = {flags(rx(0x1000, 0x1000000, 0x2000), PF_R | PF_W | PF_X)};
             k.data_sections = {{V + 0x800, 0}, {V + 0x1000, 0x1000}};
         },
         0x1000, 0, 0, nullptr},
        // A section that is written is data, even when it is also
        // executable (a kernel keeps a page of code in its data): it ends
        // the code before it, and starts no range of its own.
        {"a writable and executable section after code ends it",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {flags(kernel::load(0x1000, 0x1000000, 0x3000, 0x3000), PF_R | PF_W | PF_X)};
             k.text_size = 0x1000;
             k.data_sections = {{V + 0x1000, 0x1000, SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR},
                                {V + 0x2000, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".text.late"}};
         },
         0x1000, 0, 0, nullptr,
         "the start of .data (offset 0x1000), the first section after the code of PT_LOAD segment 0 that is not "
         "code; code after it (.text.late at offset 0x2000) stays outside the range"},
        {"a writable and executable section alone in its segment", writable_code_alone(0x1000000), 0x1000, 0, 0,
         nullptr},
        {"entry point in a writable and executable section", writable_code_alone(0x1002010), 0, 0, 0,
         "entry point 0x1002010 (a physical address) lies in no code range, so firmware that makes new memory "
         "non-executable could not run it"},
        // A code section gives a range in a segment that is not flagged
        // executable.
        {"code in a segment not flagged executable",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1002000, 0x2000), PF_R | PF_W)};
             k.data_sections = {{V + 0x2000, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"}, {V + 0x3000, 0x1000}};
         },
         0x1000, 0x2000, 0x1000, nullptr, nullptr,
         "the start of .data (offset 0x3000), the first section after the code of PT_LOAD segment 1 that is not "
         "code"},
        // As a kernel of the newest layout is linked: writable read-only
        // data after the main code; a segment flagged writable and not
        // executable that holds a writable and executable section first,
        // then the init code that holds the entry point, then init data.
        {"entry point in code of a segment not flagged executable, after writable code",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x2000), flags(rx(0x3000, 0x1002000, 0x3000), PF_R | PF_W)};
             k.text_size = 0x1000;
             k.data_sections = {{V + 0x1000, 0x800, SHF_ALLOC | SHF_WRITE, ".rodata"},
                                {V + 0x1800, 0x800, SHF_ALLOC, ".notes"},
                                {V + 0x2000, 0x1000, SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR},
                                {V + 0x3000, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"},
                                {V + 0x4000, 0x1000, SHF_ALLOC | SHF_WRITE, ".init.data"}};
             k.entry = 0x1003010;
         },
         0x1000, 0x3000, 0x1000, nullptr,
         "the start of .rodata (offset 0x1000), the first section after the code of PT_LOAD segment 0 that is not "
         "code",
         "the start of .init.data (offset 0x4000), the first section after the code of PT_LOAD segment 1 that is "
         "not code",
         ".init.text (offset 0x3000), the first code section of PT_LOAD segment 1"},
        {"writable code whose data starts at its first byte",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1002000, 0x1000), PF_R | PF_W | PF_X),
                        rx(0x3000, 0x1003000, 0x1000)};
             k.data_sections = {{V + 0x2000, 0x1000}};
         },
         0x1000, 0x3000, 0x1000, nullptr},
        // A segment whose first section is data has no code to protect,
        // wherever it starts.
        {"an executable segment without code that does not start on a page",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2800, 0x1002800, 0x800), PF_R | PF_W | PF_X)};
             k.data_sections = {{V + 0x2800, 0x800}};
         },
         0x1000, 0, 0, nullptr},
        // Code that starts inside a page shares it with nothing else here.
        {"code that does not start on a page",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), rx(0x2800, 0x1002800, 0x800)};
         },
         0x1000, 0x2000, 0x1000, nullptr},
        {"code page shared with data below it",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1001000, 0x800), PF_R | PF_W),
                        rx(0x2800, 0x1001800, 0x800)};
         },
         0, 0, 0, "PT_LOAD segment 2 shares the first page of its code with segment 1"},
        {"three code segments",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), rx(0x3000, 0x1002000, 0x1000), rx(0x5000, 0x1004000, 0x1000)};
         },
         0, 0, 0,
         "PT_LOAD segment 2 holds a third code range; the image makes two executable (one from the load address, "
         "one more)"},
        {"two code segments, neither at the load address",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {flags(rx(0x1000, 0x1000000, 0x1000), PF_R | PF_W), rx(0x3000, 0x1002000, 0x1000),
                        rx(0x5000, 0x1004000, 0x1000)};
             k.text_segment = 1;
             k.entry = 0x1002000;
         },
         0, 0, 0,
         "neither code range starts at the load address (PT_LOAD segment 1's at offset 0x2000, segment 2's at offset "
         "0x4000); of two code ranges the image needs the first to start there"},
        // A segment that holds nothing at all shares no page with the code.
        {"an empty segment in the code's last page",
         [&](kernel& k) {
             k.phdrs = {rx(0x1000, 0x1000000, 0x800), flags(kernel::load(0x1c00, 0x1000c00, 0, 0), PF_R | PF_W)};
         },
         0x1000, 0, 0, nullptr},
        {"code page shared with data",
         [&](kernel& k) { k.phdrs = {rx(0x1000, 0x1000000, 0x800), flags(rx(0x1800, 0x1000800, 0x800), PF_R | PF_W)}; },
         0, 0, 0, "PT_LOAD segment 0 shares the last page of its code with segment 1"},
        // The ranges are read segment by segment: code that runs on into
        // the next segment, or lies in none, would lie in no range.
        {"code that runs on into a read-only segment",
         [&](kernel& k) {
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1001000, 0x1000), PF_R)};
             k.text_size = 0x1800;
         },
         0, 0, 0,
         "code section .text [0xffffffff81000000, +0x1800) runs past the end of PT_LOAD segment 0 at "
         "0xffffffff81001000; a section must lie wholly inside one segment"},
        {"code that runs on into a writable segment",
         [&](kernel& k) {
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1001000, 0x1000), PF_R | PF_W)};
             k.text_size = 0x1800;
         },
         0, 0, 0,
         "code section .text [0xffffffff81000000, +0x1800) runs past the end of PT_LOAD segment 0 at "
         "0xffffffff81001000; a section must lie wholly inside one segment"},
        {"code that runs past the last segment",
         [&](kernel& k) {
             k.data_sections = {{V + 0x1f00, 0x200, SHF_ALLOC | SHF_EXECINSTR, ".text.tail"}};
         },
         0, 0, 0,
         "code section .text.tail [0xffffffff81001f00, +0x200) runs past the end of PT_LOAD segment 0 at "
         "0xffffffff81002000; a section must lie wholly inside one segment"},
        {"code in no segment",
         [&](kernel& k) {
             k.data_sections = {{V + 0x3000, 0x100, SHF_ALLOC | SHF_EXECINSTR, ".text.lost"}};
         },
         0, 0, 0, "code section .text.lost [0xffffffff81003000, +0x100) lies in no PT_LOAD segment"},
        {"code below every segment",
         [&](kernel& k) {
             k.data_sections = {{V - 0x1000, 0x100, SHF_ALLOC | SHF_EXECINSTR, ".text.low"}};
         },
         0, 0, 0, "code section .text.low [0xffffffff80fff000, +0x100) lies in no PT_LOAD segment"},
        // So must every allocated section, and one with file bytes inside
        // its segment's file bytes.  Data that ran on into the next
        // segment would be written in its code made read-only.
        {"data that runs on into the next segment's code",
         [&](kernel& k) {
             k.phdrs = {flags(rx(0x1000, 0x1000000, 0x1000), PF_R | PF_W), rx(0x2000, 0x1001000, 0x1000)};
             k.text_segment = 1;
             k.entry = 0x1001000;
             k.data_sections = {{V, 0x1800}};
         },
         0, 0, 0,
         "section .data [0xffffffff81000000, +0x1800) runs past the end of PT_LOAD segment 0 at 0xffffffff81001000; "
         "a section must lie wholly inside one segment"},
        // Its end would wrap past 2^64 to below the code's last page.
        {"data whose size wraps",
         [&](kernel& k) {
             k.phdrs = {rx(0x1000, 0x1000000, 0x2000)};
             k.text_size = 0x800;
             k.data_sections = {{V + 0x900, 0xffffffffffffff00ull}};
         },
         0, 0, 0,
         "section .data [0xffffffff81000900, +0xffffffffffffff00) runs past the end of PT_LOAD segment 0 at "
         "0xffffffff81002000; a section must lie wholly inside one segment"},
        {"code with file bytes past its segment's",
         [&](kernel& k) {
             k.phdrs = {kernel::load(0x1000, 0x1000000, 0x800, 0x2000)};
             k.text_size = 0x1800;
         },
         0, 0, 0,
         "code section .text [0xffffffff81000000, +0x1800) runs past the file bytes of PT_LOAD segment 0, which end "
         "at 0xffffffff81000800: its bytes past them would boot as zeros"},
        {"data with file bytes where its segment has none",
         [&](kernel& k) { k.data_sections = {{V + 0x1000, 0x800}}; },
         0, 0, 0,
         "section .data [0xffffffff81001000, +0x800) runs past the file bytes of PT_LOAD segment 0, which end at "
         "0xffffffff81001000: its bytes past them would boot as zeros"},
        // Without file bytes it may lie there, and ends the code.
        {"zero-initialised data after the segment's file bytes",
         [&](kernel& k) { k.data_sections = {{V + 0x1000, 0x1000, SHF_ALLOC | SHF_WRITE, ".bss", SHT_NOBITS}}; },
         0x1000, 0, 0, nullptr,
         "the start of .bss (offset 0x1000), the first section after the code of PT_LOAD segment 0 that is not "
         "code"},
        // Thread-local zero-initialised data takes no memory of its own:
        // it neither leaves the segment nor ends the code.
        {"thread-local zero-initialised data past the segment's end",
         [&](kernel& k) {
             k.data_sections = {{V + 0x1800, 0x1000, SHF_ALLOC | SHF_WRITE | SHF_TLS, ".tbss", SHT_NOBITS}};
         },
         0x2000, 0, 0, nullptr, "the end of PT_LOAD segment 0, which holds no data after its code"},
        // A name is printed on one line whatever bytes it holds, and cut
        // when long.
        {"a section whose name holds control bytes",
         [&](kernel& k) {
             k.data_sections = {{V + 0x1f00, 0x200, SHF_ALLOC | SHF_EXECINSTR, ".te\nxt\x01\\\xff"}};
         },
         0, 0, 0,
         "code section .te\\nxt\\x01\\\\\\xff [0xffffffff81001f00, +0x200) runs past the end of PT_LOAD segment 0 at "
         "0xffffffff81002000; a section must lie wholly inside one segment"},
        {"a section whose name is long",
         [&](kernel& k) { k.data_sections = {{V + 0x3000, 0x100, SHF_ALLOC | SHF_EXECINSTR, long_name.c_str()}}; },
         0, 0, 0, long_name_refusal.c_str()},
        {"writable code whose data starts inside a page",
         [&](kernel& k) {
             k.phdrs = {flags(rx(0x1000, 0x1000000, 0x2000), PF_R | PF_W | PF_X)};
             k.data_sections = {{V + 0x1800, 0x800}};
         },
         0, 0, 0,
         "the code of PT_LOAD segment 0 ends at 0x1001800 inside a page that the writable section .data shares (a "
         "section written to must start on a 4 KiB boundary)"},
        {"writable code whose data starts inside a page, in two sections listed the other way round",
         [&](kernel& k) {
             k.phdrs = {flags(rx(0x1000, 0x1000000, 0x2000), PF_R | PF_W | PF_X)};
             k.data_sections = {{V + 0x1c00, 0x400, SHF_ALLOC | SHF_WRITE, ".data.late"}, {V + 0x1800, 0x400}};
         },
         0, 0, 0,
         "the code of PT_LOAD segment 0 ends at 0x1001800 inside a page that the writable section .data shares (a "
         "section written to must start on a 4 KiB boundary)"},
        // A section that starts where a segment ends lies in the next one.
        {"a writable and executable segment whose next segment's section starts at its end",
         [&](kernel& k) {
             k.data_size = 0x6000;
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1002000, 0x1000), PF_R | PF_W | PF_X),
                        flags(rx(0x3000, 0x1003000, 0x1000), PF_R | PF_W)};
             k.data_sections = {{V + 0x3000, 0x1000}};
         },
         0, 0, 0,
         "PT_LOAD segment 1 is writable and executable, and no section of the kernel lies in it to tell its code "
         "from the data it writes (the firmware would make both read-only)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel k;
        c.change(k);
        packer::pack_result r;
        if (!packs_unless_refused(k, c.refusal, r)) continue;
        EXPECT_EQ(r.constants.kernel_text_extent, c.text);
        EXPECT_EQ(r.constants.second_exec_offset, c.second_offset);
        EXPECT_EQ(r.constants.second_exec_size, c.second_size);
        if (c.why) EXPECT_EQ(r.code_range_ends[0], c.why);
        if (c.why2) EXPECT_EQ(r.code_range_ends[1], c.why2);
        EXPECT_EQ(r.code_range_starts[1], c.starts2 ? c.starts2 : "");
        EXPECT_EQ(r.code_range_starts[0], "");
        EXPECT_EQ(r.code_range_ends[0].empty(), c.text == 0);
        EXPECT_EQ(r.code_range_ends[1].empty(), c.second_size == 0);
        // Every shape is carried so that the unpacker can move it in place.
        std::vector<uint8_t> content = decompress(r.payload);
        EXPECT_EQ(fixture::carried_layout_problem(content, r.constants.elf_size), "");
    }
}

TEST(Packer, ConstantsFileDefinesGlobalAbsoluteSymbols) {
    packer::payload_constants c;
    c.payload_compressed_length = 0x1234;
    c.payload_decompressed_length = 0x56789;
    c.kernel_mem_extent = 0x3e30000;
    c.kernel_reloc_limit = 0x39aa000;
    c.kernel_entry_offset = 0x10;
    c.decompression_margin = 131202;
    c.kernel_text_extent = 0x1800000;
    c.second_exec_offset = 0x347b000;
    c.second_exec_size = 0xbb000;
    std::string s = packer::constants_assembly(c, "kernel.elf");
    for (const char* line :
         {"\t.globl payload_compressed_length_value\n\t.set payload_compressed_length_value, 0x1234\n",
          "\t.set payload_decompressed_length_value, 0x56789\n",
          "\t.set kernel_mem_extent_value, 0x3e30000\n",
          "\t.set kernel_reloc_limit_value, 0x39aa000\n",
          "\t.set kernel_entry_offset_value, 0x10\n",
          "\t.set payload_decompression_margin_value, 0x20082\n",
          "\t.set kernel_text_extent_value, 0x1800000\n",
          "\t.set second_exec_offset_value, 0x347b000\n",
          "\t.set second_exec_size_value, 0xbb000\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line;
}

}  // namespace
