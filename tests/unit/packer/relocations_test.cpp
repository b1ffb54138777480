// The relocations the packer carries: a kernel with none, and how a
// relocation's symbol decides whether its field moves with the kernel.
#include "packer.h"
#include "unit/packer/fixture_elf.h"
#include "unit/packer/packer_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using fixture::kernel;
using namespace packer_checks;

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

}  // namespace
