// Small kernel ELF files written byte by byte, for the packer's tests.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

inline constexpr uint64_t virt_minus_phys = 0xffffffff80000000ull;

struct reloc {
    uint64_t offset;  // link virtual address of the field
    uint32_t type;
    uint32_t sym;     // 1: a symbol in .text, 2: an absolute symbol
    int64_t addend = 0;
};

struct patch {
    uint64_t file_offset;
    std::vector<uint8_t> bytes;
};

// One kernel: by default a single PT_LOAD of 0x1000 bytes at file offset
// 0x1000 placed at physical 16 MiB, 2 MiB aligned, entered at its start.
struct kernel {
    uint8_t elf_class = ELFCLASS64;
    uint16_t machine = EM_X86_64;
    uint16_t type = ET_EXEC;
    uint64_t entry = 0x1000000;
    uint64_t data_size = 0x3000;  // file bytes reserved for segment data
    std::vector<Elf64_Phdr> phdrs{load(0x1000, 0x1000000, 0x1000, 0x2000)};
    std::vector<reloc> text_relocs;   // applied to .text (the first segment's data)
    std::vector<reloc> debug_relocs;  // applied to a non-allocated section
    std::vector<patch> patches;
    // Extra allocated sections (link virtual address, size, flags, name,
    // type, file offset): writable data with file bytes unless they say
    // otherwise, whose bytes lie where the segment that holds its address
    // loads them from.
    struct section {
        uint64_t addr, size;
        uint64_t flags = SHF_ALLOC | SHF_WRITE;
        const char* name = ".data";
        uint32_t type = SHT_PROGBITS;
        uint64_t offset = UINT64_MAX;  // UINT64_MAX: where its segment loads it from (0 in none, or no bytes)
    };
    std::vector<section> data_sections;
    // Symbols after the two above (3, 4, ...): an address and the index of
    // the section that defines it.
    struct symbol {
        uint64_t value;
        uint16_t shndx;
    };
    std::vector<symbol> more_symbols;
    // Relocation sections after the data sections, each applying to
    // section `info`.
    struct reloc_section {
        uint32_t info;
        std::vector<reloc> relocs;
        const char* name = ".rela.notes";
    };
    std::vector<reloc_section> more_relocs;
    uint64_t text_size = 0;  // bytes of .text (0: the first segment's file bytes)
    // The section that .rela.text says it applies to (index; 0: no
    // .rela.text at all, as in a kernel linked without --emit-relocs).
    uint32_t rela_text_info = 1;
    size_t text_segment = 0;      // the program header whose file bytes .text is
    uint64_t phoff = sizeof(Elf64_Ehdr);  // where the program headers lie in the file
    uint16_t phentsize = sizeof(Elf64_Phdr);
    // true: e_phnum is PN_XNUM (0xffff) and section 0 holds the real count.
    bool phnum_in_section0 = false;
    // false: no section header table nor anything only it describes, as in
    // a kernel whose section headers were stripped.
    bool section_headers = true;
    // true: e_shnum is 0 and section 0's sh_size holds the real count (so
    // too when the count does not fit e_shnum).
    bool shnum_in_section0 = false;
    // Changes the section headers before they are written (their order:
    // null, .text, .debug_info, .symtab, .strtab, .rela.text,
    // .rela.debug_info, .shstrtab, then data_sections, then more_relocs).
    std::function<void(std::vector<Elf64_Shdr>&)> edit_sections;
    uint64_t cut = 0;  // bytes cut from the end of the file, as an interrupted copy leaves it
    std::string abs_sym_name = "abs_sym";  // the name of symbol 2, the absolute one
    // Changes the whole file once it is written (and cut).
    std::function<void(std::vector<uint8_t>&)> edit_file;

    static Elf64_Phdr load(uint64_t offset, uint64_t paddr, uint64_t filesz, uint64_t memsz) {
        Elf64_Phdr p{};
        p.p_type = PT_LOAD;
        p.p_flags = PF_R | PF_X;
        p.p_offset = offset;
        p.p_paddr = paddr;
        p.p_vaddr = paddr + virt_minus_phys;
        p.p_filesz = filesz;
        p.p_memsz = memsz;
        p.p_align = 0x200000;
        return p;
    }

