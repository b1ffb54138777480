// The payload packer (see packer.h).
#include "packer.h"

#include <gelf.h>
#include <libelf.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace packer {
namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// A name taken from the file, as a refusal or the summary prints it: on one
// line whatever bytes it holds (a backslash, a control byte or a byte
// outside ASCII is escaped, "\n" or "\x01"), and cut after
// max_name_bytes of its bytes, so that a name of megabytes does not bury
// the line.
constexpr size_t max_name_bytes = 128;

std::string printable(const char* name) {
    std::string out;
    size_t i = 0;
    for (; name[i] && i < max_name_bytes; i++) {
        const unsigned char c = (unsigned char)name[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20 || c >= 0x7f)
                out += format("\\x%02x", c);
            else
                out += char(c);
        }
    }
    if (name[i]) out += "...";
    return out;
}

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

struct load_segment {
    size_t index;  // program-header index
    GElf_Phdr ph;
};

struct elf_closer {
    void operator()(Elf* e) const { elf_end(e); }
};

bool check_segments(const GElf_Ehdr& eh, const std::vector<load_segment>& loads,
                    uint64_t file_size, std::string& error) {
    for (const auto& s : loads) {
        const GElf_Phdr& p = s.ph;
        if (p.p_align % segment_alignment != 0) {
            error = format("PT_LOAD segment %zu: p_align 0x%" PRIx64 " is not a multiple of 2 MiB",
                           s.index, p.p_align);
            return false;
        }
        if (p.p_paddr < kernel_link_phys) {
            error = format("PT_LOAD segment %zu: p_paddr 0x%" PRIx64
                           " lies below 16 MiB (0x1000000)", s.index, p.p_paddr);
            return false;
        }
        if (p.p_vaddr != p.p_paddr + kernel_virt_minus_phys) {
            error = format("PT_LOAD segment %zu: p_vaddr 0x%" PRIx64 " is not p_paddr 0x%" PRIx64
                           " + 0xffffffff80000000", s.index, p.p_vaddr, p.p_paddr);
            return false;
        }
        if (p.p_filesz > p.p_memsz) {
            error = format("PT_LOAD segment %zu: p_filesz 0x%" PRIx64 " exceeds p_memsz 0x%" PRIx64,
                           s.index, p.p_filesz, p.p_memsz);
            return false;
        }
        if (p.p_offset > file_size || p.p_filesz > file_size - p.p_offset) {
            error = format("PT_LOAD segment %zu: file data [0x%" PRIx64 ", +0x%" PRIx64
                           ") runs past the end of the file", s.index, p.p_offset, p.p_filesz);
            return false;
        }
        if (p.p_paddr + p.p_memsz < p.p_paddr) {
            error = format("PT_LOAD segment %zu: wraps around the address space", s.index);
            return false;
        }
    }

    // No two segments may share memory.
    std::vector<const load_segment*> by_addr;
    for (const auto& s : loads) by_addr.push_back(&s);
    std::sort(by_addr.begin(), by_addr.end(),
              [](auto* a, auto* b) { return a->ph.p_paddr < b->ph.p_paddr; });
    for (size_t i = 1; i < by_addr.size(); i++) {
        const auto* a = by_addr[i - 1];
        const auto* b = by_addr[i];
        if (a->ph.p_paddr + a->ph.p_memsz > b->ph.p_paddr) {
            error = format("PT_LOAD segments %zu and %zu overlap at 0x%" PRIx64, a->index,
                           b->index, b->ph.p_paddr);
            return false;
        }
    }

    // Nothing else about the input file's layout matters: the payload
    // carries the segments laid out anew (carried_layout), in any order
    // and from any offsets.

    bool entry_ok = false;
    for (const auto& s : loads) {
        if (eh.e_entry >= s.ph.p_paddr && eh.e_entry - s.ph.p_paddr < s.ph.p_filesz)
            entry_ok = true;
    }
    if (!entry_ok) {
        error = format("entry point 0x%" PRIx64
                       " (a physical address) lies outside every PT_LOAD segment", eh.e_entry);
        return false;
    }
    return true;
}

// Segments by start address, for lookups that stay cheap whatever their
// number: (start, index into loads).  None of them overlap another.
using segment_order = std::vector<std::pair<uint64_t, size_t>>;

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

// The segment of `order` whose start is the highest at or below `at`, if
// any: the only one that can hold `at`.
const load_segment* segment_below(const elf_view& v, const segment_order& order, uint64_t at) {
    auto it = std::upper_bound(order.begin(), order.end(), at,
                               [](uint64_t a, const std::pair<uint64_t, size_t>& e) { return a < e.first; });
    return it == order.begin() ? nullptr : &v.loads[std::prev(it)->second];
}

