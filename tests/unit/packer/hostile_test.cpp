// Kernel files of hostile counts and names.  Each of these tests has a time
// limit of its own under ctest, far above what a pass in address order
// needs, far below what one that grows as the product of two counts needs:
// a test that passes by the limit of the whole run is no test.
#include "packer.h"
#include "unit/packer/fixture_elf.h"
#include "unit/packer/packer_checks.h"

#include <gtest/gtest.h>

namespace {

using fixture::kernel;
using namespace packer_checks;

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

// 200,000 notes linked after the code, outside every segment, and 65,536
// relocations, each of whose symbols is looked for among the notes: a
// search in address order, not a walk of them all.
TEST(PackerHostile, ManyNotesOutsideTheSegments) {
    constexpr uint64_t fields = 0x10000, notes = 200000;
    kernel k = fixture::many_segments(0, fields);
    const uint64_t code = k.phdrs[0].p_filesz;
    for (uint64_t i = 0; i < notes; i++)
        k.data_sections.push_back({V + code + 0x10 * i, 0x10, SHF_ALLOC, ".notes", SHT_NOTE});
    const std::vector<uint8_t> elf = k.bytes();

    packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.constants.reloc64_count, fields);
}

// Names are looked up only for a refusal or the summary: libelf scans a
// name table whose last byte is not NUL on each lookup, and a name may be
// megabytes long.  Here the section names and the symbol names are one
// table of 16 MiB with no NUL at all, named by 100,000 empty relocation
// sections, by the compressed symbol table that they link (whose symbols
// none of them needs) and by 65,536 relocations.
TEST(PackerHostile, LongNames) {
    constexpr uint64_t fields = 0x10000, sections = 100000, names = 16 << 20;
    kernel k = fixture::many_segments(0, fields);
    k.shnum_in_section0 = true;
    k.edit_sections = [](std::vector<Elf64_Shdr>& sh) {
        Elf64_Shdr compressed = sh[3];
        compressed.sh_flags |= SHF_COMPRESSED;
        sh.push_back(compressed);
        Elf64_Shdr empty = sh[5];
        empty.sh_size = 0;
        empty.sh_link = uint32_t(sh.size() - 1);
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

}  // namespace
