// mkimage: lays out the boot image file from the linked protected-mode part.
//
//   mkimage --pm pm.elf --setup setup.bin -o boot.img
//
// The file is at once a PE32+ EFI application and an x86 boot-protocol
// image.  File offsets equal PE relative virtual addresses throughout (every
// section's raw offset is its virtual address, image base 0):
//
//   0x0000  DOS header, PE headers and section table (to 0x1c0), 0xff
//           filler, the loader header at 0x1f1, the real-mode setup
//   S-4K    .compat: the compatibility table for 32-bit firmware
//   S       the protected-mode part (S = setup size, 0x5000): entries,
//           compressed payload, code, read-only data        (.text)
//           SBAT metadata                                    (.sbat)
//           initialised data, then in memory the zero-initialised data
//           and the page-table pages                         (.data)
//
// Every layout rule is checked after the file is built; a violation is an
// error and nothing is written.
#include "output_path.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "handoff.h"

namespace {

constexpr uint32_t setup_size = 0x5000;
constexpr uint32_t file_alignment = 0x200;
constexpr uint32_t section_alignment = 0x1000;
constexpr uint32_t pe_header_offset = 0x40;

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct pm_image {
    std::vector<uint8_t> bytes;  // [0, image_copy_end) of the protected-mode part
    std::map<std::string, uint64_t> symbols;

    uint64_t sym(const std::string& name) const {
        auto it = symbols.find(name);
        if (it == symbols.end()) throw failure("protected-mode part lacks the symbol " + name);
        return it->second;
    }
};

pm_image read_pm(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw failure("libelf is unusable");
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw failure(path + ": " + std::strerror(errno));
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (!elf || elf_kind(elf) != ELF_K_ELF) {
        close(fd);
        throw failure(path + ": not an ELF file");
    }
    pm_image pm;
    uint64_t copy_end = 0;
    // Symbols first: image_copy_end bounds the bytes that go into the file.
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn))) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* d = elf_getdata(scn, nullptr);
        size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; i < n; ++i) {
            GElf_Sym s;
            gelf_getsym(d, static_cast<int>(i), &s);
            const char* name = elf_strptr(elf, sh.sh_link, s.st_name);
            if (!name || !*name) continue;
            if (GELF_ST_BIND(s.st_info) == STB_LOCAL && name[0] == '.') continue;
            pm.symbols[name] = s.st_value;
        }
    }
    copy_end = pm.sym("image_copy_end");
    pm.bytes.assign(copy_end, 0);
    scn = nullptr;
    size_t shstrndx;
    elf_getshdrstrndx(elf, &shstrndx);
    while ((scn = elf_nextscn(elf, scn))) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_type != SHT_PROGBITS || sh.sh_size == 0) continue;
        const char* name = elf_strptr(elf, shstrndx, sh.sh_name);
        std::string sname = name ? name : "?";
        if (sname == ".dynamic" || sname == ".got") continue;
        if (sh.sh_addr + sh.sh_size > copy_end)
            throw failure(path + ": section " + sname + " lies beyond image_copy_end");
        Elf_Data* d = elf_getdata(scn, nullptr);
        if (d && d->d_buf) std::memcpy(pm.bytes.data() + sh.sh_addr, d->d_buf, sh.sh_size);
    }
    elf_end(elf);
    close(fd);
    return pm;
}

template <typename T>
void put(std::vector<uint8_t>& f, size_t off, T v) {
    std::memcpy(f.data() + off, &v, sizeof v);
}
template <typename T>
T get(const std::vector<uint8_t>& f, size_t off) {
    T v;
    std::memcpy(&v, f.data() + off, sizeof v);
    return v;
}

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

struct section {
    const char* name;
    uint32_t vaddr, vsize, raw_off, raw_size, characteristics;
};