// Finds the segment whose file data holds [vaddr, vaddr + size).
const load_segment* segment_of(const elf_view& v, uint64_t vaddr, uint64_t size) {
    const load_segment* s = segment_below(v, v.file_by_vaddr, vaddr);
    if (s && vaddr - s->ph.p_vaddr <= s->ph.p_filesz && s->ph.p_filesz - (vaddr - s->ph.p_vaddr) >= size) return s;
    return nullptr;
}

void index_segments(elf_view& v) {
    for (size_t i = 0; i < v.loads.size(); i++) {
        const GElf_Phdr& p = v.loads[i].ph;
        if (p.p_filesz) v.file_by_vaddr.push_back({p.p_vaddr, i});
        if (p.p_memsz) {
            v.mem_by_vaddr.push_back({p.p_vaddr, i});
            v.mem_by_paddr.push_back({p.p_paddr, i});
        }
    }
    for (auto* order : {&v.file_by_vaddr, &v.mem_by_vaddr, &v.mem_by_paddr}) std::sort(order->begin(), order->end());
}

// The name at `offset` in name table `table` (0: none), printable, "?" when
// there is none.  Names are looked up only for a refusal or the summary:
// libelf may scan the whole name table for each lookup.
std::string name_in(const elf_view& v, size_t table, size_t offset) {
    const char* n = table ? elf_strptr(v.elf.get(), table, offset) : nullptr;
    return n && *n ? printable(n) : "?";
}

std::string section_name(const elf_view& v, const GElf_Shdr& sh) { return name_in(v, v.shstrndx, sh.sh_name); }

// Whether the bytes of a section that the packer reads lie inside the file.
bool section_in_file(const elf_view& v, const GElf_Shdr& sh, const char* what, std::string& error) {
    const uint64_t size = v.bytes.size();
    if (sh.sh_offset <= size && sh.sh_size <= size - sh.sh_offset) return true;
    error = format("%s %s: file data [0x%" PRIx64 ", +0x%" PRIx64 ") runs past the end of the file", what,
                   section_name(v, sh).c_str(), sh.sh_offset, sh.sh_size);
    return false;
}

// The section-header table as the file header describes it, which must lie
// wholly inside the file: libelf takes a table that does not as no table
// at all, and a kernel cut short would be wrapped as one stripped of its
// section headers (no relocations, every executable segment taken whole as
// code).  A file with no table at all has e_shoff and e_shnum 0.
bool check_section_table(std::span<const uint8_t> data, const Elf64_Ehdr& eh, bool& present, std::string& error) {
    present = eh.e_shoff != 0;
    if (!present) {
        if (eh.e_shnum == 0) return true;
        error = format("e_shnum is %u but e_shoff is 0: the file header names no section-header table", eh.e_shnum);
        return false;
    }
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) {
        error = format("e_shentsize %u is not %zu, the size of an ELF64 section header", eh.e_shentsize,
                       sizeof(Elf64_Shdr));
        return false;
    }
    const uint64_t size = data.size();
    auto past_end = [&](uint64_t count) {
        if (count > UINT64_MAX / sizeof(Elf64_Shdr))
            error = format("%" PRIu64 " section headers at 0x%" PRIx64 " run past the end of the file at 0x%" PRIx64,
                           count, eh.e_shoff, size);
        else
            error = format("section headers [0x%" PRIx64 ", +0x%" PRIx64 ") run past the end of the file at 0x%" PRIx64,
                           eh.e_shoff, count * sizeof(Elf64_Shdr), size);
        return false;
    };
    // A count of 0 means that the real one lies in section 0's sh_size.
    uint64_t count = eh.e_shnum;
    if (count == 0) {
        if (eh.e_shoff > size || size - eh.e_shoff < sizeof(Elf64_Shdr)) return past_end(1);
        Elf64_Shdr first;
        memcpy(&first, data.data() + eh.e_shoff, sizeof first);
        count = first.sh_size;
        if (count == 0) {
            error = format("the section-header table at 0x%" PRIx64 " counts no sections (e_shnum and section 0's "
                           "sh_size are 0), not even section 0", eh.e_shoff);
            return false;
        }
    }
    if (eh.e_shoff > size || count > (size - eh.e_shoff) / sizeof(Elf64_Shdr)) return past_end(count);
    return true;
}

