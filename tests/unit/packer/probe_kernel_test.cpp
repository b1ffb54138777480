// The packer on the probe kernel: the payload decompresses to exactly the
// ELF and its lists, the lists are the kernel's absolute relocation sites as
// libelf reports them, the in-place margin is enough, and the probe has the
// shape the unpacker expects; the probe linked as a kernel of the newest
// layout gets its main code and its init code as its code ranges.
#include "packer.h"
#include "unit/packer/relocation_lists.h"

#include <gelf.h>
#include <libelf.h>
#include <gtest/gtest.h>

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

constexpr uint64_t V = 0xffffffff81000000ull;

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The probe's ELF as libelf sees it.
struct elf_facts {
    GElf_Ehdr eh{};
    std::vector<GElf_Phdr> loads;
    std::map<std::string, GElf_Sym> symbols;
    std::map<std::string, GElf_Shdr> sections;  // the allocated ones
    std::vector<uint64_t> abs64, abs32s;  // r_offset of allocated-section relocations
};

elf_facts read_facts(std::vector<uint8_t>& bytes) {
    elf_facts f;
    elf_version(EV_CURRENT);
    Elf* e = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
    EXPECT_NE(e, nullptr);
    if (!e) return f;
    gelf_getehdr(e, &f.eh);
    size_t n = 0;
    elf_getphdrnum(e, &n);
    for (size_t i = 0; i < n; i++) {
        GElf_Phdr p;
        gelf_getphdr(e, (int)i, &p);
        if (p.p_type == PT_LOAD) f.loads.push_back(p);
    }
    for (Elf_Scn* s = elf_nextscn(e, nullptr); s; s = elf_nextscn(e, s)) {
        GElf_Shdr sh;
        gelf_getshdr(s, &sh);
        Elf_Data* d = elf_getdata(s, nullptr);
        if (sh.sh_flags & SHF_ALLOC) f.sections[elf_strptr(e, f.eh.e_shstrndx, sh.sh_name)] = sh;
        if (sh.sh_type == SHT_SYMTAB) {
            for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; i++) {
                GElf_Sym sym;
                gelf_getsym(d, (int)i, &sym);
                f.symbols[elf_strptr(e, sh.sh_link, sym.st_name)] = sym;
            }
        }
        if (sh.sh_type == SHT_RELA) {
            GElf_Shdr target;
            gelf_getshdr(elf_getscn(e, sh.sh_info), &target);
            if (!(target.sh_flags & SHF_ALLOC)) continue;
            for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; i++) {
                GElf_Rela r;
                gelf_getrela(d, (int)i, &r);
                if (GELF_R_TYPE(r.r_info) == R_X86_64_64) f.abs64.push_back(r.r_offset - V);
                if (GELF_R_TYPE(r.r_info) == R_X86_64_32S) f.abs32s.push_back(r.r_offset - V);
            }
        }
    }
    elf_end(e);
    std::sort(f.abs64.begin(), f.abs64.end());
    std::sort(f.abs32s.begin(), f.abs32s.end());
    return f;
}

class ProbeKernel : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        elf_ = new std::vector<uint8_t>(read_file(PROBE_KERNEL_ELF));
        packed_ = new packer::pack_result(packer::pack_kernel(*elf_));
    }
    static void TearDownTestSuite() {
        delete elf_;
        delete packed_;
    }
    static std::vector<uint8_t>* elf_;
    static packer::pack_result* packed_;
};
std::vector<uint8_t>* ProbeKernel::elf_;
packer::pack_result* ProbeKernel::packed_;

