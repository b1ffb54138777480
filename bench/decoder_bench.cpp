// Instruction decoding speed on real machine code: the .text sections of
// this machine's programs (64-bit ELF files under /usr/bin, read at run
// time, a few megabytes), decoded instruction after instruction in 64-bit
// mode.  Reports instructions decoded per second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <elf.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "confidential/insn_decoder.h"

namespace {

// Compared with the total only between files, so the last .text taken is appended whole and the
// result can exceed 4 MiB.
constexpr size_t wanted_bytes = 4u << 20;

// Appends the .text section of one 64-bit x86 ELF file.
void append_text(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return;
    std::vector<uint8_t> file;
    uint8_t chunk[65536];
    size_t n;
    // Reading stops once 64 MiB are held, so a larger file is cut short; if its section table lies
    // past the cut, the bounds check below rejects the file.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && file.size() < (64u << 20))
        file.insert(file.end(), chunk, chunk + n);
    fclose(f);
    if (file.size() < sizeof(Elf64_Ehdr)) return;
    Elf64_Ehdr eh;
    memcpy(&eh, file.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_machine != EM_X86_64 || eh.e_shentsize != sizeof(Elf64_Shdr))
        return;
    if (eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size() ||
        eh.e_shstrndx >= eh.e_shnum)
        return;
    // Copies the header out with memcpy, since e_shoff need not be aligned for an Elf64_Shdr. The
    // caller keeps i below e_shnum, which the check above has bounded.
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };
    const Elf64_Shdr names = section(eh.e_shstrndx);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_PROGBITS || names.sh_offset + sh.sh_name + 6 > file.size()) continue;
        // Six bytes take in the terminating zero, so ".text" matches but ".text.hot" does not.
        if (strncmp(reinterpret_cast<const char*>(file.data() + names.sh_offset + sh.sh_name), ".text", 6))
            continue;
        if (sh.sh_offset + sh.sh_size > file.size()) return;
        out.insert(out.end(), file.begin() + static_cast<long>(sh.sh_offset),
                   file.begin() + static_cast<long>(sh.sh_offset + sh.sh_size));
        return;
    }
}

const std::vector<uint8_t>& machine_code() {
    // Built on the first call and kept, so repeated runs of the benchmark decode the same bytes
    // without reading the files again.
    static std::vector<uint8_t> code = [] {
        std::vector<uint8_t> v;
        if (DIR* d = opendir("/usr/bin")) {
            std::vector<std::string> files;
            while (dirent* e = readdir(d)) files.push_back(e->d_name);
            closedir(d);
            // readdir gives no fixed order; sorting makes the choice of files repeatable while the
            // directory is unchanged.
            std::sort(files.begin(), files.end());
            for (const std::string& name : files) {
                if (v.size() >= wanted_bytes) break;
                append_text("/usr/bin/" + name, v);
            }
        }
        return v;
    }();
    return code;
}

void BM_DecodeMachineCode(benchmark::State& state) {
    decoder_tables_runtime_init();
    const std::vector<uint8_t>& code = machine_code();
    if (code.empty()) {
        state.SkipWithError("no x86-64 .text found under /usr/bin");
        return;
    }
    const uint8_t* base = code.data();
    const size_t size = code.size();
    int64_t decoded = 0, failed = 0;
    for (auto _ : state) {
        size_t at = 0;
        while (at < size) {
            decoded_insn insn;
            const size_t left = size - at;
            // An x86 instruction has at most 15 bytes. Near the end the limit is what remains, say
            // 4, so the decoder is not told of bytes past the buffer.
            const int r = decoder_decode_buffer(insn, base + at, left < 15 ? static_cast<int32_t>(left) : 15, 1);
            if (r == 0) {
                at += insn.length;
                ++decoded;
            } else {
                at += 1;  // resynchronise on the next byte
                ++failed;
            }
        }
        benchmark::DoNotOptimize(at);
    }
    // The counts add up over all iterations, as the library's rate expects; bytes therefore need
    // the multiplication by iterations.
    state.SetItemsProcessed(decoded);
    state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
    state.counters["text_MiB"] = static_cast<double>(size) / (1 << 20);
    // Refused attempts over all attempts: 990 decoded and 10 refused give 0.01. Each refusal
    // advances one byte, so one bad stretch can count several times.
    state.counters["refused_share"] =
        decoded + failed ? static_cast<double>(failed) / static_cast<double>(decoded + failed) : 0;
}
BENCHMARK(BM_DecodeMachineCode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
