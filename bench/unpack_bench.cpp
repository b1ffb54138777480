// Times the image build of kernel_unpack (decompression, segment placement
// and relocation, compiled with the image's flags and the image's zstd)
// against the system libzstd's plain decompression of the same frame and
// against memcpy of the decompressed size, in one run, on three kinds of
// kernel:
//   code            a kernel-sized ELF made of real x86-64 machine code and
//                   data taken from this machine's binaries and libraries,
//                   laid out like the kernel this image carries (two 2 MiB-
//                   aligned loadable segments, 75 MB of ELF and lists), with
//                   336,725 64-bit and 152,250 32-bit relocation entries;
//   incompressible  34 MiB of segments of random bytes (zstd stores them:
//                   decompression is mostly moves);
//   zeros           34 MiB of segments that are zero but for a word per page
//                   (decompression is mostly fills and short repeats).
// The floor of the unpack is one decompression plus one copy of the output;
// the "(system-zstd+memcpy)" ratio compares with it.  UNPACK_BENCH_LEVEL
// sets the zstd level of the code kind (default 19; the others use 3,
// which changes nothing in how they decompress).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int bench_image_set_payload(const void* payload, uint32_t compressed, uint32_t decompressed,
                            uint64_t reloc_limit);
int64_t bench_image_kernel_unpack(uint64_t output, uint64_t virt, void (*error)(const char*));
size_t bench_image_decompress_only(void* out, size_t capacity);
}

namespace {

constexpr uint64_t link_phys = 0x1000000;
constexpr uint64_t seg1_offset = 0x200000, seg1_size = 0x2988378;   // code
constexpr uint64_t seg2_offset = 0x2c00000, seg2_size = 0x1a00000;  // data
constexpr uint64_t seg2_placed = 0x2a00000;
constexpr uint64_t elf_size = 0x4600dd8;
constexpr uint64_t reloc_limit = 0x39aa000;
constexpr size_t n64 = 336725, n32 = 152250;

template <typename T>
void put(std::vector<uint8_t>& v, uint64_t off, T x) {
    std::memcpy(v.data() + off, &x, sizeof(T));
}
template <typename T>
T get(const std::vector<uint8_t>& v, uint64_t off) {
    T x;
    std::memcpy(&x, v.data() + off, sizeof(T));
    return x;
}

// Section contents of the ELF64 files under dir: executable sections into
// code, other allocated PROGBITS sections into data.
void harvest(const std::string& dir, std::vector<uint8_t>& code, std::vector<uint8_t>& data,
             size_t code_want, size_t data_want) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (code.size() >= code_want && data.size() >= data_want) break;
        const std::string path = dir + "/" + n;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream f(path, std::ios::binary);
        if (!f) continue;
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
        if (b.size() < 64 || std::memcmp(b.data(), "\x7f" "ELF\x02\x01", 6) != 0) continue;
        const uint64_t shoff = get<uint64_t>(b, 0x28);
        const uint16_t shentsize = get<uint16_t>(b, 0x3a), shnum = get<uint16_t>(b, 0x3c);
        if (shentsize != 64 || shoff + uint64_t(shnum) * 64 > b.size()) continue;
        for (unsigned i = 0; i < shnum; ++i) {
            const uint64_t sh = shoff + 64 * i;
            const uint32_t type = get<uint32_t>(b, sh + 4);
            const uint64_t flags = get<uint64_t>(b, sh + 8), off = get<uint64_t>(b, sh + 0x18),
                           size = get<uint64_t>(b, sh + 0x20);
            if (type != 1 || !(flags & 2) || off + size > b.size()) continue;  // PROGBITS, ALLOC
            auto& to = (flags & 4) ? code : data;
            const size_t want = (flags & 4) ? code_want : data_want;
            if (to.size() < want) to.insert(to.end(), b.begin() + off, b.begin() + off + std::min<uint64_t>(size, want - to.size()));
        }
    }
}

struct input {
    std::string kind;
    std::vector<uint8_t> content, payload;
    uint64_t seg1_offset, seg1_size, seg2_offset, seg2_size, seg2_placed, reloc_limit;
    size_t n64, n32;
};

