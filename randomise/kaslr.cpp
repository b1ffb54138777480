// The choice of the kernel's physical and virtual load addresses.
//
// Counting is linear: each usable region is cut into free pieces by one
// pass over the excluded ranges and the record chain per piece, and each
// piece becomes at most two runs of slots; no loop ever steps over memory
// slot by slot.  Every range end is computed with saturation, so no value
// from a loader or the command line can wrap a range or stall a scan.
#include "randomise/kaslr.h"

#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "base/cmdline.h"
#include "base/early_console.h"
#include "base/entropy.h"
#include "base/firmware_tables.h"
#include "base/paging_globals.h"
#include "efi_base/stub_options.h"
#include "handoff.h"
#include "hw.h"
#include "libc.h"

slot_run slot_runs[slot_run_max];
uint32_t slot_run_count;
uint64_t total_slots;
memory_region excluded_ranges[excluded_range_max];
int32_t memmap_range_count;
uint8_t memmap_overflow;
uint8_t huge_1g_selected;
uint64_t huge_1g_pages_to_keep;
uint64_t address_ceiling;
int32_t srat_fixed_range_count;

namespace {

constexpr uint64_t u64_max = ~0ull;

constexpr uint32_t efi_conventional_memory = 7;  // with bit 3 clear: 7 and 15 (unaccepted)
constexpr uint64_t efi_memory_more_reliable = 0x10000;
constexpr uint64_t efi_memory_sp = 0x40000;
constexpr uint32_t efi_desc_type = 0x00;
constexpr uint32_t efi_desc_physical_start = 0x08;
constexpr uint32_t efi_desc_number_of_pages = 0x18;
constexpr uint32_t efi_desc_attribute = 0x20;

inline uint64_t add_sat(uint64_t a, uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

// a rounded up to a multiple of the power of two align; false when that
// does not fit in 64 bits.
inline bool align_up(uint64_t a, uint64_t align, uint64_t* out) {
    if (a > u64_max - (align - 1)) return false;
    *out = (a + align - 1) & ~(align - 1);
    return true;
}

inline uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
inline uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

void append_run(uint64_t start, uint64_t size, uint64_t needed) {
    if (slot_run_count >= slot_run_max) return;
    const uint64_t count = (size - needed) / slot_size + 1;
    slot_runs[slot_run_count].start = start;
    slot_runs[slot_run_count].count = count;
    ++slot_run_count;
    total_slots += count;
}

// The overlapping range with the lowest start among the excluded ranges,
// then the record nodes and their indirect targets in chain order; ties
// keep the earlier one.  A range [s, e) overlaps when s < end and e >
// candidate.
struct lowest_overlap {
    uint64_t candidate, end;
    bool found = false;
    uint64_t start = 0, stop = 0;

    void consider(uint64_t s, uint64_t size) {
        const uint64_t e = add_sat(s, size);
        if (s < end && e > candidate && (!found || s < start)) {
            found = true;
            start = s;
            stop = e;
        }
    }
};

void find_lowest_overlap(lowest_overlap& o) {
    for (const memory_region& r : excluded_ranges) o.consider(r.start, r.size);
    const kernel_handoff_page* page = active_handoff_page;
    if (!page) return;
    boot_data_walk(page, [&](boot_data_record* rec) {
        o.consider(reinterpret_cast<uintptr_t>(rec), add_sat(sizeof(boot_data_record), rec->body_len));
        if (rec->record_type == boot_data_type::indirect_record) {
            const auto* body = reinterpret_cast<const indirect_record_body*>(rec->body());
            if (body->inner_type != boot_data_type::indirect_record)
                o.consider(body->target_addr, body->target_len);
        }
        return true;
    });
}

// A "memmap" or "mem" size used as the highest usable address (0 leaves
// the ceiling as it is).
void lower_ceiling(uint64_t limit) {
    if (limit != 0 && limit < address_ceiling) address_ceiling = limit;
}

void scan_efi_memory_map(const firmware_info& fw, uint64_t minimum, uint64_t needed) {
    // A stride that cannot hold the fields read would walk past the map.
    if (fw.desc_stride < efi_descriptor_min_stride || fw.map_bytes < fw.desc_stride) return;
    const uint32_t count = fw.map_bytes / fw.desc_stride;
    const uint64_t map = join_halves(fw.map_addr_lo, fw.map_addr_hi);
    const uint64_t stride = fw.desc_stride;

    bool reliable_exists = false;
    for (uint32_t i = 0; i < count && !reliable_exists; ++i)
        reliable_exists = hw::phys_read<uint64_t>(map + i * stride + efi_desc_attribute) & efi_memory_more_reliable;

    const bool skip_soft_reserved = soft_reserve_honoured();
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t d = map + i * stride;
        const uint32_t type = hw::phys_read<uint32_t>(d + efi_desc_type);
        if ((type & ~8u) != efi_conventional_memory) continue;
        const uint64_t attr = hw::phys_read<uint64_t>(d + efi_desc_attribute);
        if (skip_soft_reserved && (attr & efi_memory_sp)) continue;
        if (reliable_exists && !(attr & efi_memory_more_reliable)) continue;
        const uint64_t pages = hw::phys_read<uint64_t>(d + efi_desc_number_of_pages);
        memory_region region;
        region.start = hw::phys_read<uint64_t>(d + efi_desc_physical_start);
        // A descriptor whose size or last byte does not fit in 64 bits is
        // not trusted with any memory.
        if (pages == 0 || pages > (u64_max >> 12)) continue;
        region.size = pages << 12;
        if (region.size - 1 > u64_max - region.start) continue;
        if (scan_region_in_fixed_ranges(&region, minimum, needed)) return;
    }
}

}  // namespace

