// Property test of the load-address choice against a brute-force oracle:
// for random memory maps (E820, EFI map, region list; 32- or 64-bit
// firmware), SRAT ranges, avoided ranges and records, and
// "mem"/"memmap"/"hugepages" options in a 16 GiB universe, the slots the
// code counts are exactly the 2 MiB positions that a scan of every position
// accepts, and the chosen address is one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kaslr_world.h"
#include "randomise/kaslr.h"

using namespace kworld;

namespace {

constexpr uint64_t universe = 16 * GiB;
constexpr uint64_t slot = 2 * MiB;

struct range {
    uint64_t start, end;  // [start, end)
};

uint64_t sat_end(uint64_t s, uint64_t z) { return s > ~0ull - z ? ~0ull : s + z; }

struct scenario {
    std::vector<range> regions;      // usable, in scan order
    std::vector<range> fixed;        // SRAT fixed ranges, in table order (empty: none)
    std::vector<range> avoided;      // [s, e) with the open overlap rule
    uint64_t ceiling = 1ull << 46;
    uint64_t minimum = 0;
    uint64_t needed = 0;
    uint64_t keep = 0;               // 1 GiB pages to keep
    bool off = false;                // nothing may be chosen
};

bool blocked(const scenario& sc, uint64_t a, uint64_t b) {
    for (const range& r : sc.avoided)
        if (r.start < b && r.end > a) return true;
    return false;
}

// Every accepted position, in scan order (with repeats if the code could
// count one twice; the generator keeps regions and ranges disjoint).
std::vector<uint64_t> oracle_slots(const scenario& sc) {
    std::vector<uint64_t> out;
    if (sc.off) return out;
    std::vector<range> parts;
    for (const range& r : sc.regions) {
        if (sc.fixed.empty()) {
            parts.push_back(r);
            continue;
        }
        for (const range& f : sc.fixed)
            if (f.start < r.end && r.start < f.end) parts.push_back({std::max(r.start, f.start), std::min(r.end, f.end)});
    }
    std::vector<uint64_t> kept;
    std::vector<std::vector<uint64_t>> per_part;
    uint64_t keep = sc.keep;
    for (range p : parts) {
        p.start = std::max(p.start, sc.minimum);
        p.end = std::min(p.end, sc.ceiling);
        std::vector<uint64_t> s;
        for (uint64_t a = (p.start + slot - 1) / slot * slot; a + sc.needed <= p.end && a < universe; a += slot)
            if (!blocked(sc, a, a + sc.needed)) s.push_back(a);
        for (uint64_t g = (p.start + GiB - 1) / GiB * GiB; keep && g + GiB <= p.end; g += GiB)
            if (!blocked(sc, g, g + GiB)) {
                kept.push_back(g);
                --keep;
            }
        per_part.push_back(s);
    }
    for (const auto& s : per_part)
        for (uint64_t a : s) {
            bool hits = false;
            for (uint64_t g : kept) hits |= a < g + GiB && a + sc.needed > g;
            if (!hits) out.push_back(a);
        }
    return out;
}

// Disjoint random ranges inside [lo, hi), 4 KiB granular, shuffled.
std::vector<range> disjoint(std::mt19937_64& rng, int n, uint64_t lo, uint64_t hi) {
    std::vector<uint64_t> cuts;
    for (int i = 0; i < 2 * n; ++i) cuts.push_back(lo + (rng() % ((hi - lo) >> 12)) * 4096);
    // Some cuts on 2 MiB and 1 GiB boundaries, where edge cases live.
    for (uint64_t& c : cuts) {
        if (rng() % 4 == 0) c &= ~(slot - 1);
        if (rng() % 8 == 0) c &= ~(GiB - 1);
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<range> out;
    for (int i = 0; i < n; ++i)
        if (cuts[2 * i] < cuts[2 * i + 1]) out.push_back({cuts[2 * i], cuts[2 * i + 1]});
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

TEST(KaslrOracle, CountedSlotsEqualBruteForce) {
    world w;
    std::mt19937_64 rng(0x5eed1234);
    int compared = 0, chosen_checked = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        SCOPED_TRACE("iteration " + std::to_string(iter));
        w.reset();
        scenario sc;
        const uint64_t needed_choices[] = {2 * MiB, 4 * MiB, 16 * MiB, 72 * MiB, 200 * MiB};
        sc.needed = needed_choices[rng() % 5];
        l5_active = rng() % 2;

        // Usable memory, from one of the three sources.
        std::vector<range> all = disjoint(rng, 1 + rng() % 12, 0, universe);
        const int source = rng() % 3;
        // Started from 32-bit firmware ("EL32"): nothing above 4 GiB, whatever
        // the source of the regions.
        bool fw32 = false;
        if (source == 0) {
            for (const range& r : all) {
                const bool usable = rng() % 4 != 0;
                w.add_e820(r.start, r.end - r.start, usable ? e820_usable : e820_reserved);
                if (usable) sc.regions.push_back(r);
            }
        } else if (source == 1) {
            std::vector<world::efi_desc> descs;
            const bool reliable_mode = rng() % 5 == 0;
            for (const range& r : all) {
                const uint32_t types[] = {7, 15, 7, 2, 4};
                world::efi_desc d{types[rng() % 5], r.start, (r.end - r.start) / 4096, 0};
                if (rng() % 6 == 0) d.attr |= 0x40000;
                if (reliable_mode && rng() % 2) d.attr |= 0x10000;
                descs.push_back(d);
            }
            if (reliable_mode) descs.push_back({2, 0, 1, 0x10000});
            for (const auto& d : descs) {
                const bool conv = d.type == 7 || d.type == 15;
                if (conv && !(d.attr & 0x40000) && (!reliable_mode || (d.attr & 0x10000)))
                    sc.regions.push_back({d.start, d.start + d.pages * 4096});
            }
            const uint32_t stride = rng() % 2 ? 40 : 48;
            fw32 = rng() % 3 == 0;
            w.set_efi_map(descs, stride, fw32 ? loader_tag_el32 : loader_tag_el64);
        } else {
            std::vector<memory_region> list;
            for (const range& r : all) list.push_back({r.start, r.end - r.start});
            sc.regions = all;
            if (list.empty()) {
                list.push_back({0, 0});
                sc.regions.push_back({0, 0});
            }
            w.set_region_list(list);
            w.add_e820(0, universe);  // must be ignored
            fw32 = rng() % 3 == 0;
            if (fw32) w.page->fw_info.loader_tag = loader_tag_el32;
        }

        // SRAT fixed ranges (hot-pluggable ones are not restrictions).
        if (rng() % 2) {
            std::vector<world::srat_entry> srat;
            for (const range& f : disjoint(rng, 1 + rng() % 4, 0, universe)) {
                const bool hot = rng() % 5 == 0;
                srat.push_back({f.start, f.end - f.start, hot});
                if (!hot) sc.fixed.push_back(f);
            }
            w.set_srat(srat);
        }

        // The image, the initial RAM disk, the command line, the page and records.
        uint64_t output = (8 + rng() % 2000) * slot;
        const uint64_t footprint = (1 + rng() % 64) * MiB + (rng() % 4096);
        const uint64_t input = output + rng() % footprint;
        w.page->header_copy.footprint_size = static_cast<uint32_t>(footprint);
        sc.avoided.push_back({input, output + footprint});
        if (rng() % 2) {
            const uint64_t base = rng() % universe, len = rng() % (512 * MiB);
            w.page->header_copy.initrd_base_lo = static_cast<uint32_t>(base);
            w.page->initrd_base_hi = static_cast<uint32_t>(base >> 32);
            w.page->header_copy.initrd_len_lo = static_cast<uint32_t>(len);
            w.page->initrd_len_hi = static_cast<uint32_t>(len >> 32);
            sc.avoided.push_back({base, base + len});
        }
        sc.avoided.push_back({w.block_addr(), sat_end(w.block_addr(), 4096)});
        const int records = rng() % 4;
        for (int i = 0; i < records; ++i) {
            if (rng() % 2) {
                const uint32_t body = static_cast<uint32_t>(rng() % (256 * MiB));
                auto* rec = w.add_record(99, body);
                const uint64_t a = reinterpret_cast<uintptr_t>(rec);
                sc.avoided.push_back({a, sat_end(a, 16 + uint64_t(body))});
            } else {
                indirect_record_body ind{static_cast<uint32_t>(rng() % 2 ? 1 : boot_data_type::indirect_record), 0,
                                         rng() % (128 * MiB), rng() % universe};
                auto* rec = w.add_record(boot_data_type::indirect_record, sizeof(ind), &ind, sizeof(ind));
                const uint64_t a = reinterpret_cast<uintptr_t>(rec);
                sc.avoided.push_back({a, a + 16 + sizeof(ind)});
                if (ind.inner_type != boot_data_type::indirect_record)
                    sc.avoided.push_back({ind.target_addr, ind.target_addr + ind.target_len});
            }
        }

        // Options.
        std::string line = "console=ttyS0";
        sc.ceiling = fw32 ? 4 * GiB : l5_active ? 1ull << 52 : 1ull << 46;
        const int ranges = rng() % 6;  // 5: one too many
        if (ranges) {
            line += " memmap=";
            for (int i = 0; i < ranges; ++i) {
                const uint64_t s = (rng() % 4 == 0) ? 0 : rng() % universe, z = rng() % (256 * MiB);
                line += (i ? "," : "") + hex(z) + "$" + hex(s);
                if (i < 4) sc.avoided.push_back({s, s + z});
            }
            if (ranges > 4) sc.off = true;
        }
        if (rng() % 3 == 0) {
            const uint64_t limit = (1 + rng() % 16) * GiB - (rng() % 2) * 3 * MiB;
            const bool by_memmap = rng() % 2;
            line += (by_memmap ? " memmap=" : " mem=") + hex(limit);
            sc.ceiling = std::min(sc.ceiling, limit);
            // A limit stores no range: it never turns the physical choice
            // off, even once four ranges are kept.
            (void)by_memmap;
        }
        if (rng() % 3 == 0) {
            sc.keep = rng() % 4;
            line += " hugepagesz=1G hugepages=" + std::to_string(sc.keep);
        }
        w.set_cmdline(line.c_str());

        sc.minimum = (std::min<uint64_t>(output, 512 * MiB) + slot - 1) / slot * slot;
        if (sc.minimum + sc.needed > sc.ceiling) sc.off = true;

        const uint64_t before = output;
        uint64_t virt = 0x1000000;
        randomize_load_addresses(input, 0, &output, sc.needed, &virt);

        std::vector<uint64_t> want = oracle_slots(sc);
        std::vector<uint64_t> got = world::counted_slots();
        if (slot_run_count < slot_run_max) {
            ASSERT_EQ(got, want) << line;
            ++compared;
        } else {
            // A full table ends the scan early: what was counted is a prefix.
            ASSERT_LE(got.size(), want.size());
            ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
        }
        if (got.empty()) {
            EXPECT_EQ(output, before);
        } else {
            EXPECT_TRUE(std::find(got.begin(), got.end(), output) != got.end()) << hex(output);
            ++chosen_checked;
        }
        EXPECT_EQ((virt - 0x1000000) % slot, 0u);
        EXPECT_LE(virt + sc.needed, GiB);
    }
    EXPECT_GT(compared, 2500);
    EXPECT_GT(chosen_checked, 1000);
}

}  // namespace