// The ELF around two segments' bytes, the relocated fields (64-bit ones in
// the data segment up to the limit, 32-bit ones in the code; distinct,
// aligned, ascending) and the lists, compressed as the packer does.
void finish_input(input& in, std::vector<uint8_t> elf, int level) {
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(elf.data(), ident, 16);
    put<uint16_t>(elf, 16, 2);
    put<uint16_t>(elf, 18, 0x3e);
    put<uint64_t>(elf, 24, link_phys + 0x10);
    put<uint64_t>(elf, 32, 64);
    put<uint16_t>(elf, 56, 2);
    const uint64_t segs[2][3] = {{in.seg1_offset, link_phys, in.seg1_size},
                                 {in.seg2_offset, link_phys + in.seg2_placed, in.seg2_size}};
    for (int i = 0; i < 2; ++i) {
        const uint64_t ph = 64 + 56 * i;
        put<uint32_t>(elf, ph, 1);
        put<uint64_t>(elf, ph + 8, segs[i][0]);
        put<uint64_t>(elf, ph + 24, segs[i][1]);
        put<uint64_t>(elf, ph + 32, segs[i][2]);
        put<uint64_t>(elf, ph + 48, 0x200000);
    }
    std::mt19937_64 rng(42);
    std::map<uint64_t, int> fields;
    while (fields.size() < in.n64)
        fields.emplace(in.seg2_placed + (rng() % ((in.reloc_limit - in.seg2_placed) / 8)) * 8, 64);
    while (fields.size() < in.n64 + in.n32) fields.emplace((rng() % (in.seg1_size / 8 - 1)) * 8, 32);
    std::vector<uint32_t> l64, l32;
    for (auto [off, w] : fields) {
        const uint64_t file = off < in.seg2_placed ? in.seg1_offset + off : in.seg2_offset + (off - in.seg2_placed);
        const uint64_t target = 0xffffffff81000000ull + (rng() % in.reloc_limit);
        if (w == 64) {
            put<uint64_t>(elf, file, target);
            l64.push_back(uint32_t(0x81000000u + off));
        } else {
            put<uint32_t>(elf, file, uint32_t(target));
            l32.push_back(uint32_t(0x81000000u + off));
        }
    }
    in.content = std::move(elf);
    auto push = [&](uint32_t v) {
        in.content.resize(in.content.size() + 4);
        put<uint32_t>(in.content, in.content.size() - 4, v);
    };
    push(0);
    for (uint32_t e : l64) push(e);
    push(0);
    for (uint32_t e : l32) push(e);

    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, int(std::thread::hardware_concurrency()));
    in.payload.resize(ZSTD_compressBound(in.content.size()) + 4);
    const size_t n = ZSTD_compress2(c, in.payload.data(), in.payload.size(), in.content.data(), in.content.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) {
        std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
    }
    in.payload.resize(n + 4);
    put<uint32_t>(in.payload, n, uint32_t(in.content.size()));
}

input make_code_input() {
    input in{"code", {}, {}, seg1_offset, seg1_size, seg2_offset, seg2_size, seg2_placed, reloc_limit, n64, n32};
    std::vector<uint8_t> code, data;
    for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/sbin", "/usr/libexec"})
        harvest(dir, code, data, seg1_size, seg2_size / 2);
    if (code.size() < seg1_size) {
        std::fprintf(stderr, "only %zu bytes of machine code found\n", code.size());
        std::exit(1);
    }
    std::vector<uint8_t> elf(elf_size, 0);
    std::memcpy(elf.data() + seg1_offset, code.data(), seg1_size);
    // Data: real read-only data and initialised data, the rest zero (as
    // in a kernel's page-aligned and zero-filled areas).
    std::memcpy(elf.data() + seg2_offset, data.data(), std::min<size_t>(data.size(), seg2_size));
    const char* lv = std::getenv("UNPACK_BENCH_LEVEL");
    finish_input(in, std::move(elf), lv ? std::atoi(lv) : 19);
    return in;
}

// 24 MiB of code segment and 10 MiB of data segment, random or zero but
// for one word per page.
input make_filled_input(const char* kind, bool random) {
    input in{kind, {}, {}, 0x200000, 0x1800000, 0x1c00000, 0xa00000, 0x1a00000, 0x2300000, 40000, 20000};
    std::vector<uint8_t> elf(in.seg2_offset + in.seg2_size, 0);
    std::mt19937_64 rng(7);
    for (uint64_t at : {in.seg1_offset, in.seg2_offset}) {
        const uint64_t size = at == in.seg1_offset ? in.seg1_size : in.seg2_size;
        for (uint64_t i = 0; i < size; i += 8) {
            if (random || i % 4096 == 0) put<uint64_t>(elf, at + i, random ? rng() : i * 0x9e3779b97f4a7c15ull);
        }
    }
    finish_input(in, std::move(elf), 3);
    return in;
}

std::vector<uint8_t>* g_out;

void report(const char* m) {
    std::fprintf(stderr, "unpack failed: %s\n", m);
    std::exit(1);
}

// The image side holds one payload at a time: each benchmark puts its own
// in place before it is timed.
void use_payload(const input& in) {
    if (bench_image_set_payload(in.payload.data(), uint32_t(in.payload.size()), uint32_t(in.content.size()),
                                in.reloc_limit)) {
        std::fprintf(stderr, "payload too large\n");
        std::exit(1);
    }
}

void BM_KernelUnpack(benchmark::State& state, const input* in) {
    use_payload(*in);
    for (auto _ : state) {
        int64_t e = bench_image_kernel_unpack(reinterpret_cast<uintptr_t>(g_out->data()),
                                              link_phys + 0x3a000000, report);
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in->content.size()));
}

void BM_SystemZstd(benchmark::State& state, const input* in) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    const size_t frame = in->payload.size() - 4;
    for (auto _ : state) {
        size_t r = ZSTD_decompressDCtx(d, g_out->data(), g_out->size(), in->payload.data(), frame);
        if (r != in->content.size()) state.SkipWithError("system decompression failed");
        benchmark::DoNotOptimize(r);
    }
    ZSTD_freeDCtx(d);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in->content.size()));
}

