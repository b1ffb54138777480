// The packer on kernel files of hostile counts: n PT_LOAD segments without
// file bytes (counted in section 0), a one-byte .bss in each and n / 2
// relocated fields.  Segments and sections are looked up in address order,
// so the time grows with n log n at most (the fit printed is against n).
#include <benchmark/benchmark.h>

#include <vector>

#include "packer.h"
#include "tests/unit/packer/fixture_elf.h"

namespace {

void BM_PackHostileCounts(benchmark::State& state) {
    const std::vector<uint8_t> elf = fixture::many_segments(state.range(0), state.range(0) / 2).bytes();
    for (auto _ : state) {
        packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
        if (!r.ok) {
            state.SkipWithError(r.error.c_str());
            break;
        }
        benchmark::DoNotOptimize(r.payload.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PackHostileCounts)
    ->Arg(1 << 12)->Arg(1 << 14)->Arg(1 << 16)->Arg(150000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
