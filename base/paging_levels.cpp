// The paging-depth choice and the switch through the low-memory trampoline.
#include "base/paging_levels.h"

#include "base/cmdline.h"
#include "base/ident_map.h"
#include "base/paging_globals.h"
#include "handoff.h"
#include "hw.h"
#include "libc.h"

uint64_t lowmem_area;
uint8_t lowmem_save_area[lowmem_area_size];

namespace {

// The scrub's own scratch page.
uint8_t paging_scrub_scratch[4096];

constexpr uint64_t cr4_la57 = uint64_t(1) << 12;
constexpr uint64_t new_root_entry_flags = 0x67;  // present, writable, user, accessed, dirty
constexpr uint64_t page_mask = ~(page_4k - 1);

// Address bits of a CR3 value or a table entry.
inline uint64_t table_address(uint64_t value) { return value & phys_addr_mask & ~mem_enc_mask & page_mask; }

inline uint64_t* table_at(uint64_t addr) { return static_cast<uint64_t*>(hw::phys_ptr(addr)); }

// Raises *busy to the highest page of [start, end) inside [lo, hi).
void note_busy(uint64_t start, uint64_t end, uint64_t lo, uint64_t hi, uint64_t* busy) {
    if (end <= lo || start >= hi || end <= start) return;
    const uint64_t last = ((end < hi ? end : hi) - 1) & page_mask;
    if (*busy == no_busy_page || last > *busy) *busy = last;
}

// Every table page of the tree below table (of the given level) that lies
// in [lo, hi).  Leaves (page size bit at levels 3 and 2, every entry at
// level 1) are not followed.
void note_busy_tables(uint64_t table, int level, uint64_t lo, uint64_t hi, uint64_t* busy) {
    note_busy(table, table + page_4k, lo, hi, busy);
    if (level == 1) return;
    const uint64_t* entries = table_at(table);
    for (int i = 0; i < 512; ++i) {
        const uint64_t e = entries[i];
        if (!(e & pte::present)) continue;
        if (level <= 3 && (e & pte::page_size)) continue;
        note_busy_tables(table_address(e), level - 1, lo, hi, busy);
    }
}

// The highest free area inside [base, end) (end 4 KiB aligned), or 0.
uint64_t highest_free_area(uint64_t base, uint64_t end) {
    while (end >= lowmem_area_size && end - lowmem_area_size >= base) {
        const uint64_t area = end - lowmem_area_size;
        const uint64_t busy = lowmem_busy_page(area, area + lowmem_area_size);
        if (busy == no_busy_page) return area;
        end = busy;  // the area must lie wholly below the busy page
    }
    return 0;
}

}  // namespace

// --- the trampoline -----------------------------------------------------------

void paging_switch_install(uint64_t dest) {
    auto* copy = static_cast<uint8_t*>(hw::phys_ptr(dest));
    memcpy(copy, paging_switch_blob, paging_switch_blob_size);
    uint32_t target;
    memcpy(&target, copy + paging_switch_jump_offset, sizeof target);
    target += static_cast<uint32_t>(dest);
    memcpy(copy + paging_switch_jump_offset, &target, sizeof target);
}

// --- the low-memory area ------------------------------------------------------

uint64_t lowmem_limit(const kernel_handoff_page* page) {
    if (firmware_info_bits(&page->fw_info)) return lowmem_default_limit;

    uint64_t limit = uint64_t(hw::phys_read<uint16_t>(0x413)) * 1024;
    if (limit < lowmem_min_base_memory || limit > lowmem_default_limit) limit = lowmem_default_limit;
    const uint64_t ebda = uint64_t(hw::phys_read<uint16_t>(0x40e)) * 16;
    if (ebda > lowmem_min_base_memory && ebda < limit) limit = ebda;
    return limit & page_mask;
}

uint64_t lowmem_busy_page(uint64_t lo, uint64_t hi) {
    uint64_t busy = no_busy_page;
    // Page 0: the real-mode interrupt table and BIOS data, and the page
    // that firmware leaves unmapped.
    note_busy(0, page_4k, lo, hi, &busy);
    // The running image, its descriptor tables and the stack.
    note_busy(address_of(_head), address_of(image_end), lo, hi, &busy);
    const hw::desc_ptr gdt = hw::sgdt();
    note_busy(gdt.base, gdt.base + gdt.limit + 1, lo, hi, &busy);
    const hw::desc_ptr idt = hw::sidt();
    note_busy(idt.base, idt.base + idt.limit + 1, lo, hi, &busy);
    volatile uint8_t stack_mark = 0;
    const uint64_t sp = address_of(const_cast<uint8_t*>(&stack_mark)) & page_mask;
    note_busy(sp - page_4k, sp + page_4k, lo, hi, &busy);
    // The page tables in force.
    const int levels = (hw::read_cr4() & cr4_la57) ? 5 : 4;
    note_busy_tables(table_address(hw::read_cr3()), levels, lo, hi, &busy);
    return busy;
}

uint64_t choose_lowmem_area(const kernel_handoff_page* page, uint64_t limit) {
    // The memory map from its last entry down; a count beyond the page's
    // room is clamped.
    for (uint32_t i = handoff_e820_count(page); i-- > 0;) {
        const e820_record& r = page->e820_ranges[i];
        if (r.base >= limit || r.kind != e820_usable) continue;
        const uint64_t end = (r.length >= limit - r.base ? limit : r.base + r.length) & page_mask;
        if (end < lowmem_area_size) break;  // too low to hold the area: the fallback
        if (const uint64_t area = highest_free_area(r.base, end)) return area;
    }
    return highest_free_area(0, limit & page_mask);
}

// --- the choice ---------------------------------------------------------------

bool paging_wants_5level() {
    // Any answer but "absent", "no command line" included, keeps 4 levels.
    if (cmdline_option_flag("no5lvl") != 0) return false;
    if (hw::cpuid(0).eax <= 6) return false;
    return (hw::cpuid(7, 0).ecx >> 16) & 1;
}

extern "C" void select_paging_levels(kernel_handoff_page* page, uint64_t spare_page) {
    scrub_handoff_page(page, paging_scrub_scratch);
    active_handoff_page = page;

    const bool want = paging_wants_5level();
    if (want) set_paging_globals(true);
    const bool have = (hw::read_cr4() & cr4_la57) != 0;
    if (want == have) return;

    const uint64_t area = choose_lowmem_area(page, lowmem_limit(page));
    if (!area) {
        // Nowhere to run the switch: the depth in force stays.
        set_paging_globals(have);
        return;
    }
    lowmem_area = area;

    uint8_t* low = static_cast<uint8_t*>(hw::phys_ptr(area));
    memcpy(lowmem_save_area, low, lowmem_area_size);
    memset(low, 0, lowmem_area_size);
    paging_switch_install(area + page_4k);

    // The new root in page 1.
    auto* root = reinterpret_cast<uint64_t*>(low);
    const uint64_t old_root = table_address(hw::read_cr3());
    if (want) {
        // The old 4-level root becomes the first level-4 table.
        root[0] = old_root | new_root_entry_flags;
    } else {
        // The first 256 TiB of the old tree: the table under its entry 0.
        memcpy(root, table_at(table_address(table_at(old_root)[0])), page_4k);
    }

    paging_switch_enter(area + page_4k, area);

    memcpy(hw::phys_ptr(spare_page), low, page_4k);
    hw::write_cr3(spare_page);
    memcpy(low, lowmem_save_area, lowmem_area_size);
}