TEST_F(ProbeKernel, PayloadRoundTripsThroughTheSystemZstd) {
    ASSERT_FALSE(elf_->empty());
    const packer::pack_result& r = *packed_;
    ASSERT_TRUE(r.ok) << r.error;

    const std::vector<uint8_t>& p = r.payload;
    uint32_t trailer = p[p.size() - 4] | p[p.size() - 3] << 8 | p[p.size() - 2] << 16 |
                       (uint32_t)p[p.size() - 1] << 24;
    size_t frame = ZSTD_findFrameCompressedSize(p.data(), p.size());
    ASSERT_FALSE(ZSTD_isError(frame));
    EXPECT_EQ(frame + 4, p.size());

    std::vector<uint8_t> out(trailer);
    size_t n = ZSTD_decompress(out.data(), out.size(), p.data(), frame);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    ASSERT_EQ(n, trailer);
    EXPECT_EQ(trailer, r.constants.payload_decompressed_length);
    EXPECT_EQ(out, r.content);
    // The ELF as carried: every segment's bytes, laid out compactly for the
    // unpacker's in-place moves, no section headers (and none of what only
    // they describe).
    elf_facts f = read_facts(*elf_);
    const uint64_t elf_size = r.constants.elf_size;
    EXPECT_LT(elf_size, elf_->size());
    // What it keeps of the input (its headers, which lie outside its
    // segments, and the segments' bytes) and the zeros that moving in
    // place needs make the carried file.
    const packer::payload_constants& c = r.constants;
    EXPECT_EQ(c.input_size, elf_->size());
    EXPECT_EQ(elf_size, c.header_bytes + c.segment_bytes + c.note_bytes + c.gap_bytes);
    EXPECT_EQ(elf_size, elf_->size() - c.elf_bytes_dropped + c.gap_bytes);
    EXPECT_EQ(fixture::carried_layout_problem(out, elf_size), "");
    std::vector<uint8_t> carried(out.begin(), out.begin() + elf_size);
    elf_facts g = read_facts(carried);
    EXPECT_EQ(g.eh.e_shoff, 0u);
    EXPECT_EQ(g.eh.e_shnum, 0u);
    EXPECT_EQ(g.eh.e_entry, f.eh.e_entry);
    ASSERT_EQ(g.loads.size(), f.loads.size());
    uint64_t segment_bytes = 0;
    for (size_t i = 0; i < f.loads.size(); i++) {
        const GElf_Phdr& was = f.loads[i];
        GElf_Phdr now = g.loads[i];
        ASSERT_LE(now.p_offset + now.p_filesz, elf_size);
        EXPECT_TRUE(std::equal(elf_->begin() + was.p_offset, elf_->begin() + was.p_offset + was.p_filesz,
                               out.begin() + now.p_offset));
        now.p_offset = was.p_offset;  // all else as linked
        EXPECT_EQ(std::memcmp(&now, &was, sizeof(GElf_Phdr)), 0);
        segment_bytes += was.p_filesz;
    }
    EXPECT_EQ(r.constants.segment_bytes, segment_bytes);

    packer::relocation_sites lists;
    ASSERT_TRUE(fixture::decode_relocation_lists(out, elf_size, lists));
    EXPECT_EQ(lists.sites64, f.abs64);
    EXPECT_EQ(lists.sites32, f.abs32s);
}

TEST_F(ProbeKernel, InPlaceDecompressionWithTheReportedMargin) {
    const packer::pack_result& r = *packed_;
    ASSERT_TRUE(r.ok) << r.error;
    size_t frame = r.payload.size() - 4;
    size_t d = r.constants.payload_decompressed_length;
    size_t m = r.constants.decompression_margin;
    // The frame ends exactly `margin` bytes past the decompressed data.
    std::vector<uint8_t> buf(d + m);
    std::copy(r.payload.begin(), r.payload.begin() + frame, buf.end() - frame);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    size_t n = ZSTD_decompressDCtx(dctx, buf.data(), d, buf.data() + buf.size() - frame, frame);
    ZSTD_freeDCtx(dctx);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    buf.resize(d);
    EXPECT_EQ(buf, r.content);
}

// The probe's shape: two or more 2 MiB-aligned PT_LOAD segments laid out for
// in-place moves, a physical entry at probe_entry, and exactly its two
// tables' fields relocated (nothing else in it holds an absolute address).
TEST_F(ProbeKernel, HasTheShapeTheUnpackerExpects) {
    elf_facts f = read_facts(*elf_);
    EXPECT_EQ(f.eh.e_type, ET_EXEC);
    EXPECT_EQ(f.eh.e_machine, EM_X86_64);
    ASSERT_GE(f.loads.size(), 2u);
    for (const auto& p : f.loads) {
        EXPECT_EQ(p.p_align % 0x200000, 0u);
        EXPECT_EQ(p.p_vaddr, p.p_paddr + 0xffffffff80000000ull);
        EXPECT_LE(p.p_paddr - 0x1000000, p.p_offset);
    }
    EXPECT_EQ(f.loads[0].p_paddr, 0x1000000u);
    ASSERT_TRUE(f.symbols.count("probe_entry"));
    EXPECT_EQ(f.eh.e_entry, f.symbols["probe_entry"].st_value - 0xffffffff80000000ull);
    EXPECT_EQ(packed_->constants.kernel_entry_offset, f.eh.e_entry - 0x1000000);

    // Each table entry is 16 bytes: u64 (64-bit list), s32 (32-bit list),
    // s32 PC-relative.
    std::vector<uint64_t> want64, want32;
    uint64_t text_table_segment = 0, data_table_segment = 0;
    for (auto [name, count_name] :
         {std::pair{"probe_reloc_table_text", "probe_reloc_table_text_count"},
          std::pair{"probe_reloc_table_data", "probe_reloc_table_data_count"}}) {
        ASSERT_TRUE(f.symbols.count(name) && f.symbols.count(count_name)) << name;
        uint64_t start = f.symbols[name].st_value - V;
        uint64_t count = (f.symbols[count_name].st_value - f.symbols[name].st_value) / 16;
        EXPECT_GE(count, 4u);
        for (uint64_t i = 0; i < count; i++) {
            want64.push_back(start + 16 * i);
            want32.push_back(start + 16 * i + 8);
        }
        for (size_t s = 0; s < f.loads.size(); s++) {
            uint64_t va = f.symbols[name].st_value;
            if (va >= f.loads[s].p_vaddr && va < f.loads[s].p_vaddr + f.loads[s].p_filesz)
                (std::string(name).ends_with("text") ? text_table_segment : data_table_segment) = s;
        }
    }
    EXPECT_NE(text_table_segment, data_table_segment);  // tables in two segments
    std::sort(want64.begin(), want64.end());
    std::sort(want32.begin(), want32.end());
    EXPECT_EQ(packed_->sites.sites64, want64);
    EXPECT_EQ(packed_->sites.sites32, want32);
}

