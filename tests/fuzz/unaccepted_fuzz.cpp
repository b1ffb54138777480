// The unaccepted-memory walks: recording the ranges of unaccepted memory in
// the table's bitmap (or accepting them at once) and accepting what an area
// needs from the bitmap, in any order, over tables of any geometry, on a
// TDX guest whose page acceptances are recorded.
//
// A table that fails the geometry rules (version, unit, coverage, a base
// that is not a multiple of the unit) is refused, as the roads refuse it,
// and then nothing is recorded.  The bitmap sits at the very end of an
// allocation of its exact size.
//
// Oracle, after recording [start, end): nothing outside the range is
// accepted, no page twice; every byte of the range is accepted now or lies
// in a unit whose bit is set; a bit set now stands for a unit wholly inside
// the range, none of whose pages was accepted now; no bit is cleared.
// After accepting [start, start + size): exactly the units that were
// marked and overlap the area are accepted, whole, and their bits cleared;
// every other bit stays.
// fuzz-uses: host-code
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "confidential/unaccepted_memory.h"
#include "sim_machine.h"
#include "fuzz_common.h"


namespace {

struct span {
    uint64_t start, end;  // [start, end)
};

std::vector<span> accepted;  // page acceptances of the current step

uint64_t on_tdcall(hw::tdcall_regs* r) {
    constexpr uint64_t page_accept = 6;
    if (r->rax != page_accept) return ~0ull;
    const uint64_t level = r->rcx & 7;
    const uint64_t size = level == 0 ? 0x1000 : level == 1 ? 0x200000 : 0x40000000;
    const uint64_t gpa = r->rcx & ~uint64_t(0xfff);
    accepted.push_back({gpa, gpa + size});
    return 0;
}

// Sorted, joined; fails when two acceptances overlap.
std::vector<span> joined(std::vector<span> v) {
    std::sort(v.begin(), v.end(), [](const span& a, const span& b) { return a.start < b.start; });
    std::vector<span> out;
    for (const span& s : v) {
        if (s.start == s.end) continue;
        if (!out.empty()) CHECK(s.start >= out.back().end);  // a page accepted twice
        if (!out.empty() && out.back().end == s.start)
            out.back().end = s.end;
        else
            out.push_back(s);
    }
    return out;
}

// The end of the unit at u; the last unit below 2^64 ends at the top.
uint64_t unit_end(uint64_t u, uint64_t unit) { return u > ~0ull - unit ? ~0ull : u + unit; }

bool bit(const uint8_t* map, uint64_t i) { return (map[i / 8] >> (i % 8)) & 1; }

bool usable(const unaccepted_memory_table& t) {
    if (t.format_version != 1) return false;
    const uint64_t unit = t.unit_bytes;
    if (unit < 0x1000 || (unit & (unit - 1))) return false;
    if (t.first_addr % unit) return false;
    const unsigned __int128 coverage = static_cast<unsigned __int128>(t.bitmap_bytes) * 8 * unit;
    return coverage + t.first_addr <= static_cast<unsigned __int128>(~0ull) + 1;
}

// A page-aligned range, most often near the table's coverage.
span some_range(FuzzedDataProvider& in, uint64_t base, uint64_t unit) {
    uint64_t s, len;
    if (in.ConsumeIntegralInRange<int>(0, 3)) {
        s = base + (uint64_t(in.ConsumeIntegralInRange<int64_t>(-16, 2100)) * unit) / 4 * 4;
        s += uint64_t(in.ConsumeIntegralInRange<int>(-4, 4)) << 12;
        len = (uint64_t(in.ConsumeIntegralInRange<int>(0, 40)) * unit / 4) + (uint64_t(in.ConsumeIntegralInRange<int>(0, 600)) << 12);
    } else {
        s = in.ConsumeIntegral<uint64_t>();
        len = in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 40);
    }
    s &= ~uint64_t(0xfff);
    len &= ~uint64_t(0xfff);
    if (s > ~0ull - len) len = (~0ull - s) & ~uint64_t(0xfff);
    return {s, s + len};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::machine& m = sim::reset();
    m.on_tdcall = on_tdcall;
    accept_platform_probed = 1;
    accept_platform_is_tdx = 1;