bool open_kernel(std::span<const uint8_t> data, elf_view& v, std::string& error) {
    if (data.size() < EI_NIDENT || memcmp(data.data(), ELFMAG, SELFMAG) != 0) {
        error = "not an ELF file";
        return false;
    }
    if (data[EI_CLASS] != ELFCLASS64) {
        error = "not an ELF64 file (32-bit ELF class)";
        return false;
    }
    if (data[EI_DATA] != ELFDATA2LSB) {
        error = "not a little-endian ELF file";
        return false;
    }
    // The file header's fields are checked as the file holds them, before
    // libelf reads it: libelf refuses a section-header table it cannot
    // count with a message of its own, or takes one that runs past the end
    // of the file as none at all.
    Elf64_Ehdr raw;
    if (data.size() < sizeof raw) {
        error = format("cut short inside its ELF file header (0x%zx of 0x%zx bytes)", data.size(), sizeof raw);
        return false;
    }
    memcpy(&raw, data.data(), sizeof raw);
    if (raw.e_machine != EM_X86_64) {
        error = format("not an x86-64 ELF file (machine %u)", raw.e_machine);
        return false;
    }
    if (raw.e_type != ET_EXEC) {
        error = format("not an executable ELF file (type %u, want EXEC)", raw.e_type);
        return false;
    }
    // libelf reads the program headers 56 bytes apart whatever the field
    // says, and the carried file keeps it.
    if (raw.e_phentsize != sizeof(Elf64_Phdr)) {
        error = format("e_phentsize %u is not %zu, the size of an ELF64 program header", raw.e_phentsize,
                       sizeof(Elf64_Phdr));
        return false;
    }
    if (!check_section_table(data, raw, v.section_headers, error)) return false;
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf is unusable";
        return false;
    }
    v.bytes.assign(data.begin(), data.end());
    v.elf.reset(elf_memory(v.bytes.data(), v.bytes.size()));
    if (!v.elf || elf_kind(v.elf.get()) != ELF_K_ELF || !gelf_getehdr(v.elf.get(), &v.eh)) {
        error = format("unreadable ELF header (%s)", elf_errmsg(-1));
        return false;
    }
    // A count of PN_XNUM (0xffff) in the file header means that the real
    // one lies in section 0, which libelf reads; the carried file header
    // gets the count it carries.
    size_t phnum = 0;
    if (elf_getphdrnum(v.elf.get(), &phnum) != 0) {
        error = format("unreadable program headers (%s)", elf_errmsg(-1));
        return false;
    }
    for (size_t i = 0; i < phnum; i++) {
        GElf_Phdr ph;
        if (!gelf_getphdr(v.elf.get(), (int)i, &ph)) {
            error = format("unreadable program header %zu (%s)", i, elf_errmsg(-1));
            return false;
        }
        v.phdrs.push_back(ph);
        if (ph.p_type == PT_LOAD) v.loads.push_back({i, ph});
    }
    if (v.loads.empty()) {
        error = "no PT_LOAD segment";
        return false;
    }
    if (!v.section_headers) return true;
    size_t shnum = 0;
    if (elf_getshdrnum(v.elf.get(), &shnum) != 0 || shnum == 0) {
        error = format("unreadable section headers (%s)", elf_errmsg(-1));
        return false;
    }
    if (elf_getshdrstrndx(v.elf.get(), &v.shstrndx) != 0 || v.shstrndx >= shnum) v.shstrndx = 0;
    if (v.shstrndx) {
        GElf_Shdr names;
        if (!gelf_getshdr(elf_getscn(v.elf.get(), v.shstrndx), &names)) {
            error = format("unreadable section header %zu (%s)", v.shstrndx, elf_errmsg(-1));
            return false;
        }
        if (names.sh_type != SHT_NOBITS && !section_in_file(v, names, "section-name table", error)) return false;
    }
    // A thread-local section without file bytes (.tbss) takes no memory of
    // its own: its address overlaps the sections that follow it.
    auto takes_memory = [](const GElf_Shdr& sh) {
        return (sh.sh_flags & SHF_ALLOC) && sh.sh_size && !(sh.sh_type == SHT_NOBITS && (sh.sh_flags & SHF_TLS));
    };
    for (Elf_Scn* scn = elf_nextscn(v.elf.get(), nullptr); scn; scn = elf_nextscn(v.elf.get(), scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) && takes_memory(sh)) v.sections.push_back(sh);
    }
    std::stable_sort(v.sections.begin(), v.sections.end(),
                     [](const GElf_Shdr& a, const GElf_Shdr& b) { return a.sh_addr < b.sh_addr; });
    return true;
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
    Elf_Data* data = nullptr;  // null: none can be read (`unreadable` says why)
    std::string unreadable;
    GElf_Shdr sh{};            // the symbol table
    size_t count = 0;
};

// Finds the symbol table that relocation section `sh` links; one that the
// packer would read outside the file is refused.
bool link_symbols(const elf_view& v, const GElf_Shdr& sh, linked_symbols& out, std::string& error) {
    Elf* e = v.elf.get();
    Elf_Scn* symscn = sh.sh_link ? elf_getscn(e, sh.sh_link) : nullptr;
    if (!symscn || !gelf_getshdr(symscn, &out.sh) ||
        (out.sh.sh_type != SHT_SYMTAB && out.sh.sh_type != SHT_DYNSYM)) {
        out.unreadable = sh.sh_link ? format("links section %u, which is not a symbol table", sh.sh_link)
                                    : "links no symbol table (sh_link 0)";
        return true;
    }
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
        out.unreadable = format("links the symbol table %s, which %s", section_name(v, out.sh).c_str(),
                                out.sh.sh_flags & SHF_COMPRESSED ? "is compressed" : "cannot be read");
        return true;
    }
    out.count = out.data->d_size / sizeof(Elf64_Sym);
    return true;
}

