// The code ranges the packer finds in a kernel's sections, and the rule
// that every allocated section lies in one PT_LOAD segment.
#include "packer.h"
#include "unit/packer/fixture_elf.h"
#include "unit/packer/packer_checks.h"
#include "unit/packer/relocation_lists.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using fixture::kernel;
using namespace packer_checks;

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
        // One byte past a page: the range takes the whole next page.
        {"one code segment, end rounded to a page",
         [](kernel& k) { k.phdrs[0].p_filesz = k.phdrs[0].p_memsz = 0x1001; }, 0x2000, 0, 0, nullptr,
         "the end of PT_LOAD segment 0, which holds no data after its code, rounded up to its page"},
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
        // A section-name table index equal to the section count names no
        // table: names print as "?".
        {"a section-name table index past the last section",
         [&](kernel& k) {
             code_then(0x2000, {{V + 0x2000, 0x2000, SHF_ALLOC, ".rodata"}})(k);
             k.patches = {{offsetof(Elf64_Ehdr, e_shstrndx), {9, 0}}};  // 9 sections
         },
         0x2000, 0, 0, nullptr,
         "the start of ? (offset 0x2000), the first section after the code of PT_LOAD segment 0 that is not code"},
        // Data that the kernel writes before it makes it read-only carries
        // SHF_WRITE inside the code segment.
        {"code then data written at entry in one segment",
         code_then(0x1000, {{V + 0x1000, 0x1000, SHF_ALLOC | SHF_WRITE, ".data..ro_after_init"},
                            {V + 0x2000, 0x2000, SHF_ALLOC, ".rodata"}}),
         0x1000, 0, 0, nullptr,
         "the start of .data..ro_after_init (offset 0x1000), the first section after the code of PT_LOAD segment 0 "
         "that is not code"},
        // Thread-local data with file bytes is data like any other: only
        // the thread-local section without file bytes takes no memory.
        {"code then thread-local data in one segment",
         code_then(0x1000, {{V + 0x1000, 0x1000, SHF_ALLOC | SHF_WRITE | SHF_TLS, ".tdata"}}),
         0x1000, 0, 0, nullptr,
         "the start of .tdata (offset 0x1000), the first section after the code of PT_LOAD segment 0 that is not "
         "code"},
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
        // GNU ld makes one, readable, writable and executable, of an empty
        // "awx" section, at the address of the segment after it, and may
        // list it after that one: it holds nothing to run or to write, and
        // shares no memory.
        {"an empty writable and executable segment",
         [&](kernel& k) {
             k.phdrs = {rx(0x1000, 0x1000000, 0x1000), flags(rx(0x2000, 0x1002000, 0x800), PF_R | PF_W),
                        flags(kernel::load(0x2800, 0x1002000, 0, 0), PF_R | PF_W | PF_X)};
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
        // File bytes that lie elsewhere in the file than where their
        // segment loads their address: GNU ld writes those of a section it
        // puts in a PT_NOTE alone after the segment's, leaving zeros at its
        // address.
        {"a note whose bytes lie elsewhere in the file",
         code_then(0x1000, {{V + 0x1000, 0x14, SHF_ALLOC, ".notes", SHT_NOTE, 0x5000},
                            {V + 0x2000, 0x2000, SHF_ALLOC, ".rodata"}}),
         0, 0, 0,
         "section .notes [0xffffffff81001000, +0x14) has its bytes at file offset 0x5000, but PT_LOAD segment 0 "
         "loads its address from file offset 0x2000: the kernel would find other bytes at its address"},
        {"code one byte off where its segment loads it",
         [](kernel& k) { k.edit_sections = [](std::vector<Elf64_Shdr>& sh) { sh[1].sh_offset += 1; }; },
         0, 0, 0,
         "code section .text [0xffffffff81000000, +0x1000) has its bytes at file offset 0x1001, but PT_LOAD segment "
         "0 loads its address from file offset 0x1000: the kernel would find other bytes at its address"},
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
        // Past them, as a copy of a kernel with one byte of a segment's
        // p_filesz damaged leaves it: the distance into the segment's file
        // bytes must not wrap.
        {"data that starts past its segment's file bytes",
         [&](kernel& k) {
             k.phdrs = {kernel::load(0x1000, 0x1000000, 0x800, 0x2000)};
             k.data_sections = {{V + 0x1000, 0x800}};
         },
         0, 0, 0,
         "section .data [0xffffffff81001000, +0x800) runs past the file bytes of PT_LOAD segment 0, which end at "
         "0xffffffff81000800: its bytes past them would boot as zeros"},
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

// A note section that the kernel neither writes nor runs may lie wholly
// outside every PT_LOAD segment's memory, as a linker places one after
// .bss in a PT_NOTE of its own: no loader loads it, tools read it from the
// file, and the kernel packs as it would without the section.  A note that
// reaches into a segment is held to it, like any other section.  The
// kernel's code may not refer to such a note (at boot it would read memory
// that nothing loaded); the relocations of the note itself have nothing to
// fix.
TEST(Packer, NotesLinkedOutsideTheLoadedSegments) {
    // Code at 16 MiB, then data 2 MiB up: 0x800 bytes of .data, 0x800 of
    // .bss; the note's bytes follow the data's in the file, named by a
    // PT_NOTE header.
    auto kernel_with = [](std::vector<kernel::section> notes) {
        kernel k;
        k.data_size = 0x3000;
        k.phdrs = {kernel::load(0x1000, 0x1000000, 0x1000, 0x1000), kernel::load(0x2000, 0x1200000, 0x800, 0x1000)};
        k.phdrs[1].p_flags = PF_R | PF_W;
        Elf64_Phdr note{};
        note.p_type = PT_NOTE;
        note.p_flags = PF_R;
        note.p_offset = 0x2800;
        note.p_filesz = 0x14;
        k.phdrs.push_back(note);
        k.patches = {{0x2800, std::vector<uint8_t>(0x14, 0x4e)}};
        k.data_sections = {{V + 0x200000, 0x800}, {V + 0x200800, 0x800, SHF_ALLOC | SHF_WRITE, ".bss", SHT_NOBITS}};
        k.data_sections.insert(k.data_sections.end(), notes.begin(), notes.end());
        return k;
    };
    auto note = [](uint64_t addr, uint64_t size, uint64_t flags = SHF_ALLOC, uint32_t type = SHT_NOTE,
                   const char* name = ".notes") { return kernel::section{addr, size, flags, name, type, 0x2800}; };
    // The code refers to symbol 3, at `at` in section 10 (the note), with a
    // relocation of `type` at .text+0x1a (or at `field`).
    auto read_by_code = [](uint64_t at, uint32_t type, uint64_t field = V + 0x1a, uint16_t shndx = 10) {
        return [=](kernel& k) {
            k.more_symbols = {{at, shndx}};
            k.text_relocs = {{field, type, 3, type == R_X86_64_PC32 ? -4 : 0}};
        };
    };
    const char* read_after_bss =
        "section .notes [0xffffffff81201000, +0x14) lies in no PT_LOAD segment, and .text+0x1a refers to it: nothing "
        "loads its bytes";
    // The note's own relocations: a field in it that names the entry point
    // (symbol 1), and one that names the note (symbol 3).
    auto relocated_note = [](kernel& k) {
        k.more_symbols = {{V + 0x201000, 10}};
        k.more_relocs = {{10, {{V + 0x20100c, R_X86_64_64, 1}, {V + 0x201004, R_X86_64_32S, 3}}}};
    };
    // A third segment, 4 MiB up, of .bss only.
    auto bss_segment = [](kernel& k) {
        k.phdrs.push_back(kernel::load(0, 0x1400000, 0, 0x1000));
        k.phdrs.back().p_flags = PF_R | PF_W;
        k.data_sections.push_back({V + 0x400000, 0x1000, SHF_ALLOC | SHF_WRITE, ".bss.more", SHT_NOBITS});
    };
    const struct {
        const char* what;
        kernel::section section;
        const char* refusal;  // null: packed
        std::function<void(kernel&)> change = nullptr;
    } cases[] = {
        {"after .bss, the end of the last segment", note(V + 0x201000, 0x14), nullptr},
        {"between the segments, ending where the next starts", note(V + 0x1fffec, 0x14), nullptr},
        {"between the segments, running into the next", note(V + 0x1ffff0, 0x14),
         "section .notes [0xffffffff811ffff0, +0x14) lies in no PT_LOAD segment"},
        // The next segment up is the middle one of three, or holds memory
        // but no file bytes.
        {"between the segments, running into the middle one of three", note(V + 0x1ffff0, 0x14),
         "section .notes [0xffffffff811ffff0, +0x14) lies in no PT_LOAD segment", bss_segment},
        {"running into a segment of .bss only", note(V + 0x3ffff0, 0x14),
         "section .notes [0xffffffff813ffff0, +0x14) lies in no PT_LOAD segment", bss_segment},
        {"starting inside a segment's memory and running past its end", note(V + 0x200ff0, 0x20),
         "section .notes [0xffffffff81200ff0, +0x20) runs past the end of PT_LOAD segment 1 at 0xffffffff81201000; a "
         "section must lie wholly inside one segment"},
        // As GNU ld links it, warning: the data segment's memory stretched
        // over the note, which starts in its zero-filled tail.
        {"inside the data segment's memory, past its file bytes", note(V + 0x201000, 0x14),
         "section .notes [0xffffffff81201000, +0x14) runs past the file bytes of PT_LOAD segment 1, which end at "
         "0xffffffff81200800: its bytes past them would boot as zeros",
         [](kernel& k) { k.phdrs[1].p_memsz = 0x1014; }},
        {"writable", note(V + 0x201000, 0x14, SHF_ALLOC | SHF_WRITE),
         "section .notes [0xffffffff81201000, +0x14) lies in no PT_LOAD segment"},
        {"executable", note(V + 0x201000, 0x14, SHF_ALLOC | SHF_EXECINSTR),
         "code section .notes [0xffffffff81201000, +0x14) lies in no PT_LOAD segment"},
        {"not a note: read-only data", note(V + 0x201000, 0x14, SHF_ALLOC, SHT_PROGBITS, ".rodata"),
         "section .rodata [0xffffffff81201000, +0x14) lies in no PT_LOAD segment"},
        // Its end would wrap past 2^64 to below the code.
        {"whose end wraps", note(V + 0x201000, 0x7f000000),
         "section .notes [0xffffffff81201000, +0x7f000000) lies in no PT_LOAD segment"},
        // Read by the code, whatever the relocation: "leaq note(%rip)",
        // "movq $note", a 64-bit address of its last byte.
        {"read by the code PC-relatively", note(V + 0x201000, 0x14), read_after_bss,
         read_by_code(V + 0x201000, R_X86_64_PC32)},
        {"read by the code through a 32-bit address", note(V + 0x201000, 0x14), read_after_bss,
         read_by_code(V + 0x201000, R_X86_64_32S)},
        {"its last byte read by the code through a 64-bit address", note(V + 0x201000, 0x14), read_after_bss,
         read_by_code(V + 0x201013, R_X86_64_64)},
        {"read through an absolute symbol at its address", note(V + 0x201000, 0x14), read_after_bss,
         read_by_code(V + 0x201000, R_X86_64_32S, V + 0x1a, SHN_ABS)},
        {"between the segments, read by the code", note(V + 0x1fffec, 0x14),
         "section .notes [0xffffffff811fffec, +0x14) lies in no PT_LOAD segment, and .text+0x1a refers to it: "
         "nothing loads its bytes",
         read_by_code(V + 0x1fffec, R_X86_64_PC32)},
        // A field that its relocation section's section does not hold is
        // named by its address.
        {"read from outside the section the relocation applies to", note(V + 0x201000, 0x14),
         "section .notes [0xffffffff81201000, +0x14) lies in no PT_LOAD segment, and 0xffffffff81001800 refers to "
         "it: nothing loads its bytes",
         read_by_code(V + 0x201000, R_X86_64_PC32, V + 0x1800)},
        // Of two notes, one inside the other, the one that holds the
        // address is named.
        {"read where only the outer of two notes lies", note(V + 0x201000, 0x14), read_after_bss,
         [&](kernel& k) {
             read_by_code(V + 0x201010, R_X86_64_PC32)(k);
             k.data_sections.push_back(note(V + 0x201004, 0x4, SHF_ALLOC, SHT_NOTE, ".note.inner"));
         }},
        // Not read: a symbol past its end, one that nothing names, one that
        // only the debug information names.
        {"a symbol just past its end read by the code", note(V + 0x201000, 0x14), nullptr,
         read_by_code(V + 0x201014, R_X86_64_PC32)},
        {"at address 0, with a relocation that names no symbol", note(0, 0x14), nullptr,
         [](kernel& k) { k.text_relocs = {{V + 0x1a, R_X86_64_PC32, 0, -4}}; }},
        {"a symbol in it that no relocation names", note(V + 0x201000, 0x14), nullptr,
         [](kernel& k) { k.more_symbols = {{V + 0x201000, 10}}; }},
        {"named by the debug information", note(V + 0x201000, 0x14), nullptr,
         [](kernel& k) {
             k.more_symbols = {{V + 0x201000, 10}};
             k.debug_relocs = {{0x4, R_X86_64_64, 3}};
         }},
        // Its own fields are loaded by nothing and fixed by nothing.
        {"with relocations of its own", note(V + 0x201000, 0x14), nullptr, relocated_note},
    };
    const packer::pack_result without = packer::pack_kernel(kernel_with({}).bytes(), {.level = 1});
    ASSERT_TRUE(without.ok) << without.error;
    ASSERT_EQ(without.constants.note_bytes, 0x14u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel k = kernel_with({c.section});
        if (c.change) c.change(k);
        packer::pack_result r;
        if (!packs_unless_refused(k, c.refusal, r)) continue;
        EXPECT_EQ(r.payload, without.payload);
        EXPECT_EQ(r.constants.kernel_text_extent, without.constants.kernel_text_extent);
        EXPECT_EQ(r.code_range_ends[0], without.code_range_ends[0]);
    }
}

}  // namespace
