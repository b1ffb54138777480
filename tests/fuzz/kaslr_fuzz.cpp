// The load-address choice of the extraction road over hostile memory
// descriptions: an E820 table (count up to 255), an EFI memory map of any
// descriptor size and length, or a region-list record of any byte count,
// with SRAT fixed ranges, an initial RAM disk, records (indirect ones
// included) and the memory options on the command line.
//
// Besides no crash and no read outside what the loader described, every
// run of slots the choice records lies, slot by slot, inside one usable
// region (cut to one fixed range when the SRAT lists any), 2 MiB-aligned,
// at or above the floor, below the ceiling that "mem" and "memmap" set (and
// below 4 GiB under 32-bit firmware, whatever the source), and clear of
// every range that must survive; the chosen address is one of those slots;
// a slot is chosen whenever one exists; "nokaslr" changes nothing;
// "memmap=exactmap" and a "memmap" range that cannot be kept turn the
// physical choice off; the virtual address stays inside its window.
//
// The command line is built from the input as a list of options whose
// meaning the harness knows; one kind of token is raw bytes, and with it
// only the checks that do not depend on the options are made.
// fuzz-uses: host-code
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acpi_builder.h"
#include "base/boot_heap.h"
#include "base/cpu_features.h"
#include "base/early_console.h"
#include "base/firmware_tables.h"
#include "base/paging_globals.h"
#include "fuzz_common.h"
#include "handoff.h"
#include "randomise/kaslr.h"
#include "sim_machine.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t slot = 2 * MiB;
constexpr uint64_t cmdline_phys = 0x90000;
constexpr uint64_t acpi_phys = 0xe0000;  // RSDP; RSDT +0x1000; SRAT +0x2000
constexpr uint64_t list_phys = 0x100000;
constexpr uint64_t block_hint = 0x380000000ull;  // 14 GiB
constexpr uint64_t block_size = 0x10000;


uint64_t sat_end(uint64_t s, uint64_t z) { return s > ~0ull - z ? ~0ull : s + z; }

struct range {
    uint64_t start, end;  // [start, end), end saturated
};

// The page and records, in host memory standing for itself, where the host
// allows at a low address that the memory descriptions can reach.
uint8_t* block() {
    static uint8_t* b = [] {
        void* p = mmap(reinterpret_cast<void*>(block_hint), block_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) p = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return static_cast<uint8_t*>(p);
    }();
    return b;
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

struct expectation {
    std::vector<range> regions;        // usable, any order
    std::vector<range> trusted;        // regions whose numbers fit 64 bits
    std::vector<range> fixed;          // SRAT fixed ranges; empty: no restriction
    std::vector<range> avoided;        // ranges that must survive (open overlap rule)
    uint64_t ceiling = 0;
    bool options_known = true;         // no raw token on the line
    bool nokaslr = false;
    bool nokaslr_unsure = false;       // "nokaslr" only after "--"
    bool physical_off = false;         // "exactmap", a range that could not be kept
    bool keeps_gigabytes = false;      // "hugepages" may keep slots out
};

void build_cmdline(FuzzedDataProvider& in, expectation& x, std::vector<range>& memmap_ranges) {
    std::string line;
    bool ended = false;  // a bare "--" was seen: the scan ignores the rest
    int stored = 0;
    bool huge_1g = false;
    const int tokens = in.ConsumeIntegralInRange<int>(0, 8);
    auto size_text = [&](uint64_t* value) {
        if (in.ConsumeBool()) {
            const uint64_t n = in.ConsumeIntegralInRange<uint64_t>(0, 4096);
            const char suffix = "KMG"[in.ConsumeIntegralInRange<int>(0, 2)];
            *value = n << (suffix == 'K' ? 10 : suffix == 'M' ? 20 : 30);
            return std::to_string(n) + suffix;
        }
        *value = fuzz::grid_value(in);
        return hex(*value);
    };
    for (int t = 0; t < tokens; ++t) {
        if (!line.empty()) line += ' ';
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: {  // memmap= with one or more items
                line += "memmap=";
                const int items = in.ConsumeIntegralInRange<int>(1, 6);
                bool list_ended = false;
                for (int i = 0; i < items; ++i) {
                    if (i) line += ',';
                    uint64_t size = 0, start = 0;
                    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
                    if (kind == 3) {
                        line += "exactmap";
                        if (!ended && !list_ended) x.physical_off = true;
                        list_ended = true;
                        continue;
                    }
                    line += size_text(&size);
                    if (kind == 0) {  // a limit
                        if (!ended && !list_ended && size && size < x.ceiling) x.ceiling = size;
                    } else if (kind == 1) {  // a range to keep clear
                        line += "#$!"[in.ConsumeIntegralInRange<int>(0, 2)];
                        line += size_text(&start);
                        if (!ended && !list_ended) {
                            if (stored < 4) {
                                memmap_ranges.push_back({start, sat_end(start, size)});
                                ++stored;
                            } else {
                                x.physical_off = true;
                            }
                        }
                    } else {  // '@': no effect here
                        line += '@';
                        line += size_text(&start);
                    }
                }
                break;
            }
            case 1: {
                uint64_t v;
                line += "mem=" + size_text(&v);
                if (!ended && v && v < x.ceiling) x.ceiling = v;
                break;
            }
            case 2:
                line += "mem=nopentium";
                break;
            case 3: {
                const bool one_g = in.ConsumeBool();
                line += one_g ? "hugepagesz=1G" : "hugepagesz=2M";
                if (!ended) huge_1g = one_g;
                break;
            }
            case 4:
                line += "hugepages=" + std::to_string(in.ConsumeIntegralInRange<int>(0, 40));
                if (!ended && huge_1g) x.keeps_gigabytes = true;
                break;
            case 5:
                line += "nokaslr";
                if (!ended)
                    x.nokaslr = true;
                else
                    x.nokaslr_unsure = true;
                break;
            case 6:
                line += "--";
                ended = true;
                break;
            case 7:
                line += "console=ttyS0,115200";
                break;
            case 8:
                line += "--=x";
                break;
            default: {  // raw bytes: the options' effect is no longer known
                std::string raw = in.ConsumeRandomLengthString(48);
                for (char& c : raw)
                    if (c == 0) c = ' ';
                // The ACPI options would send the SRAT reader to memory
                // that is not described here.
                for (size_t at; (at = raw.find("acpi")) != std::string::npos;) raw[at] = 'x';
                line += raw;
                x.options_known = false;
                break;
            }
        }
    }
    fuzz::context = "command line: " + line;
    // The command line, backed exactly (NUL included).
    sim::machine& m = sim::current();
    uint8_t* mem = m.add_memory(cmdline_phys, line.size() + 1);
    memcpy(mem, line.c_str(), line.size() + 1);
    x.avoided.push_back({cmdline_phys, cmdline_phys + std::min<uint64_t>(line.size(), 2047) + 1});
}

