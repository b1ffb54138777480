// Reading and checking the kernel file: the raw file header and the
// section-header table as the file holds them, the ELF view that libelf
// gives, the PT_LOAD segments' own rules and their index by address, the
// sections against the segments, and the names that refusals and the
// summary print.
#include "internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace packer::detail {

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

// ---- Names ----

namespace {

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

}  // namespace

std::string name_in(const elf_view& v, size_t table, size_t offset) {
    const char* n = table ? elf_strptr(v.elf.get(), table, offset) : nullptr;
    return n && *n ? printable(n) : "?";
}

std::string section_name(const elf_view& v, const GElf_Shdr& sh) { return name_in(v, v.shstrndx, sh.sh_name); }

bool section_in_file(const elf_view& v, const GElf_Shdr& sh, const char* what, std::string& error) {
    const uint64_t size = v.bytes.size();
    if (sh.sh_offset <= size && sh.sh_size <= size - sh.sh_offset) return true;
    error = format("%s %s: file data [0x%" PRIx64 ", +0x%" PRIx64 ") runs past the end of the file", what,
                   section_name(v, sh).c_str(), sh.sh_offset, sh.sh_size);
    return false;
}

// ---- The file ----

namespace {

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

}  // namespace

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
        // libelf reads no other version, and says nothing of why.
        if (data[EI_VERSION] != EV_CURRENT)
            error = format("not an ELF file of version 1 (EI_VERSION %u)", data[EI_VERSION]);
        else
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

// ---- The segments ----

bool check_segments(const elf_view& v, std::string& error) {
    const std::vector<load_segment>& loads = v.loads;
    const uint64_t file_size = v.bytes.size();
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

    // No two segments may share memory.  One without memory shares none,
    // wherever it lies: GNU ld makes one of an empty "awx" section, at the
    // address of the segment after it, listed before or after that one.
    std::vector<const load_segment*> by_addr;
    for (const auto& s : loads)
        if (s.ph.p_memsz) by_addr.push_back(&s);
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
        if (v.eh.e_entry >= s.ph.p_paddr && v.eh.e_entry - s.ph.p_paddr < s.ph.p_filesz)
            entry_ok = true;
    }
    if (!entry_ok) {
        error = format("entry point 0x%" PRIx64
                       " (a physical address) lies outside every PT_LOAD segment", v.eh.e_entry);
        return false;
    }
    return true;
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

namespace {

// The first entry of `order` that starts above `at`.
segment_order::const_iterator first_above(const segment_order& order, uint64_t at) {
    return std::upper_bound(order.begin(), order.end(), at,
                            [](uint64_t a, const std::pair<uint64_t, size_t>& e) { return a < e.first; });
}

// The segment of `order` whose start is the highest at or below `at`, if
// any: the only one that can hold `at`.
const load_segment* segment_below(const elf_view& v, const segment_order& order, uint64_t at) {
    const auto it = first_above(order, at);
    return it == order.begin() ? nullptr : &v.loads[std::prev(it)->second];
}

// The segment of `order` whose start is the lowest above `at`, if any: the
// first that a range from `at` can reach.
const load_segment* segment_above(const elf_view& v, const segment_order& order, uint64_t at) {
    const auto it = first_above(order, at);
    return it == order.end() ? nullptr : &v.loads[it->second];
}

}  // namespace

segment_neighbours segments_beside(const elf_view& v, const segment_order& order, uint64_t at) {
    return {at ? segment_below(v, order, at - 1) : nullptr, segment_above(v, order, at)};
}

const load_segment* segment_of(const elf_view& v, uint64_t vaddr, uint64_t size) {
    const load_segment* s = segment_below(v, v.file_by_vaddr, vaddr);
    if (s && vaddr - s->ph.p_vaddr <= s->ph.p_filesz && s->ph.p_filesz - (vaddr - s->ph.p_vaddr) >= size) return s;
    return nullptr;
}

// ---- The sections against the segments ----

bool unloaded_note(const elf_view& v, const GElf_Shdr& sh) {
    if (sh.sh_type != SHT_NOTE || (sh.sh_flags & (SHF_WRITE | SHF_EXECINSTR))) return false;
    if (sh.sh_size - 1 > UINT64_MAX - sh.sh_addr) return false;  // an end that wraps past 2^64 lies nowhere
    const load_segment* below = segment_below(v, v.mem_by_vaddr, sh.sh_addr);
    if (below && sh.sh_addr - below->ph.p_vaddr < below->ph.p_memsz) return false;  // starts inside it
    const load_segment* above = segment_above(v, v.mem_by_vaddr, sh.sh_addr);
    return !above || above->ph.p_vaddr - sh.sh_addr >= sh.sh_size;
}

// The code ranges are read segment by segment: code that ran on into the
// next segment would lie in no range, and data that did would be written
// in the next segment's code made read-only; file bytes past the segment's
// would boot as zeros, and file bytes that lie elsewhere in the file than
// where the segment loads their address would boot as whatever lies there
// (a linker that puts a section in a PT_NOTE alone writes its bytes after
// the segment's, and leaves zeros at its address).
bool sections_inside_segments(const elf_view& v, std::string& error) {
    for (const GElf_Shdr& sh : v.sections) {
        const load_segment* s = segment_below(v, v.mem_by_vaddr, sh.sh_addr);
        const uint64_t into = s ? sh.sh_addr - s->ph.p_vaddr : 0;
        const bool starts_inside = s && into < s->ph.p_memsz;
        const bool in_memory = starts_inside && sh.sh_size <= s->ph.p_memsz - into;
        const bool file_bytes = sh.sh_type != SHT_NOBITS;
        const bool in_file_bytes = in_memory && into <= s->ph.p_filesz && sh.sh_size <= s->ph.p_filesz - into;
        if (in_memory && !file_bytes) continue;
        if (in_file_bytes && sh.sh_offset == s->ph.p_offset + into) continue;
        if (unloaded_note(v, sh)) continue;
        error = format("%s %s [0x%" PRIx64 ", +0x%" PRIx64 ") ", is_code(sh) ? "code section" : "section",
                       section_name(v, sh).c_str(), sh.sh_addr, sh.sh_size);
        if (!starts_inside)
            error += "lies in no PT_LOAD segment";
        else if (!in_memory)
            error += format("runs past the end of PT_LOAD segment %zu at 0x%" PRIx64 "; a section must lie wholly "
                            "inside one segment", s->index, s->ph.p_vaddr + s->ph.p_memsz);
        else if (!in_file_bytes)
            error += format("runs past the file bytes of PT_LOAD segment %zu, which end at 0x%" PRIx64 ": its bytes "
                            "past them would boot as zeros", s->index, s->ph.p_vaddr + s->ph.p_filesz);
        else
            error += format("has its bytes at file offset 0x%" PRIx64 ", but PT_LOAD segment %zu loads its address "
                            "from file offset 0x%" PRIx64 ": the kernel would find other bytes at its address",
                            sh.sh_offset, s->index, s->ph.p_offset + into);
        return false;
    }
    return true;
}

}  // namespace packer::detail
