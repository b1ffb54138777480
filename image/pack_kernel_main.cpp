// pack-kernel: wraps a kernel ELF into the compressed payload of the boot
// image and writes the build constants the image link needs.
#include "output_path.h"
#include "packer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Printed only by --help, on stdout and through fputs, so a percent sign in it would need no
// escaping. The defaults it quotes for --level and --threads are not set in main, which starts
// from a default-constructed pack_options; a change there must be repeated here. The accepted
// --level range, -100 to 256, is stated only in main's parse_int call.
const char usage_text[] =
    "Usage: pack-kernel KERNEL.elf -o PAYLOAD.bin [--constants FILE.S] [--level N] [--threads N]\n"
    "\n"
    "Turns a kernel ELF into the compressed payload that the boot image carries.\n"
    "\n"
    "The kernel must be an ELF64 x86-64 executable (type EXEC) linked at virtual\n"
    "0xffffffff81000000 for physical 0x1000000, with:\n"
    "  - program headers of 56 bytes (e_phentsize), at most 3510 to carry;\n"
    "  - either no section headers (e_shoff and e_shnum 0: a stripped kernel) or a\n"
    "    table of 64-byte entries (e_shentsize) that lies wholly inside the file,\n"
    "    its count in e_shnum or, where that is 0, in section 0; the relocation\n"
    "    sections, symbol tables and name tables read lie inside the file too (a\n"
    "    copy cut short is refused, not taken for a stripped kernel);\n"
    "  - PT_LOAD segments whose p_align is a multiple of 2 MiB, p_paddr at or above\n"
    "    16 MiB, p_vaddr = p_paddr + 0xffffffff80000000, p_filesz at most p_memsz,\n"
    "    file data within the file, not overlapping in memory, in any order and at\n"
    "    any file offsets: the payload lays them out anew so that they can be moved\n"
    "    in place, each at or above its destination;\n"
    "  - its memory (up to the end of the highest segment) and the unpacked\n"
    "    payload each at most 0x3f000000 bytes from 16 MiB, rounded up to 2 MiB:\n"
    "    the kernel runs in a 1 GiB virtual window;\n"
    "  - e_entry the physical address of the entry point, inside a code range;\n"
    "  - at most two code ranges, the first at 16 MiB if there are two.  A code\n"
    "    section is allocated, executable and not writable: a writable section is\n"
    "    data, even when it is also executable.  Each PT_LOAD segment, whatever\n"
    "    its flags, gives at most one range, made read-only and executable: from\n"
    "    its first code section up to the first allocated section after it that\n"
    "    is not code (or its end), rounded out to pages (code after that section\n"
    "    stays outside the range); no writable section or other segment may share\n"
    "    its first or last page.  Without section headers (a stripped kernel) the\n"
    "    segment flags decide: an executable read-only segment is taken whole as\n"
    "    code, with a warning, an executable writable one is refused, and any\n"
    "    other gives no range;\n"
    "  - each allocated section wholly inside one PT_LOAD segment's memory, and\n"
    "    one with file bytes inside that segment's file bytes, at the file offset\n"
    "    from which the segment loads its address; but a note section that is\n"
    "    neither writable nor executable may lie wholly outside the memory of\n"
    "    every segment, where no loader loads it, as long as no relocation of a\n"
    "    loaded section names a symbol inside it (its own relocations are left\n"
    "    out: nothing loads its fields);\n"
    "  - relocations kept (link with --emit-relocs).  R_X86_64_64 and R_X86_64_32S\n"
    "    fields are relocated at boot; PC-relative ones need nothing; any other\n"
    "    relocation type that needs a fix-up (R_X86_64_32, GOT loads, TLS, ...) is\n"
    "    refused, and so is one that names a symbol its section's symbol table\n"
    "    cannot give (no readable table linked, or an index past its end).\n"
    "\n"
    "Outputs:\n"
    "  -o PAYLOAD.bin    one zstd frame (content checksum, no content size, window at\n"
    "                    most 2^27) of: the ELF file reduced to its file header,\n"
    "                    program headers and segment bytes (no section headers,\n"
    "                    no header of a segment without file bytes), each\n"
    "                    segment at the lowest offset from which it can be\n"
    "                    moved in place (after the one before it, not below its\n"
    "                    destination, zeros between), u32 0, the 64-bit relocation\n"
    "                    list, u32 0, the 32-bit relocation list; then the u32\n"
    "                    little-endian decompressed length.  List entries are the\n"
    "                    low 32 bits of each field's link address; entry +\n"
    "                    0x7f000000 = field offset.\n"
    "  --constants FILE.S  GNU assembler file defining global absolute symbols:\n"
    "                    payload_compressed_length_value, payload_decompressed_length_value,\n"
    "                    kernel_mem_extent_value, kernel_reloc_limit_value,\n"
    "                    kernel_entry_offset_value, payload_decompression_margin_value,\n"
    "                    kernel_text_extent_value, second_exec_offset_value,\n"
    "                    second_exec_size_value.\n"
    "                    A regular file is replaced once both are written; a\n"
    "                    device or a pipe (/dev/null) is written in place.\n"
    "Options:\n"
    "  --level N         zstd compression level (default 19)\n"
    "  --threads N       zstd worker threads, 0 to 256 (default 0: none)\n"
    "  -q                no summary\n"
    "\n"
    "A kernel that cannot be wrapped is refused with one line on stderr and exit\n"
    "status 1; nothing is written then.\n";