void placement_state_reset() {
    memset(slot_runs, 0, sizeof(slot_runs));
    slot_run_count = 0;
    total_slots = 0;
    memset(excluded_ranges, 0, sizeof(excluded_ranges));
    memmap_range_count = 0;
    memmap_overflow = 0;
    huge_1g_selected = 0;
    huge_1g_pages_to_keep = 0;
    address_ceiling = 0;
    srat_fixed_range_count = 0;
}

void record_slot_runs(memory_region region, uint64_t needed) {
    const uint64_t start = region.start;
    const uint64_t end = start + region.size;  // at most the ceiling
    const uint64_t g_start = (start + huge_page_1g - 1) & ~(huge_page_1g - 1);
    const uint64_t g_end = end & ~(huge_page_1g - 1);
    if (huge_1g_pages_to_keep == 0 || g_start >= g_end) {
        append_run(start, region.size, needed);
        return;
    }
    if (g_start >= start + needed) append_run(start, g_start - start, needed);

    const uint64_t pages = (g_end - g_start) / huge_page_1g;
    uint64_t tail_start;
    if (huge_1g_pages_to_keep < pages) {
        tail_start = g_start + huge_1g_pages_to_keep * huge_page_1g;
        huge_1g_pages_to_keep = 0;
    } else {
        tail_start = g_end;
        huge_1g_pages_to_keep -= pages;
    }
    if (end >= tail_start + needed) append_run(tail_start, end - tail_start, needed);
}

void scan_region(uint64_t start, uint64_t size, uint64_t minimum, uint64_t needed) {
    if (slot_run_count >= slot_run_max) return;
    const uint64_t end = min_u64(add_sat(start, size), address_ceiling);
    uint64_t candidate = max_u64(start, minimum);
    for (;;) {
        if (candidate > end || !align_up(candidate, slot_size, &candidate)) return;
        if (candidate > end || end - candidate < needed) return;

        lowest_overlap o{candidate, end};
        find_lowest_overlap(o);
        if (!o.found) {
            record_slot_runs({candidate, end - candidate}, needed);
            return;
        }
        if (o.start >= candidate && o.start - candidate >= needed)
            record_slot_runs({candidate, o.start - candidate}, needed);
        candidate = o.stop;  // beyond the old candidate: the scan always moves up
        if (slot_run_count >= slot_run_max) return;
    }
}