std::vector<uint8_t> build(const pm_image& pm, const std::vector<uint8_t>& setup_bin) {
    const uint64_t etext = pm.sym("_etext");
    const uint64_t copy_end = pm.sym("image_copy_end");
    const uint64_t image_end = pm.sym("image_end");
    const uint64_t data_start = pm.sym("data_start");
    const uint64_t sbat_start = pm.sym("sbat_start");
    const uint64_t sbat_end = pm.sym("sbat_end");
    const uint64_t payload = pm.sym("compressed_payload");
    const uint64_t payload_end = pm.sym("compressed_payload_end");
    const uint64_t footprint = pm.sym("footprint_size");
    const uint64_t info_block = pm.sym("image_info_block");
    if (pm.sym("entry32") != 0 || pm.sym("entry64") != 0x200)
        throw failure("the 32-bit entry must start the protected-mode part and the 64-bit entry lie 0x200 after it");
    const uint64_t pe64 = pm.sym("pe64_entry");
    const uint64_t handover32 = pm.sym("handover32_entry");
    const uint64_t handover64 = pm.sym("handover64_entry");
    const uint64_t compat = pm.sym("compat_pe_entry");
    if (handover64 != handover32 + 0x200)
        throw failure("the 64-bit handover entry must lie 0x200 after the 32-bit one");
    if (footprint > 0xffffffffull) throw failure("footprint_size does not fit the loader header");

    const uint64_t data_raw = align_up(copy_end - data_start, file_alignment);
    const uint64_t file_end = setup_size + data_start + data_raw;
    std::vector<uint8_t> f(file_end, 0);

    // --- real-mode setup area -------------------------------------------
    // The setup's bytes from the entry on; the image builder writes the boot
    // sector, the header, the compatibility table and the banner.
    if (setup_bin.size() != setup_size) throw failure("the real-mode setup must be exactly 0x5000 bytes");
    std::memcpy(f.data(), setup_bin.data(), setup_size);
    std::memset(f.data(), 0, 0x26c);
    // Version banner (its offset minus 0x200 goes into the header).
    constexpr uint32_t banner_off = 0x4500;
    static const char banner[] = "bootimage 1.0 (self-loading x86-64 kernel image)";
    std::memcpy(f.data() + banner_off, banner, sizeof banner);
    // 0xff filler 0x1c0..0x1f0 (its byte at 0x1ef is the stale-copy marker).
    std::memset(f.data() + 0x1c0, 0xff, 0x31);

    // --- compatibility table (start of .compat) --------------------------
    constexpr uint32_t compat_off = setup_size - 0x1000;
    f[compat_off] = 1;      // entry kind
    f[compat_off + 1] = 8;  // entry length
    put<uint16_t>(f, compat_off + 2, 0x014c);
    put<uint32_t>(f, compat_off + 4, static_cast<uint32_t>(setup_size + compat));
    f[compat_off + 8] = 0;

    // --- protected-mode part ---------------------------------------------
    std::memcpy(f.data() + setup_size, pm.bytes.data(), copy_end);

    // --- loader header -----------------------------------------------------
    boot_header h{};
    std::memcpy(&h, f.data() + 0x1f1, sizeof h);
    h.setup_sector_count = setup_size / 512 - 1;
    h.mount_root_ro = 1;
    h.image_size_16b = static_cast<uint32_t>((file_end - setup_size) / 16);
    h.requested_video_mode = 0xffff;
    h.boot_signature = 0xaa55;
    h.setup_entry_jump[0] = 0xeb;
    h.setup_entry_jump[1] = 0x6a;
    std::memcpy(h.header_magic, "HdrS", 4);
    h.protocol_level = 0x020f;
    h.load_segment_obsolete = 0x1000;
    h.banner_offset = banner_off - 0x200;
    h.load_mode_flags = load_mode_loaded_high;
    h.setup_copy_size = 0x8000;
    h.pm_entry_addr = 0x100000;
    h.setup_heap_end = 0x5c20;
    h.initrd_limit = 0x7fffffff;
    h.load_alignment = 0x200000;
    h.can_relocate = 1;
    h.min_align_log2 = 21;
    // Capabilities advertised to loaders: bit 0 the 64-bit entry at the
    // protected-mode start + 0x200, bit 2 the 32-bit handover entry at
    // fw_handover_entry, bit 3 the 64-bit handover entry 0x200 further on,
    // bit 5 the image runs under 5-level paging.  Bits 1, 4 and 6 are set for
    // loaders and used no further.  No code of the image reads bits 0 to 6;
    // bit 7 (memory encryption requested) is set at boot.
    h.capability_flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40;
    h.cmdline_max_len = 0x7ff;
    h.payload_start = static_cast<uint32_t>(payload);
    h.payload_size = static_cast<uint32_t>(payload_end - payload);
    h.preferred_load_addr = 0x1000000;
    h.footprint_size = static_cast<uint32_t>(footprint);
    h.fw_handover_entry = static_cast<uint32_t>(handover32);
    h.info_block_offset = static_cast<uint32_t>(info_block);
    std::memcpy(f.data() + 0x1f1, &h, sizeof h);

    // --- DOS and PE headers -------------------------------------------------
    f[0] = 'M';
    f[1] = 'Z';
    put<uint32_t>(f, 0x38, 0x818223cd);
    put<uint32_t>(f, 0x3c, pe_header_offset);
    size_t p = pe_header_offset;
    std::memcpy(f.data() + p, "PE\0\0", 4);
    p += 4;
    // COFF file header.
    put<uint16_t>(f, p + 0, 0x8664);
    put<uint16_t>(f, p + 2, 5);
    put<uint32_t>(f, p + 4, 0);
    put<uint32_t>(f, p + 8, 0);
    put<uint32_t>(f, p + 12, 0);
    put<uint16_t>(f, p + 16, 0xa0);
    put<uint16_t>(f, p + 18, 0x206);
    p += 20;
    const size_t opt = p;
    const section sections[5] = {
        {".setup", 0x1000, compat_off - 0x1000, 0x1000, compat_off - 0x1000, 0x42000040},
        {".compat", compat_off, 0x1000, compat_off, 0x1000, 0x42000040},
        {".text", setup_size, static_cast<uint32_t>(etext), setup_size, static_cast<uint32_t>(etext), 0x60000020},
        {".sbat", static_cast<uint32_t>(setup_size + sbat_start), static_cast<uint32_t>(sbat_end - sbat_start),
         static_cast<uint32_t>(setup_size + sbat_start), static_cast<uint32_t>(sbat_end - sbat_start), 0x42000040},
        {".data", static_cast<uint32_t>(setup_size + data_start), static_cast<uint32_t>(image_end - data_start),
         static_cast<uint32_t>(setup_size + data_start), static_cast<uint32_t>(data_raw), 0xc0000040},
    };
    put<uint16_t>(f, opt + 0, 0x20b);
    f[opt + 2] = 2;   // linker version 2.20
    f[opt + 3] = 20;
    put<uint32_t>(f, opt + 4, static_cast<uint32_t>(etext));                       // SizeOfCode
    put<uint32_t>(f, opt + 8, static_cast<uint32_t>(image_end - data_start + 0x1000 + (sbat_end - sbat_start)));
    put<uint32_t>(f, opt + 12, 0);                                                   // SizeOfUninitializedData
    put<uint32_t>(f, opt + 16, static_cast<uint32_t>(setup_size + pe64));  // AddressOfEntryPoint
    put<uint32_t>(f, opt + 20, setup_size);                                          // BaseOfCode
    put<uint64_t>(f, opt + 24, 0);                                                   // ImageBase
    put<uint32_t>(f, opt + 32, section_alignment);
    put<uint32_t>(f, opt + 36, file_alignment);
    put<uint16_t>(f, opt + 44, 3);                                                   // image version 3.0
    put<uint32_t>(f, opt + 56, static_cast<uint32_t>(align_up(setup_size + image_end, section_alignment)));
    put<uint32_t>(f, opt + 60, 0x1000);                                              // SizeOfHeaders
    put<uint32_t>(f, opt + 64, 0);                                                   // CheckSum
    put<uint16_t>(f, opt + 68, 10);                                                  // EFI application
    put<uint16_t>(f, opt + 70, 0x100);                                               // NX compatible
    put<uint32_t>(f, opt + 108, 6);                                                  // NumberOfRvaAndSizes
    // Data directories (6 x 8 bytes) stay zero: no imports, exports,
    // base relocations or resources; the certificate table is filled in
    // by whoever signs the image.
    size_t st = opt + 0xa0;
    for (const section& s : sections) {
        std::memcpy(f.data() + st, s.name, std::strlen(s.name));
        put<uint32_t>(f, st + 8, s.vsize);
        put<uint32_t>(f, st + 12, s.vaddr);
        put<uint32_t>(f, st + 16, s.raw_size);
        put<uint32_t>(f, st + 20, s.raw_off);
        put<uint32_t>(f, st + 36, s.characteristics);
        st += 40;
    }

    // --- checks -------------------------------------------------------------
    auto check = [](bool ok, const std::string& what) {
        if (!ok) throw failure("layout check failed: " + what);
    };
    check(st == 0x1c0, "the section table must end at 0x1c0");
    for (uint32_t i = 0x1c0; i < 0x1f1; ++i) check(f[i] == 0xff, "0xff filler at 0x1c0..0x1f0");
    for (const section& s : sections) {
        check(s.raw_off == s.vaddr, std::string(s.name) + ": raw offset equals virtual address");
        check(s.vaddr % section_alignment == 0, std::string(s.name) + ": section alignment");
        check(s.raw_off % file_alignment == 0 && s.raw_size % file_alignment == 0,
              std::string(s.name) + ": file alignment");
        check(s.raw_off + s.raw_size <= f.size(), std::string(s.name) + ": raw data inside the file");
    }
    for (int i = 0; i + 1 < 5; ++i)
        check(sections[i].vaddr + sections[i].vsize <= sections[i + 1].vaddr, "sections in order, not overlapping");
    check(get<uint32_t>(f, opt + 56) == align_up(setup_size + image_end, section_alignment),
          "SizeOfImage is the end of .data in memory");
    check(uint64_t(h.image_size_16b) * 16 + setup_size == f.size(),
          "the protected-mode part ends at the end of the file");
    check(sbat_end - sbat_start == 0x1000, ".sbat is one page");
    check(payload + h.payload_size <= pm.sym("relocated_continue"), "code follows the payload");
    check(get<uint32_t>(f, setup_size + payload + h.payload_size - 4) != 0, "payload ends with its length");
    check(std::memcmp(f.data() + setup_size + info_block, "VqRn", 4) == 0, "image information block");
    check(footprint >= image_end, "footprint covers the image");
    check(get<uint32_t>(f, 0x4ffc) == 0x5a5aaa55, "the setup's signature is the last word of its sectors");
    check((h.setup_sector_count + 1u) * 512 == setup_size, "the header announces every setup sector");
    return f;
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: mkimage --pm PM.elf --setup SETUP.bin -o IMAGE\n"
                 "\n"
                 "Lays out the boot image from the linked protected-mode part (PM.elf,\n"
                 "linked with image/pm.ld around one kernel's payload) and the 0x5000-byte\n"
                 "real-mode setup (SETUP.bin, built in entry/realmode).  Writes IMAGE only when every layout check\n"
                 "passes.  Wrapping a kernel ELF end to end is tools/make-image's job.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string pm_path, out_path, setup_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--pm" || a == "-o" || a == "--setup") && i + 1 < argc) {
            (a == "--pm" ? pm_path : a == "-o" ? out_path : setup_path) = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (pm_path.empty() || out_path.empty() || setup_path.empty()) {
        usage(stderr);
        return 2;
    }
    try {
        pm_image pm = read_pm(pm_path);
        std::ifstream s(setup_path, std::ios::binary);
        if (!s) throw failure(setup_path + ": cannot read");
        const std::vector<uint8_t> setup_bin{std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>()};
        std::vector<uint8_t> img = build(pm, setup_bin);
        // A device or a pipe is written in place (written_in_place).
        const bool in_place = written_in_place(out_path);
        const std::string tmp = in_place ? out_path : out_path + ".tmp";
        {
            std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
            o.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
            if (!o) throw failure(tmp + ": cannot write");
        }
        if (!in_place && std::rename(tmp.c_str(), out_path.c_str()) != 0) {
            std::remove(tmp.c_str());
            throw failure(out_path + ": cannot write");
        }
    } catch (const failure& e) {
        std::fprintf(stderr, "mkimage: %s\n", e.what());
        return 1;
    }
    return 0;
}