    const Elf64_Phdr* text() const { return text_segment < phdrs.size() ? &phdrs[text_segment] : nullptr; }
    uint64_t text_vaddr() const { return text() ? text()->p_vaddr : 0; }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f(data_size, 0);
        auto put = [&](uint64_t at, const void* p, size_t n) {
            if (f.size() < at + n) f.resize(at + n);
            memcpy(f.data() + at, p, n);
        };
        auto append = [&](const void* p, size_t n, size_t align = 8) {
            size_t at = (f.size() + align - 1) / align * align;
            put(at, p, n);
            return (uint64_t)at;
        };

        static const char shstr_text[] =
            "\0.text\0.debug_info\0.symtab\0.strtab\0.rela.text\0.rela.debug_info\0.shstrtab";
        std::string shstr(shstr_text, sizeof shstr_text);
        for (const auto& s : data_sections) shstr += std::string(s.name) + '\0';
        for (const auto& s : more_relocs) shstr += std::string(s.name) + '\0';
        auto name = [&](const char* n) { return (uint32_t)shstr.find(std::string(n) + '\0'); };
        std::string str = std::string("\0text_sym\0", 10) + abs_sym_name + '\0';

        std::vector<Elf64_Sym> syms(3 + more_symbols.size());
        syms[1].st_name = 1;
        syms[1].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
        syms[1].st_shndx = 1;
        syms[1].st_value = text_vaddr();
        syms[2].st_name = 10;
        syms[2].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
        syms[2].st_shndx = SHN_ABS;
        syms[2].st_value = 0x1234;
        for (size_t i = 0; i < more_symbols.size(); i++) {
            syms[3 + i].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
            syms[3 + i].st_shndx = more_symbols[i].shndx;
            syms[3 + i].st_value = more_symbols[i].value;
        }

        auto rela_bytes = [](const std::vector<reloc>& rs) {
            std::vector<Elf64_Rela> out;
            for (const auto& r : rs)
                out.push_back({r.offset, ELF64_R_INFO(r.sym, r.type), r.addend});
            return out;
        };
        auto rt = rela_bytes(text_relocs);
        auto rd = rela_bytes(debug_relocs);
        uint8_t debug_info[16] = {};