// The image's zstd alone: what the unpack adds beyond decompression.
void BM_ImageZstd(benchmark::State& state, const input* in) {
    use_payload(*in);
    for (auto _ : state) {
        size_t r = bench_image_decompress_only(g_out->data(), g_out->size());
        if (r != in->content.size()) state.SkipWithError("image decompression failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in->content.size()));
}

void BM_Memcpy(benchmark::State& state, const input* in) {
    for (auto _ : state) {
        std::memcpy(g_out->data(), in->content.data(), in->content.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in->content.size()));
}

// One checked run: the image build must produce the kernel placed and
// relocated as expected (the code segment differs from the ELF's bytes
// only in the relocated 32-bit fields).
bool check_unpack(const input& in) {
    use_payload(in);
    if (bench_image_kernel_unpack(reinterpret_cast<uintptr_t>(g_out->data()), link_phys + 0x3a000000, report) !=
        0x10) {
        std::fprintf(stderr, "%s: wrong entry offset\n", in.kind.c_str());
        return false;
    }
    size_t differing = 0;
    for (uint64_t i = 0; i + 8 <= in.seg1_size; i += 8)
        differing += std::memcmp(g_out->data() + i, in.content.data() + in.seg1_offset + i, 8) != 0;
    if (differing > in.n32) {
        std::fprintf(stderr, "%s: segment not placed (%zu words differ)\n", in.kind.c_str(), differing);
        return false;
    }
    return true;
}

// Keeps each benchmark's best time per iteration over its repetitions for
// the ratios (the best run is the least disturbed by other load).
struct ratio_reporter : benchmark::ConsoleReporter {
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations) {
                const double t = r.real_accumulated_time / double(r.iterations);
                auto [it, fresh] = seconds.emplace(r.run_name.function_name, t);
                if (!fresh && t < it->second) it->second = t;
            }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<input> inputs;
    inputs.push_back(make_code_input());
    inputs.push_back(make_filled_input("incompressible", true));
    inputs.push_back(make_filled_input("zeros", false));
    size_t largest = 0;
    for (const input& in : inputs) largest = std::max(largest, in.content.size());
    std::vector<uint8_t> out(largest);
    std::memset(out.data(), 0, out.size());
    g_out = &out;
    for (const input& in : inputs) {
        std::printf("input [%s]: %zu bytes decompressed, %zu compressed, %zu + %zu relocations\n", in.kind.c_str(),
                    in.content.size(), in.payload.size(), in.n64, in.n32);
        if (!check_unpack(in)) return 1;
    }

    // The code kind keeps the names of the first version of this program
    // (and its lines without a kind); the others carry their kind.
    for (const input& in : inputs) {
        const std::string suffix = in.kind == "code" ? "" : "[" + in.kind + "]";
        const int reps = 7;
        benchmark::RegisterBenchmark(("BM_KernelUnpack" + suffix).c_str(), BM_KernelUnpack, &in)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(reps);
        benchmark::RegisterBenchmark(("BM_SystemZstd" + suffix).c_str(), BM_SystemZstd, &in)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(reps);
        benchmark::RegisterBenchmark(("BM_ImageZstd" + suffix).c_str(), BM_ImageZstd, &in)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(reps);
        benchmark::RegisterBenchmark(("BM_Memcpy" + suffix).c_str(), BM_Memcpy, &in)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(reps);
    }

    // Repetitions of the timings are interleaved, so that a change in the
    // machine's load falls on all of them alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    argc = int(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const input& in : inputs) {
        const std::string suffix = in.kind == "code" ? "" : "[" + in.kind + "]";
        const double u = rep.seconds["BM_KernelUnpack" + suffix], z = rep.seconds["BM_SystemZstd" + suffix],
                     i = rep.seconds["BM_ImageZstd" + suffix], m = rep.seconds["BM_Memcpy" + suffix];
        const char* k = in.kind.c_str();
        if (in.kind == "code") {
            if (u > 0 && i > 0) std::printf("unpack/image-zstd ratio: %.3f\n", u / i);
            if (u > 0 && m > 0) std::printf("unpack/memcpy ratio: %.3f\n", u / m);
            if (u > 0 && z > 0) std::printf("unpack/system-zstd ratio: %.3f\n", u / z);
        }
        if (u > 0 && z > 0) std::printf("unpack/system-zstd ratio [%s]: %.3f\n", k, u / z);
        if (u > 0 && m > 0) std::printf("unpack/memcpy ratio [%s]: %.3f\n", k, u / m);
        if (u > 0 && z > 0 && m > 0) std::printf("unpack/(system-zstd+memcpy) ratio [%s]: %.3f\n", k, u / (z + m));
        if (u > 0 && i > 0) std::printf("unpack/image-zstd ratio [%s]: %.3f\n", k, u / i);
    }
    return 0;
}
