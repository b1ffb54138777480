// Relocations: how each type is treated, the symbol table a relocation
// section links, and the two lists of absolute fields that move with the
// kernel (64-bit and sign-extended 32-bit).
#include "internal.h"

#include <algorithm>
#include <cinttypes>

namespace packer::detail {
namespace {

const char* reloc_name(uint32_t type) {
    switch (type) {
    case R_X86_64_NONE: return "R_X86_64_NONE";
    case R_X86_64_64: return "R_X86_64_64";
    case R_X86_64_PC32: return "R_X86_64_PC32";
    case R_X86_64_GOT32: return "R_X86_64_GOT32";
    case R_X86_64_PLT32: return "R_X86_64_PLT32";
    case R_X86_64_COPY: return "R_X86_64_COPY";
    case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
    case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
    case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
    case R_X86_64_GOTPCREL: return "R_X86_64_GOTPCREL";
    case R_X86_64_32: return "R_X86_64_32";
    case R_X86_64_32S: return "R_X86_64_32S";
    case R_X86_64_16: return "R_X86_64_16";
    case R_X86_64_PC16: return "R_X86_64_PC16";
    case R_X86_64_8: return "R_X86_64_8";
    case R_X86_64_PC8: return "R_X86_64_PC8";
    case R_X86_64_DTPMOD64: return "R_X86_64_DTPMOD64";
    case R_X86_64_DTPOFF64: return "R_X86_64_DTPOFF64";
    case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
    case R_X86_64_TLSGD: return "R_X86_64_TLSGD";
    case R_X86_64_TLSLD: return "R_X86_64_TLSLD";
    case R_X86_64_DTPOFF32: return "R_X86_64_DTPOFF32";
    case R_X86_64_GOTTPOFF: return "R_X86_64_GOTTPOFF";
    case R_X86_64_TPOFF32: return "R_X86_64_TPOFF32";
    case R_X86_64_PC64: return "R_X86_64_PC64";
    case R_X86_64_GOTOFF64: return "R_X86_64_GOTOFF64";
    case R_X86_64_GOTPC32: return "R_X86_64_GOTPC32";
    case R_X86_64_GOT64: return "R_X86_64_GOT64";
    case R_X86_64_GOTPCREL64: return "R_X86_64_GOTPCREL64";
    case R_X86_64_GOTPC64: return "R_X86_64_GOTPC64";
    case R_X86_64_GOTPLT64: return "R_X86_64_GOTPLT64";
    case R_X86_64_PLTOFF64: return "R_X86_64_PLTOFF64";
    case R_X86_64_SIZE32: return "R_X86_64_SIZE32";
    case R_X86_64_SIZE64: return "R_X86_64_SIZE64";
    case R_X86_64_GOTPC32_TLSDESC: return "R_X86_64_GOTPC32_TLSDESC";
    case R_X86_64_TLSDESC_CALL: return "R_X86_64_TLSDESC_CALL";
    case R_X86_64_TLSDESC: return "R_X86_64_TLSDESC";
    case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
    case R_X86_64_RELATIVE64: return "R_X86_64_RELATIVE64";
    case R_X86_64_GOTPCRELX: return "R_X86_64_GOTPCRELX";
    case R_X86_64_REX_GOTPCRELX: return "R_X86_64_REX_GOTPCRELX";
    default: return nullptr;
    }
}

// The type's name, or its number when it has none here.
std::string reloc_label(uint32_t type) {
    const char* n = reloc_name(type);
    return n ? std::string(n) : format("%u", type);
}

// How a relocation type is treated.
enum class reloc_kind {
    none,         // nothing to fix up whatever the load address
    pc_relative,  // distance between two places in the kernel: moves with it
    abs64,        // absolute 64-bit address: 64-bit list
    abs32s,       // absolute sign-extended 32-bit address: 32-bit list
    got_load,     // GOT-relative load; fine only if the linker turned it into lea
    refused,
};

reloc_kind classify(uint32_t type) {
    switch (type) {
    case R_X86_64_NONE:
    case R_X86_64_SIZE32:
    case R_X86_64_SIZE64:
    case R_X86_64_GOTOFF64:  // symbol minus GOT base: both move together
        return reloc_kind::none;
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_PC64:
    case R_X86_64_GOTPC32:
    case R_X86_64_GOTPC64:
        return reloc_kind::pc_relative;
    case R_X86_64_64:
        return reloc_kind::abs64;
    case R_X86_64_32S:
        return reloc_kind::abs32s;
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
        return reloc_kind::got_load;
    default:
        return reloc_kind::refused;
    }
}

// Reads the byte at link address `vaddr` from the file, if it is file data.
bool byte_at(const elf_view& v, uint64_t vaddr, uint8_t& out) {
    const load_segment* s = segment_of(v, vaddr, 1);
    if (!s) return false;
    out = (uint8_t)v.bytes[s->ph.p_offset + (vaddr - s->ph.p_vaddr)];
    return true;
}

// The symbol table a relocation section links, found once for the section;
// a symbol is read from it only when a relocation names one whose kind
// matters.
struct linked_symbols {
    Elf_Data* data = nullptr;  // null: none can be read (unreadable_symbols says why)
    bool table = false;        // the link names a symbol table, `sh`
    GElf_Shdr sh{};
    size_t count = 0;
};

// Finds the symbol table that relocation section `sh` links; one that the
// packer would read outside the file is refused.
bool link_symbols(const elf_view& v, const GElf_Shdr& sh, linked_symbols& out, std::string& error) {
    Elf* e = v.elf.get();
    Elf_Scn* symscn = sh.sh_link ? elf_getscn(e, sh.sh_link) : nullptr;
    if (!symscn || !gelf_getshdr(symscn, &out.sh) ||
        (out.sh.sh_type != SHT_SYMTAB && out.sh.sh_type != SHT_DYNSYM)) {
        return true;
    }
    out.table = true;
    // It and its symbols' names must lie in the file: a symbol table
    // outside it would read as none.
    if (!section_in_file(v, out.sh, "symbol table", error)) return false;
    GElf_Shdr strsh;
    Elf_Scn* strscn = out.sh.sh_link ? elf_getscn(e, out.sh.sh_link) : nullptr;
    if (strscn && gelf_getshdr(strscn, &strsh) && strsh.sh_type != SHT_NOBITS &&
        !section_in_file(v, strsh, "symbol-name table", error))
        return false;
    // libelf hands over a compressed section's bytes as they are, not as
    // symbols.
    out.data = elf_getdata(symscn, nullptr);
    if (!out.data || out.data->d_type != ELF_T_SYM) {
        out.data = nullptr;
        return true;
    }
    out.count = out.data->d_size / sizeof(Elf64_Sym);
    return true;
}

// Why no symbol can be read through relocation section `sh`'s link, as a
// refusal says it: the table is named only then.
std::string unreadable_symbols(const elf_view& v, const GElf_Shdr& sh, const linked_symbols& symbols) {
    if (!symbols.table)
        return sh.sh_link ? format("links section %u, which is not a symbol table", sh.sh_link)
                          : "links no symbol table (sh_link 0)";
    return format("links the symbol table %s, which %s", section_name(v, symbols.sh).c_str(),
                  symbols.sh.sh_flags & SHF_COMPRESSED ? "is compressed" : "cannot be read");
}

// The notes that no segment loads (unloaded_note), to tell which one an
// address lies in, if any; whatever their number, and however they
// overlap each other.
class unloaded_notes {
public:
    explicit unloaded_notes(const elf_view& v) {
        for (const GElf_Shdr& sh : v.sections) {  // in address order
            if (!unloaded_note(v, sh)) continue;
            const bool higher = notes_.empty() || last_byte(sh) > last_byte(*notes_[reaching_.back()]);
            reaching_.push_back(higher ? notes_.size() : reaching_.back());
            notes_.push_back(&sh);
        }
    }