// Collects the absolute fields to relocate.  code_covered tells whether any
// relocation section applies to an allocated code section: without one the
// kernel was linked without --emit-relocs or lost its relocation sections,
// and nothing here can tell that from a kernel that needs no fix-ups.
// Names are looked up only for a refusal.
bool collect(const elf_view& v, relocation_sites& sites, bool& code_covered, std::string& error) {
    code_covered = false;
    Elf* e = v.elf.get();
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
            uint64_t r_offset, r_info;
            if (sh.sh_type == SHT_RELA) {
                GElf_Rela r;
                if (!gelf_getrela(data, (int)i, &r)) {
                    error = format("unreadable relocation %zu of %s", i, rname().c_str());
                    return false;
                }
                r_offset = r.r_offset;
                r_info = r.r_info;
            } else {
                GElf_Rel r;
                if (!gelf_getrel(data, (int)i, &r)) {
                    error = format("unreadable relocation %zu of %s", i, rname().c_str());
                    return false;
                }
                r_offset = r.r_offset;
                r_info = r.r_info;
            }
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
                                   symbols.unreadable.c_str());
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
            if (kind == reloc_kind::pc_relative) {
                if (sym_absolute) {
                    error = format("%s at 0x%" PRIx64 " in %s refers to the absolute symbol %s, "
                                   "whose distance changes when the kernel moves",
                                   reloc_label(type).c_str(), r_offset, rname().c_str(),
                                   name_in(v, symbols.sh.sh_link, sym.st_name).c_str());
                    return false;
                }
                continue;
            }
            // An absolute reference to an absolute symbol is a constant.
            if (sym_absolute) continue;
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

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

uint32_t list_entry(uint64_t offset) {
    return (uint32_t)(int32_t)((int64_t)offset - reloc_entry_bias);
}

}  // namespace

// The kernel's code, as offsets from its load address, made read-only and
// executable under firmware that can.  The sections say where the code is,
// whatever the flags of the PT_LOAD segment that holds them: a code section
// is allocated, executable and not writable.  A section the kernel writes is
// data even when it is also executable (a kernel keeps a page of code in its
// data that it maps elsewhere later): it never starts or extends a range.
// Each PT_LOAD segment gives at most one range: from its first code section
// (a kernel's init segment holds data before its init code) up to the first
// allocated section after it that is not code (read-only data, or data the
// kernel writes before it runs on page tables of its own), or to the
// segment's end when no such section follows its code.  A segment with no
// sections at all (a kernel without section headers) has only its flags to
// go on: an executable one is taken whole as code if it is read-only, and
// refused if it is writable; any other gives no range.  The ends are
// rounded out to pages, as the firmware changes whole pages: the rest of the
// first and the last page may hold read-only data, but nothing that is
// written (a writable section or another segment).
struct code_range {
    size_t index;          // program-header index
    uint64_t start, end;   // offsets from the load address, page-aligned
    // What the summary says of it, named only for the ranges kept: its
    // first code section when the range does not start at its segment's
    // start, the first section after the code that is not code (which ends
    // the range), and the first code section after that.
    const GElf_Shdr* first_code = nullptr;
    const GElf_Shdr* data_after = nullptr;
    const GElf_Shdr* code_after = nullptr;
    uint64_t code_start = 0, code_end = 0;  // physical, before rounding to pages
    std::string whole;     // why the whole segment is taken as code
};

bool is_code(const GElf_Shdr& sh) { return (sh.sh_flags & SHF_EXECINSTR) && !(sh.sh_flags & SHF_WRITE); }