bool scan_region_in_fixed_ranges(const memory_region* region, uint64_t minimum, uint64_t needed) {
    if (srat_fixed_range_count == 0) {
        scan_region(region->start, region->size, minimum, needed);
        return slot_run_count >= slot_run_max;
    }
    const int32_t n = srat_fixed_range_count < srat_fixed_range_max ? srat_fixed_range_count : srat_fixed_range_max;
    const uint64_t r_start = region->start;
    const uint64_t r_end = add_sat(region->start, region->size);
    for (int32_t i = 0; i < n; ++i) {
        const memory_region& f = srat_fixed_ranges[i];
        const uint64_t f_end = add_sat(f.start, f.size);
        if (f.start < r_end && r_start < f_end) {
            const uint64_t s = max_u64(r_start, f.start);
            const uint64_t e = min_u64(r_end, f_end);
            scan_region(s, e - s, minimum, needed);
            if (slot_run_count >= slot_run_max) return true;
        }
    }
    return false;
}

void apply_memmap_value(char* value) {
    char* item = value;
    while (item && *item) {
        char* comma = strchr(item, ',');
        char* next = nullptr;
        if (comma) {
            *comma = 0;
            next = comma + 1;
        }
        // An exact map replaces the firmware's memory map, which is what
        // the slots are counted from: no physical choice can honour it.
        if (strncmp(item, "exactmap", 8) == 0) {
            memmap_overflow = 1;
            return;
        }

        const char* end;
        const uint64_t size = parse_suffixed_size(item, &end);
        if (end == item) return;

        const char kind = *end;
        if (kind == '#' || kind == '$' || kind == '!') {
            const char* at = end + 1;
            const char* at_end;
            const uint64_t start = parse_suffixed_size(at, &at_end);
            if (at_end != at) {
                // An address was given, 0 included: a range to avoid.  With
                // no room left for it the physical choice is turned off: a
                // range the user asked to keep clear is never dropped.  Items
                // of other kinds never need room, so they never do this.
                if (memmap_range_count >= memmap_range_max) {
                    memmap_overflow = 1;
                    return;
                }
                excluded_ranges[4 + memmap_range_count].start = start;
                excluded_ranges[4 + memmap_range_count].size = size;
                ++memmap_range_count;
            } else {
                lower_ceiling(size);
            }
        } else if (kind != '@') {
            lower_ceiling(size);
        }
        item = next;
    }
}

void scan_placement_options() {
    const uint64_t addr = cmdline_address();
    if (addr == 0) return;
    const char* line = static_cast<const char*>(hw::phys_ptr(addr));
    const size_t n = strnlen(line, cmdline_copy_max);
    char* copy = static_cast<char*>(bump_heap_alloc(static_cast<int32_t>(n + 1)));
    if (!copy) fatal_halt("Failed to allocate space for tmp_cmdline");
    memcpy(copy, line, n);
    copy[n] = 0;

    char* p = skip_blanks(copy);
    while (*p) {
        char* name;
        char* value;
        p = split_param(p, &name, &value);
        if (!value) {
            if (strcmp(name, "--") == 0) break;
            continue;
        }
        if (strcmp(name, "memmap") == 0) {
            apply_memmap_value(value);
        } else if (strcmp(name, "hugepagesz") == 0) {
            if (parse_suffixed_size(value, nullptr) == huge_page_1g) {
                if (huge_1g_selected) print_warning("Repeatedly set hugeTLB page size of 1G!\n");
                huge_1g_selected = 1;
            } else {
                huge_1g_selected = 0;
            }
        } else if (strcmp(name, "hugepages") == 0) {
            if (huge_1g_selected) huge_1g_pages_to_keep = parse_ulong(value, nullptr, 0);
        } else if (strcmp(name, "mem") == 0) {
            if (strcmp(value, "nopentium") == 0) continue;
            // A value that reads as 0 (a typo) is ignored; it must not
            // hide the options after it.
            lower_ceiling(parse_suffixed_size(value, nullptr));
        }
    }
    bump_heap_free(copy);
}

