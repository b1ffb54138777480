// The load-address choice over large memory maps: an EFI map of n
// descriptors with 32 ranges to avoid (the 8 excluded ranges, four of them
// from "memmap", and 24 extra records).  Counting costs one pass over the
// avoided ranges per free piece, so the time grows linearly with n.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "randomise/kaslr.h"
#include "tests/unit/kaslr/kaslr_world.h"

using namespace kworld;

namespace {

// n descriptors alternating usable and reserved memory across 64 GiB; most
// usable pieces are too small for the kernel (32 MiB here), so every descriptor is
// scanned (the run table never fills).
void set_up(world& w, int n) {
    w.reset();
    std::vector<world::efi_desc> descs;
    const uint64_t step = 64 * GiB / n;
    for (int i = 0; i < n; ++i) {
        const uint64_t start = i * step;
        const bool big = i % 20 == 0;
        descs.push_back({i % 2 ? 2u : 7u, start, (big ? step : 16 * MiB) / 4096, 0});
    }
    w.set_efi_map(descs, 48);
    w.set_cmdline("memmap=16M$1G,16M$9G,16M$17G,16M$33G quiet");
    w.page->header_copy.initrd_base_lo = 0x30000000;
    w.page->header_copy.initrd_len_lo = 0x4000000;
    for (int i = 0; i < 24; ++i) w.add_record(99, 0x100000);
}

void BM_PlacementOverEfiMap(benchmark::State& state) {
    world w;
    const int n = static_cast<int>(state.range(0));
    uint64_t slots = 0;
    for (auto _ : state) {
        state.PauseTiming();
        set_up(w, n);
        state.ResumeTiming();
        uint64_t output = 16 * MiB, virt = 0x1000000;
        randomize_load_addresses(output, 0, &output, 32 * MiB, &virt);
        benchmark::DoNotOptimize(output);
        slots = total_slots;
    }
    state.counters["slots"] = static_cast<double>(slots);
    state.counters["runs"] = slot_run_count;
    state.SetComplexityN(n);
}
BENCHMARK(BM_PlacementOverEfiMap)->Arg(250)->Arg(500)->Arg(1000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