bool blocked(const expectation& x, uint64_t a, uint64_t b, uint64_t needed) {
    for (const range& r : x.avoided) {
        if (r.start == r.end) {
            // An empty range blocks the slots it lies strictly inside.
            const uint64_t s = r.start;
            if (s > a && s < b && !(needed == slot && (s - a) % slot == 0)) return true;
            continue;
        }
        if (r.start < b && r.end > a) return true;
    }
    return false;
}

// [a, b) lies inside one region (cut to one fixed range).
bool inside_usable(const expectation& x, const std::vector<range>& regions, uint64_t a, uint64_t b) {
    for (const range& r : regions) {
        if (a < r.start || b > r.end) continue;
        if (x.fixed.empty()) return true;
        for (const range& f : x.fixed)
            if (a >= f.start && b <= f.end) return true;
    }
    return false;
}

// Whether some slot exists: the lowest free position of every usable part
// is its aligned start or the aligned end of a range that must survive.
bool some_slot_exists(const expectation& x, uint64_t minimum, uint64_t needed) {
    std::vector<range> parts;
    for (const range& r : x.trusted) {
        if (x.fixed.empty()) {
            parts.push_back(r);
            continue;
        }
        for (const range& f : x.fixed)
            if (f.start < r.end && r.start < f.end) parts.push_back({std::max(r.start, f.start), std::min(r.end, f.end)});
    }
    for (range p : parts) {
        const uint64_t lo = std::max(p.start, minimum), hi = std::min(p.end, x.ceiling);
        if (lo >= hi) continue;
        std::vector<uint64_t> candidates = {lo};
        for (const range& r : x.avoided)
            if (r.end >= lo && r.end < hi) candidates.push_back(r.end);
        for (uint64_t c : candidates) {
            if (c > ~0ull - (slot - 1)) continue;
            const uint64_t a = (c + slot - 1) & ~(slot - 1);
            if (a < lo || a > hi || hi - a < needed) continue;
            if (!blocked(x, a, a + needed, needed)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::machine& m = sim::reset();
    m.set_cpuid(0, {1, 0, 0, 0});
    m.set_cpuid(1, {0, 0, 0, 1u << 4});  // a time-stamp counter, no RDRAND
    cpu_features_loaded = 0;
    m.add_uart(0x3f8);
    console_serial_port = 0x3f8;
    text_columns = text_rows = 0;
    port_io_install_defaults();
    bump_heap_start = bump_heap_end = bump_heap_next = 0;
    bump_heap_live_blocks = 0;
    bump_heap_place();
    placement_state_reset();

    uint8_t* blk = block();
    memset(blk, 0, block_size);
    auto* page = reinterpret_cast<kernel_handoff_page*>(blk);
    active_handoff_page = page;
    const uint64_t page_addr = reinterpret_cast<uintptr_t>(page);

    expectation x;
    l5_active = in.ConsumeBool();
    x.ceiling = l5_active ? ceiling_5level : ceiling_4level;
    const uint64_t needed = uint64_t(in.ConsumeIntegralInRange<int>(1, 504)) * slot;

    // The image and its buffer.
    uint64_t output = in.ConsumeBool() ? uint64_t(in.ConsumeIntegralInRange<int>(0, 0x7fff)) * slot : fuzz::grid_value(in);
    const uint32_t footprint = in.ConsumeIntegralInRange<uint32_t>(0, 256 * MiB);
    const uint64_t input = output - std::min<uint64_t>(output, in.ConsumeIntegralInRange<uint64_t>(0, 64 * MiB));
    page->header_copy.footprint_size = footprint;
    x.avoided.push_back({input, sat_end(input, footprint + (output - input))});

    // The initial RAM disk.
    if (in.ConsumeBool()) {
        const uint64_t base = fuzz::grid_value(in), len = fuzz::grid_value(in);
        page->header_copy.initrd_base_lo = static_cast<uint32_t>(base);
        page->initrd_base_hi = static_cast<uint32_t>(base >> 32);
        page->header_copy.initrd_len_lo = static_cast<uint32_t>(len);
        page->initrd_len_hi = static_cast<uint32_t>(len >> 32);
        x.avoided.push_back({base, sat_end(base, len)});
    }
    x.avoided.push_back({page_addr, page_addr + 4096});

    // Records, acyclic, each with a body length that may lie.
    uint64_t next_record = 0x1000;
    boot_data_record* last = nullptr;
    auto add_record = [&](uint32_t type, uint32_t body_len, const void* body, size_t body_bytes) {
        auto* rec = reinterpret_cast<boot_data_record*>(blk + next_record);
        next_record += 0x100;
        rec->record_type = type;
        rec->body_len = body_len;
        if (body) memcpy(rec->body(), body, body_bytes);
        if (last)
            last->next_addr = reinterpret_cast<uintptr_t>(rec);
        else
            page->header_copy.extra_records = reinterpret_cast<uintptr_t>(rec);
        last = rec;
        const uint64_t a = reinterpret_cast<uintptr_t>(rec);
        x.avoided.push_back({a, sat_end(a, 16 + uint64_t(body_len))});
    };
    const int records = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < records; ++i) {
        if (in.ConsumeBool()) {
            add_record(in.ConsumeIntegral<uint8_t>() + 11u, in.ConsumeIntegral<uint32_t>(), nullptr, 0);
        } else {
            indirect_record_body ind{in.ConsumeBool() ? boot_data_type::indirect_record : in.ConsumeIntegral<uint32_t>(),
                                     0, fuzz::grid_value(in), fuzz::grid_value(in)};
            add_record(boot_data_type::indirect_record, sizeof ind, &ind, sizeof ind);
            if (ind.inner_type != boot_data_type::indirect_record)
                x.avoided.push_back({ind.target_addr, sat_end(ind.target_addr, ind.target_len)});
        }
    }

    // Usable memory from one source (the others present as decoys).
    const int source = in.ConsumeIntegralInRange<int>(0, 2);
    const int regions = in.ConsumeIntegralInRange<int>(0, 24);
    auto add_usable = [&](uint64_t start, uint64_t end, bool fits) {
        x.regions.push_back({start, end});
        if (fits) x.trusted.push_back({start, end});
    };
    if (source == 0 || in.ConsumeBool()) {
        // E820: a count byte that may claim more records than the table holds.
        for (int i = 0; i < regions && i < 128; ++i) {
            e820_record& r = page->e820_ranges[i];
            r.base = fuzz::grid_value(in);
            r.length = fuzz::grid_value(in);
            r.kind = in.ConsumeBool() ? e820_usable : in.ConsumeIntegralInRange<uint32_t>(0, 20);
            if (source == 0 && r.kind == e820_usable) add_usable(r.base, sat_end(r.base, r.length), r.base <= ~0ull - r.length);
        }
        page->e820_count = in.ConsumeBool() ? static_cast<uint8_t>(regions) : in.ConsumeIntegral<uint8_t>();
        if (source == 0 && page->e820_count < regions) {
            x.regions.clear();
            x.trusted.clear();
            for (int i = 0; i < page->e820_count; ++i) {
                const e820_record& r = page->e820_ranges[i];
                if (r.kind == e820_usable) add_usable(r.base, sat_end(r.base, r.length), r.base <= ~0ull - r.length);
            }
        }
    }
    if (source == 1) {
        // The EFI map: any descriptor size, any byte count (backed exactly).
        const uint32_t stride = in.ConsumeBool() ? (in.ConsumeBool() ? 48 : 40) : in.ConsumeIntegralInRange<uint32_t>(0, 96);
        uint32_t bytes = stride * regions;
        if (in.ConsumeBool()) bytes = in.ConsumeIntegralInRange<uint32_t>(0, 4096);
        uint8_t* map = m.add_memory(list_phys, bytes ? bytes : 1);
        std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(bytes);
        if (!raw.empty()) memcpy(map, raw.data(), raw.size());
        bool reliable_only = false;
        const uint32_t count = stride ? bytes / stride : 0;
        const bool usable_map = stride >= 40 && bytes >= stride;
        // Descriptors with sensible fields written over the raw bytes.
        for (uint32_t i = 0; usable_map && i < count; ++i) {
            uint8_t* d = map + uint64_t(i) * stride;
            if (in.ConsumeBool()) {
                const uint32_t types[] = {7, 15, 7, 2, 4, 7 | 8, 0x80000007};
                const uint32_t type = types[in.ConsumeIntegralInRange<int>(0, 6)];
                const uint64_t start = fuzz::grid_value(in), pages = fuzz::grid_value(in) >> 12;
                uint64_t attr = 0;
                if (in.ConsumeBool()) attr |= 0x10000;
                if (in.ConsumeBool()) attr |= 0x40000;
                memcpy(d + 0x00, &type, 4);
                memcpy(d + 0x08, &start, 8);
                memcpy(d + 0x18, &pages, 8);
                memcpy(d + 0x20, &attr, 8);
            }
            uint64_t attr;
            memcpy(&attr, d + 0x20, 8);
            reliable_only |= (attr & 0x10000) != 0;
        }
        for (uint32_t i = 0; usable_map && i < count; ++i) {
            const uint8_t* d = map + uint64_t(i) * stride;
            uint32_t type;
            uint64_t start, pages, attr;
            memcpy(&type, d, 4);
            memcpy(&start, d + 0x08, 8);
            memcpy(&pages, d + 0x18, 8);
            memcpy(&attr, d + 0x20, 8);
            if (type != 7 && type != 15) continue;
            if (attr & 0x40000) continue;  // soft-reserved: always skipped on this road
            if (reliable_only && !(attr & 0x10000)) continue;
            const bool fits = pages != 0 && pages <= (~0ull >> 12) && (pages << 12) - 1 <= ~0ull - start;
            add_usable(start, fits ? start + (pages << 12) : sat_end(start, pages << 12), fits);
        }
        page->fw_info.loader_tag = in.ConsumeBool() ? loader_tag_el64 : loader_tag_el32;
        page->fw_info.desc_stride = stride;
        page->fw_info.map_addr_lo = static_cast<uint32_t>(list_phys);
        page->fw_info.map_bytes = bytes;
    }
    if (source == 2) {
        // The region list: a byte count whose entry count may be negative.
        uint64_t bytes = uint64_t(regions) * 16 + in.ConsumeIntegralInRange<int>(0, 15);
        if (in.ConsumeBool()) bytes += uint64_t(in.ConsumeIntegralInRange<int>(1, 0xffff)) << 35;  // low 32 bits of the count unchanged
        if (in.ConsumeBool()) bytes = (0x80000000ull + in.ConsumeIntegral<uint16_t>()) * 16;  // negative
        const int32_t entries = static_cast<int32_t>(static_cast<uint32_t>(bytes / 16));
        const uint32_t backed = entries > 0 ? uint32_t(entries) * 16 : 16;
        uint8_t* list = m.add_memory(list_phys, backed);
        for (int32_t i = 0; i < entries; ++i) {
            memory_region r{fuzz::grid_value(in), fuzz::grid_value(in)};
            memcpy(list + uint64_t(i) * 16, &r, 16);
            add_usable(r.start, sat_end(r.start, r.size), r.start <= ~0ull - r.size);
        }
        placement_regions_body body{};
        body.region_list_addr = list_phys;
        body.region_list_bytes = bytes;
        add_record(boot_data_type::placement_regions_record, sizeof body, &body, sizeof body);
        // An EFI map tag that must not be used: the list comes first (a
        // 32-bit firmware's tag still sets the ceiling).
        if (in.ConsumeBool()) page->fw_info.loader_tag = in.ConsumeBool() ? loader_tag_el64 : loader_tag_el32;
    }

    // SRAT fixed ranges.
    if (in.ConsumeBool()) {
        m.add_memory(acpi_phys, 0x4000);
        std::vector<sim::acpi::srat_memory> srat;
        const int n = in.ConsumeIntegralInRange<int>(1, 8);
        for (int i = 0; i < n; ++i) {
            const uint64_t base = fuzz::grid_value(in), len = fuzz::grid_value(in);
            const bool hot = in.ConsumeIntegralInRange<int>(0, 4) == 0;
            srat.push_back({base, len, sim::acpi::srat_enabled | (hot ? sim::acpi::srat_hot_pluggable : 0u)});
            if (!hot && len != 0) x.fixed.push_back({base, sat_end(base, len)});
        }
        const uint32_t rsdt = acpi_phys + 0x1000, srat_at = acpi_phys + 0x2000;
        sim::acpi::write_rsdp(acpi_phys, 0, rsdt, 0);
        sim::acpi::write_rsdt(rsdt, {srat_at});
        sim::acpi::write_srat(srat_at, srat);
        page->acpi_root_pointer = acpi_phys;
    }

    // Under 32-bit firmware the whole kernel stays below 4 GiB.
    const uint64_t top = page->fw_info.loader_tag == loader_tag_el32 ? 4 * GiB : x.ceiling;
    x.ceiling = top;
    std::vector<range> memmap_ranges;
    build_cmdline(in, x, memmap_ranges);
    page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(cmdline_phys);
    if (x.options_known) x.avoided.insert(x.avoided.end(), memmap_ranges.begin(), memmap_ranges.end());

    const uint64_t before = output;
    uint64_t virt = kernel_virtual_base;
    try {
        randomize_load_addresses(input, 0, &output, needed, &virt);
    } catch (const sim::halted&) {
        CHECK(!"the choice stopped the machine");
    }

    if (x.nokaslr_unsure) return 0;
    if (x.nokaslr && x.options_known) {
        CHECK(output == before);
        CHECK(virt == kernel_virtual_base);
        CHECK(!(page->header_copy.load_mode_flags & load_mode_randomised));
        return 0;
    }
    if (!(page->header_copy.load_mode_flags & load_mode_randomised)) {
        // Only "nokaslr" leaves the flag clear, and then nothing moves.
        CHECK(!x.options_known);
        CHECK(output == before && virt == kernel_virtual_base);
        return 0;
    }
    CHECK((virt - kernel_virtual_base) % slot == 0);
    CHECK(virt >= kernel_virtual_base && virt + needed <= GiB);

    const uint64_t floor = (std::min<uint64_t>(before, 512 * MiB) + slot - 1) & ~(slot - 1);
    const uint64_t ceiling = x.options_known ? x.ceiling : top;

    uint64_t sum = 0;
    for (uint32_t i = 0; i < slot_run_count; ++i) {
        const slot_run& r = slot_runs[i];
        CHECK(r.count >= 1);
        CHECK(r.start % slot == 0);
        CHECK(r.start >= floor);
        CHECK(r.start <= ceiling && ceiling - r.start >= needed);
        CHECK(r.count - 1 <= (ceiling - r.start - needed) / slot);
        const uint64_t end = r.start + (r.count - 1) * slot + needed;
        CHECK(inside_usable(x, x.regions, r.start, end));
        CHECK(!blocked(x, r.start, end, needed));
        CHECK(sum <= ~0ull - r.count);
        sum += r.count;
    }
    CHECK(sum == total_slots);

    const bool off = x.options_known && (x.physical_off || floor + needed > x.ceiling);
    if (off) {
        CHECK(output == before);
        return 0;
    }
    bool chosen_in_run = false;
    for (uint32_t i = 0; i < slot_run_count; ++i) {
        const slot_run& r = slot_runs[i];
        if (output >= r.start && (output - r.start) % slot == 0 && (output - r.start) / slot < r.count) chosen_in_run = true;
    }
    if (slot_run_count > 0) CHECK(chosen_in_run);
    if (slot_run_count == 0) CHECK(output == before);
    if (x.options_known && !x.keeps_gigabytes && some_slot_exists(x, floor, needed)) CHECK(slot_run_count > 0);
    return 0;
}