// Ends the process with status 2, which tells a wrong command line from a kernel or file that was
// refused (status 1). Being noreturn, it lets parse_int and the value lambda in main call it
// without a fallback result.
[[noreturn]] void usage_error(const char* msg) {
    fprintf(stderr, "pack-kernel: %s\n", msg);
    fprintf(stderr, "Try 'pack-kernel --help'.\n");
    exit(2);
}

// The callers pass the kernel's path as file even when an output could not be written; the reason
// then names the output. exit does not unwind main, so temporary files must be removed before this
// is called.
[[noreturn]] void refuse(const std::string& file, const std::string& reason) {
    fprintf(stderr, "pack-kernel: %s: %s\n", file.c_str(), reason.c_str());
    exit(1);
}

// Writes `data` into `file`, which it creates or empties.
bool write_to(const std::string& file, const void* data, size_t size, std::string& error) {
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) {
        error = "cannot create " + file + ": " + strerror(errno);
        return false;
    }
    // With an item size of 1 the result of fwrite is a byte count, so a short write shows as a
    // mismatch and an empty buffer (0 == 0) succeeds.
    bool ok = fwrite(data, 1, size, f) == size;
    // Buffered bytes may reach the file only at fclose, so a full disk can first show up here.
    // fclose stands on the left of && so that the stream is closed even after a failed fwrite.
    ok = (fclose(f) == 0) && ok;
    if (!ok) error = "cannot write " + file + ": " + strerror(errno);
    return ok;
}

// Writes `data` to a temporary file beside `path`, to be renamed into place.
bool write_file(const std::string& path, const void* data, size_t size, std::string& tmp_out,
                std::string& error) {
    // The temporary file shares the directory of path because rename cannot cross file systems.
    // The process id keeps two runs at once from writing the same file: out.bin in process 4242
    // becomes out.bin.tmp.4242.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    if (!write_to(tmp, data, size, error)) {
        // Removes whatever part was written; if the file could not even be created, this does
        // nothing. The message was already built from errno, so a failing unlink cannot change it.
        unlink(tmp.c_str());
        return false;
    }
    // Set only on success: main takes a non-empty name to mean that there is a temporary file to
    // rename or remove.
    tmp_out = tmp;
    return true;
}

// Accepts a decimal number only if it uses up the whole string: "12x" stops at the x and is
// refused. The test of *s catches the empty string, which strtol would turn into 0. A number too
// large for long is clamped by strtol to the limits of long and then fails the range test, so
// errno need not be read. The bounds must fit in an int for the final cast to keep the value.
int parse_int(const char* s, const char* what, long lowest, long highest) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (!*s || *end || v < lowest || v > highest) {
        std::string m = std::string("bad ") + what + ": " + s;
        usage_error(m.c_str());
    }
    return (int)v;
}

}  // namespace