bool segment_code_range(const elf_view& v, const load_segment& s, code_range& out, std::string& error) {
    const GElf_Phdr& p = s.ph;
    // The allocated sections that start in the segment, in address order
    // (each is visited by this segment alone: segments do not overlap, and
    // each section lies wholly inside one).
    const auto first = std::lower_bound(v.sections.begin(), v.sections.end(), p.p_vaddr,
                                        [](const GElf_Shdr& sh, uint64_t at) { return sh.sh_addr < at; });
    const auto last = std::partition_point(
        first, v.sections.end(), [&](const GElf_Shdr& sh) { return sh.sh_addr - p.p_vaddr < p.p_memsz; });
    auto sections = [&](auto&& visit) {
        for (auto it = first; it != last; ++it)
            visit(*it, it->sh_addr - kernel_virt_minus_phys);  // physical address
    };
    auto offset = [](uint64_t phys) { return phys - kernel_link_phys; };

    // Where the code starts: the first code section.
    const uint64_t seg_end = p.p_paddr + p.p_memsz;
    uint64_t start = seg_end;
    sections([&](const GElf_Shdr& sh, uint64_t at) {
        if (is_code(sh) && at < start) {
            start = at;
            out.first_code = &sh;
        }
    });
    out.index = s.index;
    out.start = out.end = offset(p.p_paddr);
    if (first == last) {
        if (!(p.p_flags & PF_X)) return true;  // no code: no range
        // Nothing tells code from data here: the whole segment is taken as
        // code, which the firmware makes read-only.  A writable segment
        // surely holds data the kernel writes; a read-only one may still
        // hold data it writes before it makes it read-only.
        const char* why = v.section_headers ? "no section of the kernel lies in it" : "the kernel has no section headers";
        if (p.p_flags & PF_W) {
            error = format("PT_LOAD segment %zu is writable and executable, and %s to tell its code from the data it "
                           "writes (the firmware would make both read-only)%s",
                           s.index, why,
                           v.section_headers ? "" : "; the ELF file from before its section headers were stripped "
                                                    "can be wrapped");
            return false;
        }
        start = p.p_paddr;
        out.whole = format(": %s, so the whole segment is taken as code; warning: anything in it that the kernel "
                           "writes before it runs on page tables of its own will fault", why);
    }
    if (start == seg_end) return true;  // no code: no range

    // The first section after it that is not code ends the range.
    uint64_t end = seg_end;
    sections([&](const GElf_Shdr& sh, uint64_t at) {
        if (!is_code(sh) && at >= start && at < end) {
            end = at;
            out.data_after = &sh;
        }
    });
    // Code after that section stays outside the range: the summary names
    // the first such section.
    uint64_t code_after_at = UINT64_MAX;
    sections([&](const GElf_Shdr& sh, uint64_t at) {
        if (is_code(sh) && at >= end && at < code_after_at) {
            code_after_at = at;
            out.code_after = &sh;
        }
    });

    const uint64_t page_start = start & ~uint64_t(0xfff);
    const uint64_t page_end = (end + 0xfff) & ~uint64_t(0xfff);
    out.start = offset(page_start);
    out.end = offset(page_end);
    out.code_start = start;
    out.code_end = end;

    // Nothing written may share the range's first or last page; the
    // refusal names the lowest such section.
    const GElf_Shdr *shared_first = nullptr, *shared_last = nullptr;
    sections([&](const GElf_Shdr& sh, uint64_t at) {
        if (!(sh.sh_flags & SHF_WRITE)) return;
        if (!shared_first && at < start && at + sh.sh_size > page_start) shared_first = &sh;
        if (!shared_last && at < page_end && at + sh.sh_size > end) shared_last = &sh;
    });
    if (shared_first) {
        error = format("the code of PT_LOAD segment %zu starts at 0x%" PRIx64 " inside a page that the writable "
                       "section %s shares (a section written to must end on a 4 KiB boundary)",
                       s.index, start, section_name(v, *shared_first).c_str());
        return false;
    }
    if (shared_last) {
        error = format("the code of PT_LOAD segment %zu ends at 0x%" PRIx64 " inside a page that the writable section "
                       "%s shares (a section written to must start on a 4 KiB boundary)",
                       s.index, end, section_name(v, *shared_last).c_str());
        return false;
    }
    // Nor may another segment that holds memory.  Segments do not overlap,
    // so only the nearest one below can reach into the first page, and only
    // the nearest one above into the last (`at` is this segment's own
    // entry: it holds memory).
    const auto at = std::lower_bound(v.mem_by_paddr.begin(), v.mem_by_paddr.end(), std::pair{p.p_paddr, size_t(0)});
    if (at != v.mem_by_paddr.begin()) {
        const load_segment& o = v.loads[std::prev(at)->second];
        if (o.ph.p_paddr + o.ph.p_memsz > page_start) {
            error = format("PT_LOAD segment %zu shares the first page of its code with segment %zu", s.index, o.index);
            return false;
        }
    }
    if (std::next(at) != v.mem_by_paddr.end()) {
        const load_segment& o = v.loads[std::next(at)->second];
        if (o.ph.p_paddr < page_end) {
            error = format("PT_LOAD segment %zu shares the last page of its code with segment %zu", s.index, o.index);
            return false;
        }
    }
    if (start == p.p_paddr) out.first_code = nullptr;
    return true;
}