    const GElf_Shdr* holding(uint64_t addr) const {
        const auto it = std::upper_bound(notes_.begin(), notes_.end(), addr,
                                         [](uint64_t a, const GElf_Shdr* sh) { return a < sh->sh_addr; });
        if (it == notes_.begin()) return nullptr;
        // Of the notes that start at or below it, the one that reaches
        // highest holds it if any does.
        const GElf_Shdr* note = notes_[reaching_[size_t(it - notes_.begin()) - 1]];
        return addr <= last_byte(*note) ? note : nullptr;
    }

private:
    static uint64_t last_byte(const GElf_Shdr& sh) { return sh.sh_addr + (sh.sh_size - 1); }

    std::vector<const GElf_Shdr*> notes_;
    std::vector<size_t> reaching_;  // [i]: of notes_[0..i], the one whose last byte is highest
};

// A field's list entry: the low 32 bits of its link-time virtual address.
uint32_t list_entry(uint64_t offset) {
    return (uint32_t)(int32_t)((int64_t)offset - reloc_entry_bias);
}

}  // namespace

// Collects the absolute fields to relocate.  code_covered tells whether any
// relocation section applies to an allocated code section: without one the
// kernel was linked without --emit-relocs or lost its relocation sections,
// and nothing here can tell that from a kernel that needs no fix-ups.
// Names are looked up only for a refusal.
bool collect(const elf_view& v, relocation_sites& sites, bool& code_covered, std::string& error) {
    code_covered = false;
    Elf* e = v.elf.get();
    const unloaded_notes notes(v);
    for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn; scn = elf_nextscn(e, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) {
            error = format("unreadable section header (%s)", elf_errmsg(-1));
            return false;
        }
        if (sh.sh_type != SHT_RELA && sh.sh_type != SHT_REL) continue;
        auto rname = [&] { return section_name(v, sh); };
        // Only relocations of sections that are loaded matter.
        Elf_Scn* target = elf_getscn(e, sh.sh_info);
        GElf_Shdr tsh;
        if (!target || !gelf_getshdr(target, &tsh)) {
            error = format("relocation section %s names no valid section", rname().c_str());
            return false;
        }
        if (!(tsh.sh_flags & SHF_ALLOC)) continue;
        // Nor do those of a note that no segment loads (one that names the
        // entry point, say): nothing loads the fields, nothing fixes them.
        if (unloaded_note(v, tsh)) continue;
        if (tsh.sh_flags & SHF_EXECINSTR) code_covered = true;

        if (!section_in_file(v, sh, "relocation section", error)) return false;
        linked_symbols symbols;
        if (!link_symbols(v, sh, symbols, error)) return false;

        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) {
            error = format("unreadable relocation section %s (%s)", rname().c_str(), elf_errmsg(-1));
            return false;
        }
        size_t entsize = sh.sh_type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
        size_t count = data->d_size / entsize;
        for (size_t i = 0; i < count; i++) {
            // A REL entry is a RELA entry without its addend, which is not read.
            GElf_Rela r{};
            GElf_Rel rel;
            const bool read = sh.sh_type == SHT_RELA ? gelf_getrela(data, (int)i, &r) != nullptr
                                                     : gelf_getrel(data, (int)i, &rel) != nullptr;
            if (!read) {
                error = format("unreadable relocation %zu of %s", i, rname().c_str());
                return false;
            }
            if (sh.sh_type == SHT_REL) r = {rel.r_offset, rel.r_info, 0};
            const uint64_t r_offset = r.r_offset, r_info = r.r_info;
            uint32_t type = GELF_R_TYPE(r_info);
            uint32_t symi = GELF_R_SYM(r_info);
            reloc_kind kind = classify(type);
            if (kind == reloc_kind::got_load) {
                // The linker turns a GOT load it can resolve into
                // "lea sym(%rip)"; anything else reads an absolute address
                // from a GOT slot that no list would relocate.
                uint8_t opcode = 0;
                if (byte_at(v, r_offset - 2, opcode) && opcode == 0x8d) {
                    kind = reloc_kind::pc_relative;
                } else {
                    error = format("%s at 0x%" PRIx64 " in %s loads an absolute address from the "
                                   "GOT, which cannot be relocated",
                                   reloc_label(type).c_str(), r_offset, rname().c_str());
                    return false;
                }
            }
            if (kind == reloc_kind::refused) {
                error = format("relocation type %s at 0x%" PRIx64 " in %s cannot be expressed",
                               reloc_label(type).c_str(), r_offset, rname().c_str());
                return false;
            }
            if (kind == reloc_kind::none) continue;
            // Whether the field moves with the kernel depends on its symbol
            // (index 0: none): one that cannot be read is refused, not
            // taken for one that moves.
            GElf_Sym sym{};  // index 0: no symbol, none of whose fields is SHN_ABS
            if (symi != 0) {
                if (!symbols.data) {
                    error = format("%s at 0x%" PRIx64 " in %s names symbol %u, but %s %s, so whether it moves with "
                                   "the kernel cannot be told",
                                   reloc_label(type).c_str(), r_offset, rname().c_str(), symi, rname().c_str(),
                                   unreadable_symbols(v, sh, symbols).c_str());
                    return false;
                }
                if (symi >= symbols.count || !gelf_getsym(symbols.data, (int)symi, &sym)) {
                    error = format("%s at 0x%" PRIx64 " in %s names symbol %u, past the end of the %zu symbols of %s",
                                   reloc_label(type).c_str(), r_offset, rname().c_str(), symi, symbols.count,
                                   section_name(v, symbols.sh).c_str());
                    return false;
                }
            }
            const bool sym_absolute = sym.st_shndx == SHN_ABS;
            if (kind == reloc_kind::pc_relative && sym_absolute) {
                error = format("%s at 0x%" PRIx64 " in %s refers to the absolute symbol %s, "
                               "whose distance changes when the kernel moves",
                               reloc_label(type).c_str(), r_offset, rname().c_str(),
                               name_in(v, symbols.sh.sh_link, sym.st_name).c_str());
                return false;
            }
            // The kernel's code would read, at boot, memory that nothing
            // loaded, however it reaches the note.  An undefined symbol
            // (index 0 among them) has no address.
            const GElf_Shdr* note = sym.st_shndx != SHN_UNDEF ? notes.holding(sym.st_value) : nullptr;
            if (note) {
                const uint64_t into = r_offset - tsh.sh_addr;
                const std::string field = into < tsh.sh_size ? format("%s+0x%" PRIx64, section_name(v, tsh).c_str(), into)
                                                             : format("0x%" PRIx64, r_offset);
                error = format("section %s [0x%" PRIx64 ", +0x%" PRIx64 ") lies in no PT_LOAD segment, and %s refers "
                               "to it: nothing loads its bytes",
                               section_name(v, *note).c_str(), note->sh_addr, note->sh_size, field.c_str());
                return false;
            }
            // A PC-relative reference moves with the kernel; an absolute
            // reference to an absolute symbol is a constant.
            if (kind == reloc_kind::pc_relative || sym_absolute) continue;
            uint64_t width = kind == reloc_kind::abs64 ? 8 : 4;
            const load_segment* seg = segment_of(v, r_offset, width);
            if (!seg) {
                error = format("relocated field at 0x%" PRIx64 " (%s in %s) lies outside the "
                               "loaded image", r_offset, reloc_label(type).c_str(), rname().c_str());
                return false;
            }
            uint64_t offset = r_offset - seg->ph.p_vaddr + seg->ph.p_paddr - kernel_link_phys;
            int32_t entry = (int32_t)(uint32_t)r_offset;
            if (entry == 0 || (int64_t)entry + reloc_entry_bias != (int64_t)offset) {
                error = format("relocated field at offset 0x%" PRIx64
                               " does not fit the signed 32-bit list entry", offset);
                return false;
            }
            (kind == reloc_kind::abs64 ? sites.sites64 : sites.sites32).push_back(offset);
        }
    }
    for (auto* list : {&sites.sites64, &sites.sites32}) {
        std::sort(list->begin(), list->end());
        auto dup = std::adjacent_find(list->begin(), list->end());
        if (dup != list->end()) {
            error = format("two relocations of the same field at offset 0x%" PRIx64, *dup);
            return false;
        }
    }
    return true;
}

void put_lists(std::vector<uint8_t>& out, const relocation_sites& sites) {
    put_u32(out, 0);
    for (uint64_t o : sites.sites64) put_u32(out, list_entry(o));
    put_u32(out, 0);
    for (uint64_t o : sites.sites32) put_u32(out, list_entry(o));
}

uint64_t lists_size(const relocation_sites& sites) {
    return 4 * (2 + uint64_t(sites.sites64.size()) + sites.sites32.size());
}

}  // namespace packer::detail
