// The payload the packer makes of small kernels written in the test: its
// format, the relocation lists it carries, the ELF file it carries laid
// out anew for the unpacker's in-place moves (every layout of segments
// that do not overlap, unpacked by the image's own unpacker), and the
// constants file.
#include "packer.h"
#include "unit/packer/fixture_elf.h"
#include "unit/packer/packer_checks.h"
#include "unit/packer/relocation_lists.h"
#include "unit/packer/unpack_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <tuple>

namespace {

using fixture::kernel;
using namespace packer_checks;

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
        {V + 0xffc, R_X86_64_32S, 1},             // last four bytes of the first
    };
    k.patches = {{0x1000 + 0x50, {0x48, 0x8d, 0x05}}};
    k.debug_relocs = {{0x4, R_X86_64_32, 1}, {0x8, R_X86_64_DTPOFF32, 1}};  // not loaded
    std::vector<uint8_t> elf = k.bytes();

    packer::pack_result r = packer::pack_kernel(elf, {.level = 3});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sites.sites64, (std::vector<uint64_t>{0x8, 0x10, 0x27f8}));
    EXPECT_EQ(r.sites.sites32, (std::vector<uint64_t>{0x20, 0xffc}));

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
    EXPECT_EQ(c.reloc32_count, 2u);
    EXPECT_EQ(c.payload_compressed_length, r.payload.size());

    // The content: ELF, 0, 64-bit list, 0, 32-bit list; entries are the
    // fields' link addresses' low halves.
    std::vector<uint8_t> content = decompress(r.payload);
    ASSERT_EQ(content.size(), c.elf_size + 4 * 7);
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
    EXPECT_EQ(u32_at(content, e + 24), 0x81000ffcu);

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

// The in-place rules are the carried file's, which the packer lays out: any
// kernel whose segments do not overlap in memory is taken, whatever its own
// file offsets, and unpacks into its memory image.  Each shape here broke
// the rules in its own file.
TEST(Packer, TakesAnyLayoutOfSegmentsThatDoNotOverlap) {
    auto flags = [](Elf64_Phdr p, uint32_t f) {
        p.p_flags = f;
        return p;
    };
    auto note_header = [](uint64_t offset) {
        Elf64_Phdr note{};
        note.p_type = PT_NOTE;
        note.p_flags = PF_R;
        note.p_offset = offset;
        note.p_filesz = 0x20;
        return note;
    };
    // A data segment whose 0x800 bytes lie at file offset 0x2400 and are
    // carried at 0x2000, its destination, with a note section of 0x20 bytes
    // at `at` - 0x2000 into it, named by a PT_NOTE header.
    auto note_in_data = [&](kernel& k, uint64_t at) {
        k.phdrs.push_back(flags(kernel::load(0x2400, 0x1002000, 0x800, 0x800), PF_R | PF_W));
        k.phdrs.push_back(note_header(0x400 + at));
        k.data_sections = {{V + at, 0x20, SHF_ALLOC, ".notes", SHT_NOTE}};
        k.patches.push_back({0x400 + at, std::vector<uint8_t>(0x20, 0x4e)});
    };
    const struct {
        const char* what;
        std::function<void(kernel&)> change;
        uint64_t repeated = 0;  // bytes of the input the carried file holds twice
        uint64_t mem_extent = 0;  // the kernel's memory extent, when checked
        uint64_t note_at = 0;     // where the carried PT_NOTE header points, when checked
        uint64_t note_bytes = 0;  // with it: bytes of the note carried after the segments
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
        // lld leaves a segment without file bytes at the file's end; with
        // the section headers stripped, that is the file's size.
        {"no file bytes at the end of a file without section headers",
         [&](kernel& k) {
             k.section_headers = false;
             k.phdrs.push_back(flags(kernel::load(0x3000, 0x1002000, 0, 0x1000), PF_R | PF_W));
         }},
        // A note that is the first or the last section of a segment is
        // carried once, inside the segment's bytes.
        {"a note at the start of a segment",
         [&](kernel& k) { note_in_data(k, 0x2000); }, 0, 0, 0x2000},
        {"a note at the end of a segment",
         [&](kernel& k) { note_in_data(k, 0x27e0); }, 0, 0, 0x27e0},
        // A note that no segment holds follows the segments at the next
        // 8-byte boundary, after every byte of the last.
        {"a note after a segment of 9 bytes",
         [&](kernel& k) {
             k.phdrs.push_back(flags(kernel::load(0x2000, 0x1002000, 9, 9), PF_R | PF_W));
             k.phdrs.push_back(note_header(0x2800));
             k.patches.push_back({0x2000, std::vector<uint8_t>(9, 0xda)});
             k.patches.push_back({0x2800, std::vector<uint8_t>(0x20, 0x4e)});
         },
         0, 0, 0x2010, 0x20},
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
        if (c.note_at) {
            Elf64_Phdr note{};
            for (size_t i = 0; i < k.phdrs.size() && note.p_type != PT_NOTE; i++)
                memcpy(&note, content.data() + sizeof(Elf64_Ehdr) + i * sizeof note, sizeof note);
            EXPECT_EQ(note.p_offset, c.note_at);
            EXPECT_EQ(n.note_bytes, c.note_bytes);
            EXPECT_TRUE(std::equal(content.begin() + note.p_offset, content.begin() + note.p_offset + 0x20,
                                   std::vector<uint8_t>(0x20, 0x4e).begin()));
        }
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