// What the summary says of where a range starts (when not at its
// segment's start) and where and why it ends.
void describe_range(const elf_view& v, const code_range& r, std::string& starts, std::string& why) {
    auto offset = [](uint64_t phys) { return phys - kernel_link_phys; };
    const uint64_t page_start = r.start + kernel_link_phys, page_end = r.end + kernel_link_phys;
    starts.clear();
    if (r.first_code) {
        starts = format("%s (offset 0x%" PRIx64 "), the first code section of PT_LOAD segment %zu",
                        section_name(v, *r.first_code).c_str(), offset(r.code_start), r.index);
        if (page_start != r.code_start) starts += ", rounded down to its page";
    }
    if (!r.whole.empty())
        why = format("the end of PT_LOAD segment %zu", r.index);
    else if (!r.data_after)
        why = format("the end of PT_LOAD segment %zu, which holds no data after its code", r.index);
    else
        why = format("the start of %s (offset 0x%" PRIx64 "), the first section after the code of PT_LOAD "
                     "segment %zu that is not code",
                     section_name(v, *r.data_after).c_str(), offset(r.code_end), r.index);
    if (page_end != r.code_end) why += ", rounded up to its page";
    why += r.whole;
    if (r.code_after)
        why += format("; code after it (%s at offset 0x%" PRIx64 ") stays outside the range",
                      section_name(v, *r.code_after).c_str(), offset(r.code_after->sh_addr - kernel_virt_minus_phys));
}

// Every allocated section that takes memory lies wholly inside one PT_LOAD
// segment's memory, and one with file bytes inside that segment's file
// bytes.  The code ranges are read segment by segment: code that ran on
// into the next segment would lie in no range, and data that did would be
// written in the next segment's code made read-only; file bytes past the
// segment's would boot as zeros.
bool sections_inside_segments(const elf_view& v, std::string& error) {
    for (const GElf_Shdr& sh : v.sections) {
        const load_segment* s = segment_below(v, v.mem_by_vaddr, sh.sh_addr);
        const uint64_t into = s ? sh.sh_addr - s->ph.p_vaddr : 0;
        const bool starts_inside = s && into < s->ph.p_memsz;
        const bool in_memory = starts_inside && sh.sh_size <= s->ph.p_memsz - into;
        const bool file_bytes = sh.sh_type != SHT_NOBITS;
        if (in_memory && (!file_bytes || (into <= s->ph.p_filesz && sh.sh_size <= s->ph.p_filesz - into))) continue;
        error = format("%s %s [0x%" PRIx64 ", +0x%" PRIx64 ") ", is_code(sh) ? "code section" : "section",
                       section_name(v, sh).c_str(), sh.sh_addr, sh.sh_size);
        if (!starts_inside)
            error += "lies in no PT_LOAD segment";
        else if (!in_memory)
            error += format("runs past the end of PT_LOAD segment %zu at 0x%" PRIx64 "; a section must lie wholly "
                            "inside one segment", s->index, s->ph.p_vaddr + s->ph.p_memsz);
        else
            error += format("runs past the file bytes of PT_LOAD segment %zu, which end at 0x%" PRIx64 ": its bytes "
                            "past them would boot as zeros", s->index, s->ph.p_vaddr + s->ph.p_filesz);
        return false;
    }
    return true;
}

bool executable_ranges(const elf_view& v, payload_constants& c, std::string ranges_starts[2],
                       std::string ranges_why[2], std::string& error) {
    std::vector<code_range> ranges;
    for (const auto& s : v.loads) {
        if (s.ph.p_memsz == 0) continue;
        code_range r;
        if (!segment_code_range(v, s, r, error)) return false;
        if (r.end > r.start) ranges.push_back(r);
    }
    std::sort(ranges.begin(), ranges.end(), [](const code_range& a, const code_range& b) { return a.start < b.start; });
    if (ranges.size() > 2) {
        error = format("PT_LOAD segment %zu holds a third code range; the image makes two executable (one from the "
                       "load address, one more)", ranges[2].index);
        return false;
    }
    if (ranges.size() == 2 && ranges[0].start != 0) {
        error = format("neither code range starts at the load address (PT_LOAD segment %zu's at offset 0x%" PRIx64
                       ", segment %zu's at offset 0x%" PRIx64 "); of two code ranges the image needs the first to "
                       "start there", ranges[0].index, ranges[0].start, ranges[1].index, ranges[1].start);
        return false;
    }
    // The first range runs from the load address; a kernel whose code does
    // not start there has only the second.
    size_t next = 0;
    c.kernel_text_extent = 0;
    if (!ranges.empty() && ranges[0].start == 0) {
        c.kernel_text_extent = ranges[0].end;
        describe_range(v, ranges[next++], ranges_starts[0], ranges_why[0]);
    }
    c.second_exec_offset = c.second_exec_size = 0;
    if (next < ranges.size()) {
        c.second_exec_offset = ranges[next].start;
        c.second_exec_size = ranges[next].end - ranges[next].start;
        describe_range(v, ranges[next++], ranges_starts[1], ranges_why[1]);
    }

    // The kernel is entered on the firmware's page tables: its entry point
    // must be executable there.
    const uint64_t entry = v.eh.e_entry - kernel_link_phys;
    const bool in_first = entry < c.kernel_text_extent;
    const bool in_second = entry >= c.second_exec_offset && entry - c.second_exec_offset < c.second_exec_size;
    if (!in_first && !in_second) {
        error = format("entry point 0x%" PRIx64 " (a physical address) lies in no code range, so firmware that "
                       "makes new memory non-executable could not run it", v.eh.e_entry);
        return false;
    }
    return true;
}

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
struct carried_file {
    std::vector<GElf_Phdr> placed;  // every program header, offsets in the carried file for those it carries
    uint64_t size = 0;
    uint64_t header_bytes = 0;      // file header and program headers
    uint64_t note_bytes = 0;        // bytes of other headers that no PT_LOAD segment holds
};