void scan_memory_regions(uint64_t minimum, uint64_t needed) {
    const kernel_handoff_page* page = active_handoff_page;

    if (const boot_data_record* rec = boot_data_find(page, boot_data_type::placement_regions_record)) {
        const auto* body = reinterpret_cast<const placement_regions_body*>(rec->body());
        const int32_t entries = static_cast<int32_t>(static_cast<uint32_t>(body->region_list_bytes / sizeof(memory_region)));
        if (entries != 0) {
            for (int32_t i = 0; i < entries; ++i) {
                const memory_region region = hw::phys_read<memory_region>(body->region_list_addr + uint64_t(i) * sizeof(memory_region));
                if (scan_region_in_fixed_ranges(&region, minimum, needed)) return;
            }
            return;  // a list given (or a negative count) is the only source
        }
    }

    if (firmware_info_bits(&page->fw_info)) {
        scan_efi_memory_map(page->fw_info, minimum, needed);
        return;
    }

    const uint32_t n = handoff_e820_count(page);
    for (uint32_t i = 0; i < n; ++i) {
        const e820_record& e = page->e820_ranges[i];
        if (e.kind != e820_usable) continue;
        const memory_region region{e.base, e.length};
        if (scan_region_in_fixed_ranges(&region, minimum, needed)) return;
    }
}

uint64_t slot_address_for(uint64_t random) {
    if (total_slots == 0) return 0;
    uint64_t r = random % total_slots;
    for (uint32_t i = 0; i < slot_run_count; ++i) {
        if (r < slot_runs[i].count) return slot_runs[i].start + r * slot_size;
        r -= slot_runs[i].count;
    }
    return 0;
}

uint64_t virtual_address_for(uint64_t random, uint64_t needed) {
    const uint64_t slots = (kernel_virtual_window - needed) / slot_size + 1;
    return kernel_virtual_base + (random % slots) * slot_size;
}

// Weak: a host test of the extraction driver's own address checks gives
// addresses that this choice never makes.
[[gnu::weak]] void randomize_load_addresses(uint64_t input, uint64_t input_length, uint64_t* output,
                              uint64_t needed, uint64_t* virtual_address) {
    (void)input_length;
    // Only the word itself turns randomisation off; a boot without any
    // command line keeps it.
    if (cmdline_option_flag("nokaslr") > 0) {
        print_warning("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }

    kernel_handoff_page* page = active_handoff_page;
    page->header_copy.load_mode_flags |= load_mode_randomised;
    address_ceiling = l5_active ? ceiling_5level : ceiling_4level;
    // A kernel started from 32-bit firmware calls that firmware (its runtime
    // services, in mixed mode) from where it runs: the whole kernel must lie
    // below 4 GiB, as the stub keeps it on the firmware's own road.  The map
    // such firmware hands over lists the memory above 4 GiB all the same.
    if (firmware_info_bits(&page->fw_info) == 32) address_ceiling = ceiling_32bit_firmware;

    // The running copy ends where this image's own footprint says: a loader
    // (or a damaged header) may give a smaller value, which must not let the
    // kernel be placed over the copy.
    uint64_t footprint = page->header_copy.footprint_size;
    if (image_footprint_size > footprint) footprint = image_footprint_size;
    excluded_ranges[0].start = input;
    excluded_ranges[0].size = footprint + *output - input;
    excluded_ranges[1].start = join_halves(page->header_copy.initrd_base_lo, page->initrd_base_hi);
    excluded_ranges[1].size = join_halves(page->header_copy.initrd_len_lo, page->initrd_len_hi);
    if (const uint64_t cmdline = cmdline_address()) {
        excluded_ranges[2].start = cmdline;
        excluded_ranges[2].size = strnlen(static_cast<const char*>(hw::phys_ptr(cmdline)), cmdline_copy_max) + 1;
    }
    excluded_ranges[3].start = reinterpret_cast<uintptr_t>(page);
    excluded_ranges[3].size = sizeof(kernel_handoff_page);

    scan_placement_options();
    srat_fixed_range_count = collect_srat_fixed_ranges();

    uint64_t minimum;
    align_up(min_u64(*output, placement_floor_max), slot_size, &minimum);

    uint64_t address = 0;
    if (minimum + needed > address_ceiling || memmap_overflow) {
        print_warning("Physical KASLR disabled: no suitable memory region!");
    } else {
        scan_memory_regions(minimum, needed);
        address = slot_address_for(boot_entropy_u64("Physical"));
        if (address < minimum || address > address_ceiling || address_ceiling - address < needed) {
            print_warning("Invalid physical address chosen!\n");
            address = 0;
        }
        if (address == 0)
            print_warning("Physical KASLR disabled: no suitable memory region!");
        else
            *output = address;
    }

    *virtual_address = virtual_address_for(boot_entropy_u64("Virtual"), needed);
}