// Parses the options, reads the whole kernel, packs it in memory and only then touches the
// outputs. Everything that can be refused about the kernel itself is thus settled before the first
// write. The writes run in a fixed order: temporary files, in-place outputs, renames.
int main(int argc, char** argv) {
    std::string input, output, constants;
    packer::pack_options options;
    bool quiet = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Captures i by reference and advances it, so the loop does not see the value as an
        // argument of its own. The next argument is taken as it stands, even with a leading dash,
        // which is what lets "--level -5" work.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) usage_error((std::string(name) + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "-o") {
            output = value("-o");
        } else if (a == "--constants") {
            constants = value("--constants");
        } else if (a == "--level") {
            options.level = parse_int(value("--level"), "level", -100, 256);
        } else if (a == "--threads") {
            options.workers = parse_int(value("--threads"), "thread count", 0, 256);
        } else if (a == "-q") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            // An argument with a leading dash never counts as the kernel's name; such a file has
            // to be given as ./-name.
            usage_error(("unknown option " + a).c_str());
        } else if (input.empty()) {
            input = a;
        } else {
            usage_error("more than one kernel given");
        }
    }
    // Tested after the loop because the kernel and the options may come in any order.
    if (input.empty()) usage_error("no kernel given");
    if (output.empty()) usage_error("no output given (-o PAYLOAD.bin)");

    std::ifstream in(input, std::ios::binary);
    if (!in) refuse(input, std::string("cannot read: ") + strerror(errno));
    std::vector<uint8_t> elf;
    try {
        // Stream buffer iterators copy raw bytes; formatted input would skip bytes that look like
        // white space.
        elf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc&) {
        refuse(input, "out of memory to read it");
    }
    if (in.bad()) refuse(input, "cannot read");

    packer::pack_result r = packer::pack_kernel(elf, options);
    if (!r.ok) refuse(input, r.error);

    // Regular files through temporary files renamed into place once both
    // are written; devices and pipes in place (written_in_place).
    const bool payload_in_place = written_in_place(output);
    // Both answers are taken once, before anything is written, so that the steps below agree on
    // how each output is handled. A path that does not exist yet counts as a regular file and goes
    // through a temporary one.
    const bool constants_in_place = !constants.empty() && written_in_place(constants);
    // The text is built before any output is opened. Later steps test constants, not text, to
    // learn whether the file was asked for.
    const std::string text = constants.empty() ? "" : packer::constants_assembly(r.constants, input);
    std::string error, tmp_payload, tmp_constants;
    // Reads the names by reference when called, so it fits any stage: a name still empty means
    // that no such file was made.
    auto drop_temporaries = [&] {
        if (!tmp_payload.empty()) unlink(tmp_payload.c_str());
        if (!tmp_constants.empty()) unlink(tmp_constants.c_str());
    };
    // A failure here needs no clean-up: write_file has removed its own partial file and the
    // constants have not been started.
    if (!payload_in_place && !write_file(output, r.payload.data(), r.payload.size(), tmp_payload, error))
        refuse(input, error);
    if (!constants.empty() && !constants_in_place &&
        !write_file(constants, text.data(), text.size(), tmp_constants, error)) {
        drop_temporaries();
        refuse(input, error);
    }
    // In-place writes cannot be undone, but regular outputs are still only temporary files at this
    // point. If a device or pipe fails, these are dropped and the files at their final paths stay
    // as they were.
    if ((payload_in_place && !write_to(output, r.payload.data(), r.payload.size(), error)) ||
        (constants_in_place && !write_to(constants, text.data(), text.size(), error))) {
        drop_temporaries();
        refuse(input, error);
    }
    if (!tmp_payload.empty() && rename(tmp_payload.c_str(), output.c_str()) != 0) {
        // The message is built before the clean-up, since unlink may change errno.
        error = "cannot rename " + tmp_payload + ": " + strerror(errno);
        drop_temporaries();
        refuse(input, error);
    }
    if (!tmp_constants.empty() && rename(tmp_constants.c_str(), constants.c_str()) != 0) {
        error = "cannot rename " + tmp_constants + ": " + strerror(errno);
        unlink(tmp_constants.c_str());
        // The payload has already been renamed, so it is removed again rather than left without
        // its matching constants. tmp_payload still holds the old name, which here means that the
        // rename took place; it is empty for a payload written in place, so a device such as
        // /dev/null is never unlinked.
        if (!tmp_payload.empty()) unlink(output.c_str());
        refuse(input, error);
    }

    // -q also silences the packer's warning, which is printed at the end of this block. Refusals
    // go to stderr and do not depend on it.
    if (!quiet) {
        const auto& c = r.constants;
        printf("pack-kernel: %s -> %s\n", input.c_str(), output.c_str());
        // Every count is what it says, never a difference that could wrap:
        // payload ELF = segments + headers + notes + gaps.
        printf("  ELF %" PRIu64 " bytes, %" PRIu64 " 64-bit and %" PRIu64 " 32-bit relocations\n", c.input_size,
               c.reloc64_count, c.reloc32_count);
        printf("  dropped %" PRIu64 " bytes of it that nothing reads at boot (section headers, the sections no "
               "segment holds: symbols, strings, relocations, debug information; padding)\n",
               c.elf_bytes_dropped);
        printf("  payload ELF %" PRIu64 " bytes: %" PRIu64 " of segments, %" PRIu64 " of headers, %" PRIu64
               " of notes, %" PRIu64 " of gaps that moving the segments in place needs\n",
               c.elf_size, c.segment_bytes, c.header_bytes, c.note_bytes, c.gap_bytes);
        // The cast to double keeps the fraction: 50000000 bytes from 12000000 prints as 4.17. A
        // compressed length of 0 prints 0.00 instead of dividing by zero.
        printf("  decompressed %u bytes, compressed %u bytes (ratio %.2f) at zstd level %d with %d worker threads\n",
               c.payload_decompressed_length, c.payload_compressed_length,
               c.payload_compressed_length
                   ? (double)c.payload_decompressed_length / c.payload_compressed_length
                   : 0.0,
               options.level, options.workers);
        printf("  memory extent 0x%" PRIx64 ", relocation limit 0x%" PRIx64
               ", entry offset 0x%" PRIx64 ", in-place margin %" PRIu64 "\n",
               c.kernel_mem_extent, c.kernel_reloc_limit, c.kernel_entry_offset,
               c.decompression_margin);
        // Ranges and the sections that bound them, all as offsets from the
        // kernel's load address.
        auto starts = [&](int i) {
            // Returns a string by value; the c_str() taken from it in the printf calls below stays
            // valid until the end of that full call. An empty start name drops the whole phrase.
            return r.code_range_starts[i].empty() ? std::string() : "starts at " + r.code_range_starts[i] + "; ";
        };
        // Range 1 starts at offset 0, so its extent is also its exclusive end, and 0 means that
        // there is no such range.
        if (c.kernel_text_extent)
            printf("  code range 1: [0, 0x%" PRIx64 "), %sends at %s\n", c.kernel_text_extent, starts(0).c_str(),
                   r.code_range_ends[0].c_str());
        else
            printf("  code range 1: none (no code at the load address)\n");
        // Range 2 is kept as offset and size, and the end is their sum: offset 0x1400000 with size
        // 0x200000 prints as [0x1400000, 0x1600000). A size of 0 marks it as absent, whatever the
        // offset.
        if (c.second_exec_size)
            printf("  code range 2: [0x%" PRIx64 ", 0x%" PRIx64 "), %sends at %s\n", c.second_exec_offset,
                   c.second_exec_offset + c.second_exec_size, starts(1).c_str(), r.code_range_ends[1].c_str());
        else
            printf("  code range 2: none\n");
        if (!r.warning.empty()) printf("  warning: %s\n", r.warning.c_str());
    }
    return 0;
}