bool carried_header(const GElf_Phdr& ph) { return ph.p_type != PT_LOAD || ph.p_filesz != 0; }

// The unpacker copies the program headers into its boot heap, in one block
// that must end below the heap's end.
constexpr uint64_t max_carried_headers = (unpacker_heap_bytes - 1) / sizeof(Elf64_Phdr);

bool carried_layout(const elf_view& v, uint64_t file_size, carried_file& out, std::string& error) {
    const std::vector<GElf_Phdr>& phdrs = v.phdrs;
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

void put_lists(std::vector<uint8_t>& out, const relocation_sites& sites) {
    put_u32(out, 0);
    for (uint64_t o : sites.sites64) put_u32(out, list_entry(o));
    put_u32(out, 0);
    for (uint64_t o : sites.sites32) put_u32(out, list_entry(o));
}

uint64_t content_size(uint64_t elf_size, const relocation_sites& sites) {
    return elf_size + 8 + 4 * uint64_t(sites.sites64.size() + sites.sites32.size());
}

// The content, written once into one buffer: the carried file, then the
// lists.
std::vector<uint8_t> carried_content(const elf_view& v, const carried_file& f, std::span<const uint8_t> elf,
                                     const relocation_sites& sites) {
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

namespace {

// A zstd failure in one line; a failed allocation says so.
std::string zstd_failure(const char* what, size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return "out of memory for the zstd compressor";
    return format("%s: %s", what, ZSTD_getErrorName(code));
}

// pack_kernel without its guard against a failed allocation; content_bytes
// is the content's size once it is known.
pack_result pack(std::span<const uint8_t> elf, const pack_options& options, uint64_t& content_bytes) {
    pack_result r;
    elf_view v;
    if (!open_kernel(elf, v, r.error)) return r;
    bool code_covered = false;
    if (!check_segments(v.eh, v.loads, elf.size(), r.error)) return r;
    index_segments(v);
    if (!sections_inside_segments(v, r.error) || !collect(v, r.sites, code_covered, r.error) ||
        !executable_ranges(v, r.constants, r.code_range_starts, r.code_range_ends, r.error))
        return r;
    if (!code_covered)
        r.warning = "no relocation section covers the kernel's code: if it was linked without --emit-relocs or its "
                    "relocation sections were stripped, a randomised boot runs it with stale absolute addresses";
    carried_file layout;
    if (!carried_layout(v, elf.size(), layout, r.error)) return r;

    content_bytes = content_size(layout.size, r.sites);
    // The boot-protocol roads refuse at boot a kernel that needs more than
    // its virtual window holds; refused here before anything is compressed (so
    // the content's length also fits its 32-bit field).
    uint64_t end = 0;
    for (const auto& s : v.loads) end = std::max(end, s.ph.p_paddr + s.ph.p_memsz);
    const uint64_t mem_extent = (end - kernel_link_phys + 0xfff) & ~uint64_t(0xfff);
    const uint64_t needed = (std::max(mem_extent, content_bytes) + segment_alignment - 1) & ~(segment_alignment - 1);
    if (needed > kernel_mapping_room) {
        r.error = format("the kernel needs 0x%" PRIx64 " bytes from its load address (its memory up to 0x%" PRIx64
                         " and its unpacked payload of 0x%" PRIx64 " bytes, the larger rounded up to 2 MiB), more "
                         "than the 0x%" PRIx64 " between 16 MiB and the end of its 1 GiB virtual window",
                         needed, end, content_bytes, kernel_mapping_room);
        return r;
    }
    // The only copy of the carried file: compressed where it lies.
    r.content = carried_content(v, layout, elf, r.sites);

    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) {
        r.error = "out of memory for the zstd compressor";
        return r;
    }
    size_t err = 0;
    auto set = [&](ZSTD_cParameter p, int value) {
        size_t e = ZSTD_CCtx_setParameter(cctx.get(), p, value);
        if (ZSTD_isError(e)) err = e;
    };
    set(ZSTD_c_compressionLevel, options.level);
    set(ZSTD_c_checksumFlag, 1);
    set(ZSTD_c_contentSizeFlag, 0);
    set(ZSTD_c_windowLog, 27);  // at most 27: the decompressor's window limit
    set(ZSTD_c_stableInBuffer, 1);  // it reads the content in place instead of copying it into its window
    if (options.workers > 0) set(ZSTD_c_nbWorkers, options.workers);
    if (err) {
        r.error = format("zstd parameters refused: %s", ZSTD_getErrorName(err));
        return r;
    }
    // The frame grows as zstd writes it: no buffer of the content's bound.
    std::vector<uint8_t> frame;
    ZSTD_inBuffer in{r.content.data(), r.content.size(), 0};
    ZSTD_outBuffer out{nullptr, 0, 0};
    for (size_t left = 1; left != 0;) {
        frame.resize(out.pos + ZSTD_CStreamOutSize());
        out.dst = frame.data();
        out.size = frame.size();
        left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            r.error = zstd_failure("zstd compression failed", left);
            return r;
        }
    }
    frame.resize(out.pos);
    if (frame.size() + 4 > UINT32_MAX) {
        r.error = "the compressed payload does not fit a 32-bit length";
        return r;
    }
    size_t margin = ZSTD_decompressionMargin(frame.data(), frame.size());
    if (ZSTD_isError(margin)) {
        r.error = format("zstd margin query failed: %s", ZSTD_getErrorName(margin));
        return r;
    }

    r.payload = std::move(frame);
    put_u32(r.payload, (uint32_t)r.content.size());

    payload_constants& c = r.constants;
    c.payload_compressed_length = (uint32_t)r.payload.size();
    c.payload_decompressed_length = (uint32_t)r.content.size();
    c.kernel_mem_extent = mem_extent;
    c.kernel_reloc_limit = 0;
    if (!r.sites.sites64.empty()) c.kernel_reloc_limit = r.sites.sites64.back();
    if (!r.sites.sites32.empty())
        c.kernel_reloc_limit = std::max(c.kernel_reloc_limit, r.sites.sites32.back());
    c.kernel_entry_offset = v.eh.e_entry - kernel_link_phys;
    c.decompression_margin = margin;
    c.input_size = elf.size();
    c.elf_size = layout.size;
    c.header_bytes = layout.header_bytes;
    c.segment_bytes = 0;
    for (const auto& s : v.loads) c.segment_bytes += s.ph.p_filesz;
    c.note_bytes = layout.note_bytes;
    c.gap_bytes = c.elf_size - c.header_bytes - c.segment_bytes - c.note_bytes;
    c.elf_bytes_dropped = elf.size() - input_bytes_carried(v, layout);
    c.reloc64_count = r.sites.sites64.size();
    c.reloc32_count = r.sites.sites32.size();
    r.ok = true;
    return r;
}

}  // namespace