        Elf64_Ehdr eh{};
        memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = elf_class;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = type;
        eh.e_machine = machine;
        eh.e_version = EV_CURRENT;
        eh.e_entry = entry;
        eh.e_phoff = phoff;
        eh.e_ehsize = sizeof eh;
        eh.e_phentsize = phentsize;
        eh.e_phnum = phnum_in_section0 ? PN_XNUM : (uint16_t)phdrs.size();
        auto headers = [&] {
            put(0, &eh, sizeof eh);
            if (!phdrs.empty()) put(phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr));
            for (const auto& p : patches) put(p.file_offset, p.bytes.data(), p.bytes.size());
            f.resize(f.size() - std::min<uint64_t>(cut, f.size()));
            if (edit_file) edit_file(f);
            return f;
        };
        if (!section_headers) return headers();

        uint64_t off_debug = append(debug_info, sizeof debug_info);
        uint64_t off_sym = append(syms.data(), syms.size() * sizeof(Elf64_Sym));
        uint64_t off_str = append(str.data(), str.size(), 1);
        uint64_t off_rt = append(rt.data(), rt.size() * sizeof(Elf64_Rela));
        uint64_t off_rd = append(rd.data(), rd.size() * sizeof(Elf64_Rela));
        std::vector<uint64_t> off_more;
        for (const auto& m : more_relocs) {
            auto bytes = rela_bytes(m.relocs);
            off_more.push_back(append(bytes.data(), bytes.size() * sizeof(Elf64_Rela)));
        }
        uint64_t off_shstr = append(shstr.data(), shstr.size(), 1);

        Elf64_Shdr sh[8]{};
        if (phnum_in_section0) sh[0].sh_info = (uint32_t)phdrs.size();
        sh[1] = {name(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text_vaddr(),
                 text() ? text()->p_offset : 0, text_size ? text_size : text() ? text()->p_filesz : 0,
                 0, 0, 16, 0};
        sh[2] = {name(".debug_info"), SHT_PROGBITS, 0, 0, off_debug, sizeof debug_info, 0, 0, 1, 0};
        sh[3] = {name(".symtab"), SHT_SYMTAB, 0, 0, off_sym, syms.size() * sizeof(Elf64_Sym), 4, 1, 8, sizeof(Elf64_Sym)};
        sh[4] = {name(".strtab"), SHT_STRTAB, 0, 0, off_str, str.size(), 0, 0, 1, 0};
        if (rela_text_info)
            sh[5] = {name(".rela.text"), SHT_RELA, SHF_INFO_LINK, 0, off_rt,
                     rt.size() * sizeof(Elf64_Rela), 3, rela_text_info, 8, sizeof(Elf64_Rela)};
        sh[6] = {name(".rela.debug_info"), SHT_RELA, SHF_INFO_LINK, 0, off_rd,
                 rd.size() * sizeof(Elf64_Rela), 3, 2, 8, sizeof(Elf64_Rela)};
        sh[7] = {name(".shstrtab"), SHT_STRTAB, 0, 0, off_shstr, shstr.size(), 0, 0, 1, 0};
        std::vector<Elf64_Shdr> all(sh, sh + 8);
        auto offset_of = [&](const section& s) -> uint64_t {
            if (s.offset != UINT64_MAX) return s.offset;
            if (s.type == SHT_NOBITS) return 0;
            for (const auto& p : phdrs)
                if (p.p_type == PT_LOAD && s.addr >= p.p_vaddr && s.addr - p.p_vaddr < p.p_filesz)
                    return p.p_offset + (s.addr - p.p_vaddr);
            return 0;
        };
        for (const auto& s : data_sections)
            all.push_back({name(s.name), s.type, s.flags, s.addr, offset_of(s), s.size, 0, 0, 8, 0});
        for (size_t i = 0; i < more_relocs.size(); i++)
            all.push_back({name(more_relocs[i].name), SHT_RELA, SHF_INFO_LINK, 0, off_more[i],
                           more_relocs[i].relocs.size() * sizeof(Elf64_Rela), 3, more_relocs[i].info, 8,
                           sizeof(Elf64_Rela)});
        const bool count_in_section0 = shnum_in_section0 || all.size() >= SHN_LORESERVE;
        if (count_in_section0) all[0].sh_size = all.size();
        if (edit_sections) edit_sections(all);
        uint64_t off_sh = append(all.data(), all.size() * sizeof(Elf64_Shdr));

        eh.e_shoff = off_sh;
        eh.e_shentsize = sizeof(Elf64_Shdr);
        eh.e_shnum = count_in_section0 ? 0 : (uint16_t)all.size();
        eh.e_shstrndx = 7;
        return headers();
    }
};

// Changes section header `i` of a written kernel file.
inline void edit_written_section(std::vector<uint8_t>& file, size_t i, const std::function<void(Elf64_Shdr&)>& f) {
    Elf64_Ehdr eh;
    memcpy(&eh, file.data(), sizeof eh);
    Elf64_Shdr sh;
    memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    f(sh);
    memcpy(file.data() + eh.e_shoff + i * sizeof sh, &sh, sizeof sh);
}

// A kernel file of hostile counts: code holding `fields` relocated 64-bit
// fields, then `segments` PT_LOAD segments without file bytes, `stride`
// bytes each, counted in section 0 (PN_XNUM), with a one-byte .bss in each.
inline kernel many_segments(uint64_t segments, uint64_t fields, uint64_t stride = 0x1000) {
    const uint64_t code = (8 * fields + 0xfff) & ~uint64_t(0xfff);
    kernel k;
    k.phdrs = {kernel::load(0x1000, 0x1000000, code, code)};
    for (uint64_t i = 0; i < segments; i++) {
        k.phdrs.push_back(kernel::load(0, 0x1000000 + code + i * stride, 0, stride));
        k.phdrs.back().p_flags = PF_R | PF_W;
        k.data_sections.push_back({virt_minus_phys + 0x1000000 + code + i * stride, 1, SHF_ALLOC | SHF_WRITE, ".bss",
                                   SHT_NOBITS});
    }
    k.phnum_in_section0 = true;
    k.phoff = 0x1000 + code;
    k.data_size = k.phoff + k.phdrs.size() * sizeof(Elf64_Phdr);
    for (uint64_t i = 0; i < fields; i++) k.text_relocs.push_back({virt_minus_phys + 0x1000000 + 8 * i, R_X86_64_64, 1});
    return k;
}

}  // namespace fixture
