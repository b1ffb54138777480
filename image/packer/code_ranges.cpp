// The code ranges: the kernel's code, as offsets from its load address,
// made read-only and executable under firmware that can.  A range is
// worked out from the sections first; what the summary says of it is put
// in words apart (describe_range).
#include "internal.h"

#include <algorithm>
#include <cinttypes>

namespace packer::detail {
namespace {

// Why nothing tells a segment's code from its data.
const char* no_sections(const elf_view& v) {
    return v.section_headers ? "no section of the kernel lies in it" : "the kernel has no section headers";
}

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
    bool whole = false;    // no section lies in it: the whole segment is taken as code
};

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
        if (p.p_flags & PF_W) {
            error = format("PT_LOAD segment %zu is writable and executable, and %s to tell its code from the data it "
                           "writes (the firmware would make both read-only)%s",
                           s.index, no_sections(v),
                           v.section_headers ? "" : "; the ELF file from before its section headers were stripped "
                                                    "can be wrapped");
            return false;
        }
        start = p.p_paddr;
        out.whole = true;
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
    // the nearest one above into the last.
    const segment_neighbours beside = segments_beside(v, v.mem_by_paddr, p.p_paddr);
    if (const load_segment* o = beside.below; o && o->ph.p_paddr + o->ph.p_memsz > page_start) {
        error = format("PT_LOAD segment %zu shares the first page of its code with segment %zu", s.index, o->index);
        return false;
    }
    if (const load_segment* o = beside.above; o && o->ph.p_paddr < page_end) {
        error = format("PT_LOAD segment %zu shares the last page of its code with segment %zu", s.index, o->index);
        return false;
    }
    if (start == p.p_paddr) out.first_code = nullptr;
    return true;
}

// ---- What the summary says of them ----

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
    if (r.whole)
        why = format("the end of PT_LOAD segment %zu", r.index);
    else if (!r.data_after)
        why = format("the end of PT_LOAD segment %zu, which holds no data after its code", r.index);
    else
        why = format("the start of %s (offset 0x%" PRIx64 "), the first section after the code of PT_LOAD "
                     "segment %zu that is not code",
                     section_name(v, *r.data_after).c_str(), offset(r.code_end), r.index);
    if (page_end != r.code_end) why += ", rounded up to its page";
    if (r.whole)
        why += format(": %s, so the whole segment is taken as code; warning: anything in it that the kernel writes "
                      "before it runs on page tables of its own will fault", no_sections(v));
    if (r.code_after)
        why += format("; code after it (%s at offset 0x%" PRIx64 ") stays outside the range",
                      section_name(v, *r.code_after).c_str(), offset(r.code_after->sh_addr - kernel_virt_minus_phys));
}

}  // namespace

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

}  // namespace packer::detail