// The probe cut short inside its section-header table, as an interrupted
// copy leaves it: refused for that, not wrapped as a kernel stripped of its
// section headers (which would lose its relocations and take each
// executable segment whole as code), nor refused for a reason that follows
// from it.
TEST(ProbeKernelCut, RefusedForItsSectionHeaders) {
    for (const char* path : {PROBE_KERNEL_ELF, PROBE_KERNEL_RW_INIT_ELF}) {
        const std::vector<uint8_t> whole = read_file(path);
        ASSERT_GE(whole.size(), sizeof(Elf64_Ehdr)) << path;
        Elf64_Ehdr eh;
        std::memcpy(&eh, whole.data(), sizeof eh);
        const uint64_t table = uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr), end = eh.e_shoff + table;
        ASSERT_GT(eh.e_shnum, 0u) << path;
        ASSERT_LE(end, whole.size()) << path;
        for (uint64_t cut : {1, 100}) {
            SCOPED_TRACE(std::string(path) + " cut " + std::to_string(cut) + " bytes short");
            const std::vector<uint8_t> elf(whole.begin(), whole.begin() + (end - cut));
            const packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
            EXPECT_FALSE(r.ok);
            char want[160];
            snprintf(want, sizeof want, "section headers [0x%" PRIx64 ", +0x%" PRIx64 ") run past the end of the file at 0x%" PRIx64,
                     (uint64_t)eh.e_shoff, table, end - cut);
            EXPECT_EQ(r.error, want);
        }
    }
}

// The probe linked as a kernel of the newest layout: its two code ranges
// are its main code, up to its read-only data (which the linker marks
// writable), and its init code, where it is entered, up to its init data,
// in a segment flagged RW whose first section, .data, is writable and
// executable.
TEST(ProbeKernelRwInit, CodeRangesAreTheMainCodeAndTheInitCode) {
    std::vector<uint8_t> elf = read_file(PROBE_KERNEL_RW_INIT_ELF);
    elf_facts f = read_facts(elf);
    ASSERT_EQ(f.loads.size(), 2u);
    EXPECT_EQ(f.loads[0].p_flags, (uint32_t)(PF_R | PF_X));
    EXPECT_EQ(f.loads[1].p_flags, (uint32_t)(PF_R | PF_W));
    const std::map<std::string, uint64_t> want_flags = {
        {".text", SHF_ALLOC | SHF_EXECINSTR},
        {".rodata", SHF_ALLOC | SHF_WRITE},
        {".data", SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR},
        {".init.text", SHF_ALLOC | SHF_EXECINSTR},
        {".init.data", SHF_ALLOC | SHF_WRITE},
    };
    for (const auto& [name, flags] : want_flags) {
        ASSERT_TRUE(f.sections.count(name)) << name;
        EXPECT_EQ(f.sections[name].sh_flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR), flags) << name;
    }
    EXPECT_EQ(f.sections[".data"].sh_addr, f.loads[1].p_vaddr);
    const uint64_t init_text = f.sections[".init.text"].sh_addr - V, init_data = f.sections[".init.data"].sh_addr - V;
    EXPECT_LT(f.sections[".data"].sh_addr - V, init_text);
    ASSERT_TRUE(f.symbols.count("probe_entry"));
    EXPECT_EQ(f.symbols["probe_entry"].st_value - V, init_text);

    const packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.constants.kernel_text_extent, f.sections[".rodata"].sh_addr - V);
    EXPECT_EQ(r.constants.second_exec_offset, init_text);
    EXPECT_EQ(r.constants.second_exec_offset + r.constants.second_exec_size, init_data);
    EXPECT_NE(r.code_range_ends[1].find("code after it (.late.text"), std::string::npos) << r.code_range_ends[1];
}

}  // namespace