    // The table: mostly well-formed, at times with a geometry to refuse.
    const uint64_t bitmap_bytes = in.ConsumeIntegralInRange<int>(0, 7) ? in.ConsumeIntegralInRange<uint64_t>(0, 256)
                                                                      : in.ConsumeIntegral<uint64_t>();
    const bool held = bitmap_bytes <= 4096;
    const size_t bytes = sizeof(unaccepted_memory_table) + (held ? bitmap_bytes : 0);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
    auto* t = reinterpret_cast<unaccepted_memory_table*>(buffer.get());
    t->format_version = in.ConsumeIntegralInRange<int>(0, 15) ? 1 : in.ConsumeIntegral<uint32_t>();
    t->unit_bytes = in.ConsumeIntegralInRange<int>(0, 15) ? 1u << in.ConsumeIntegralInRange<int>(12, 31) : in.ConsumeIntegral<uint32_t>();
    const uint64_t unit = t->unit_bytes ? t->unit_bytes : 1;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: t->first_addr = in.ConsumeIntegral<uint64_t>(); break;
        case 1: t->first_addr = (in.ConsumeIntegral<uint64_t>() / unit) * unit + (uint64_t(in.ConsumeIntegralInRange<int>(1, 64)) << 12); break;
        default: t->first_addr = (in.ConsumeIntegral<uint64_t>() >> in.ConsumeIntegralInRange<int>(12, 63)) / unit * unit; break;
    }
    t->bitmap_bytes = bitmap_bytes;
    if (held) {
        std::vector<uint8_t> bits = in.ConsumeBytes<uint8_t>(bitmap_bytes);
        memset(t->bitmap, 0, bitmap_bytes);
        if (!bits.empty()) memcpy(t->bitmap, bits.data(), bits.size());
    }
    const bool table_ok = held && check_unaccepted_table(t) == unaccepted_table_check::usable;
    // The roads refuse what the rules refuse; only a usable table is walked.
    CHECK(table_ok == (held && usable(*t)));
    const bool with_table = table_ok && in.ConsumeIntegralInRange<int>(0, 7);
    unaccepted_memory_table_in_use = with_table ? t : nullptr;

    const uint64_t base = with_table ? t->first_addr : 0;
    const uint64_t nbits = with_table ? bitmap_bytes * 8 : 0;
    std::vector<uint8_t> before;
    const int steps = in.ConsumeIntegralInRange<int>(1, 6);
    for (int step = 0; step < steps; ++step) {
        if (with_table) before.assign(t->bitmap, t->bitmap + bitmap_bytes);
        accepted.clear();
        const span r = some_range(in, base, unit);
        try {
            if (in.ConsumeBool()) {
                mark_unaccepted(r.start, r.end);
                const std::vector<span> got = joined(accepted);
                // Nothing outside the range.
                for (const span& s : got) CHECK(s.start >= r.start && s.end <= r.end);
                // Bits: only set, each for a unit inside the range that was
                // not accepted now.
                std::vector<span> recorded;
                for (uint64_t i = 0; i < nbits; ++i) {
                    const bool was = bit(before.data(), i), is = bit(t->bitmap, i);
                    CHECK(!(was && !is));
                    const uint64_t u = base + i * unit, ue = unit_end(u, unit);
                    if (is && !was) {
                        CHECK(u >= r.start && ue <= r.end);
                        for (const span& s : got) CHECK(!(s.start < ue && s.end > u));
                    }
                    if (is) recorded.push_back({u, ue});
                }
                // Every byte of the range: accepted or recorded.
                uint64_t at = r.start;
                std::vector<span> all = got;
                for (const span& s : recorded)
                    if (s.end > r.start && s.start < r.end) all.push_back({std::max(s.start, r.start), std::min(s.end, r.end)});
                std::sort(all.begin(), all.end(), [](const span& a, const span& b) { return a.start < b.start; });
                for (const span& s : all) {
                    if (s.start > at) break;
                    at = std::max(at, s.end);
                }
                CHECK(at >= r.end || r.start == r.end);
            } else {
                const uint64_t length = r.end - r.start;
                accept_from_bitmap(r.start, length);
                const std::vector<span> got = joined(accepted);
                std::vector<span> want;
                for (uint64_t i = 0; i < nbits; ++i) {
                    const uint64_t u = base + i * unit, ue = unit_end(u, unit);
                    const bool overlaps = u < r.end && ue > r.start;
                    const bool was = bit(before.data(), i), is = bit(t->bitmap, i);
                    if (was && overlaps) {
                        want.push_back({u, ue});
                        CHECK(!is);
                    } else {
                        CHECK(is == was);
                    }
                }
                const std::vector<span> w = joined(want);
                CHECK(got.size() == w.size());
                for (size_t k = 0; k < w.size(); ++k) CHECK(got[k].start == w[k].start && got[k].end == w[k].end);
            }
        } catch (const sim::halted&) {
            CHECK(!"an acceptance stopped the machine");
        }
    }
    unaccepted_memory_table_in_use = nullptr;
    return 0;
}