pack_result pack_kernel(std::span<const uint8_t> elf, const pack_options& options) {
    uint64_t content_bytes = 0;
    try {
        return pack(elf, options, content_bytes);
    } catch (const std::bad_alloc&) {
        pack_result r;
        r.error = content_bytes ? format("out of memory for its payload: %" PRIu64 " bytes of ELF file and "
                                         "relocation lists to compress", content_bytes)
                                : "out of memory";
        return r;
    }
}

std::string constants_assembly(const payload_constants& c, const std::string& kernel_name) {
    std::string s;
    s += "/* Build constants of the compressed payload made from " + kernel_name +
         " by pack-kernel.  Generated: do not edit. */\n";
    auto def = [&](const char* name, uint64_t value, const char* what) {
        s += format("\n/* %s: %" PRIu64 " */\n", what, value);
        s += format("\t.globl %s\n\t.set %s, 0x%" PRIx64 "\n", name, name, value);
    };
    def("payload_compressed_length_value", c.payload_compressed_length,
        "bytes of the compressed payload: zstd frame and trailing u32 length");
    def("payload_decompressed_length_value", c.payload_decompressed_length,
        "bytes of the decompressed data: ELF file and relocation lists");
    def("kernel_mem_extent_value", c.kernel_mem_extent,
        "bytes of memory the placed kernel spans from its load address (4 KiB aligned)");
    def("kernel_reloc_limit_value", c.kernel_reloc_limit,
        "highest offset of a relocated field from the kernel's load address");
    def("kernel_entry_offset_value", c.kernel_entry_offset,
        "offset of the kernel's entry point from its load address");
    def("payload_decompression_margin_value", c.decompression_margin,
        "bytes the frame must end beyond the decompressed data for in-place decompression");
    def("kernel_text_extent_value", c.kernel_text_extent,
        "bytes of code from the kernel's load address, made read-only and executable (0: none)");
    def("second_exec_offset_value", c.second_exec_offset,
        "offset from the load address of the kernel's second code range");
    def("second_exec_size_value", c.second_exec_size, "bytes of the kernel's second code range (0: none)");
    return s;
}

}  // namespace packer
