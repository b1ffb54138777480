// Identity-mapped page tables: the generic mapping walk, the fixed pool of
// table pages, the extraction road's tables and single-page attribute
// changes.
#include "base/ident_map.h"

#include "base/cmdline.h"
#include "base/early_console.h"
#include "base/paging_globals.h"
#include "handoff.h"
#include "hw.h"
#include "libc.h"

identity_map_params boot_map_params;
page_table_pool boot_table_pool;
uint64_t boot_map_root;

namespace {

constexpr uint64_t entries_per_table = 512;

// The table an entry points to.
inline uint64_t* table_of(uint64_t entry) {
    return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(entry & phys_addr_mask & ~(page_4k - 1)));
}

// End of the step that starts at a, for steps of the given size: the next
// boundary above a, or end when that boundary is not below end.  Compared
// as next - 1 against end - 1, so a step that wraps past the top of the
// address space ends at end too.
inline uint64_t step_end(uint64_t a, uint64_t size, uint64_t end) {
    const uint64_t next = (a & ~(size - 1)) + size;
    return next - 1 < end - 1 ? next : end;
}

inline uint64_t round_down_2m(uint64_t a) { return a & ~(page_2m - 1); }
// Rounds up to 2 MiB; an end of 0 stays 0.
inline uint64_t round_up_2m(uint64_t a) { return ((a - 1) | (page_2m - 1)) + 1; }

// Maps through the table below entry e: the table in place when e is
// present, otherwise a new page that fill maps into and that is only then
// linked into e with the tree's table flags and link_flags.  fill takes the
// table and returns non-zero on failure.  0, or -12.
template <typename Fill>
int descend_or_link(identity_map_params* params, uint64_t& e, uint64_t link_flags, Fill fill) {
    if (e & pte::present) return fill(table_of(e)) ? -12 : 0;
    auto* page = static_cast<uint64_t*>(params->alloc_page(params->alloc_context));
    if (!page) return -12;
    if (fill(page)) return -12;
    e = address_of(page) | params->table_flags | link_flags;
    return 0;
}

void map_or_halt(uint64_t start, uint64_t end) {
    if (kernel_ident_mapping_init(&boot_map_params, reinterpret_cast<uint64_t*>(boot_map_root),
                                  round_down_2m(start), round_up_2m(end)))
        fatal_halt(ident_map_failed_msg);
}

}  // namespace

void* pool_take_page(void* context) {
    auto* pool = static_cast<page_table_pool*>(context);
    // A page is handed out only when the whole of it lies inside the pool.
    if (pool->pool_used >= pool->pool_size || pool->pool_size - pool->pool_used < page_4k) return nullptr;
    const uint64_t page = pool->pool_base + pool->pool_used;
    pool->pool_used += page_4k;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(page));
}

void map_2m_entries(identity_map_params* params, uint64_t* table, uint64_t start, uint64_t end) {
    for (uint64_t a = round_down_2m(start); a < end;) {
        uint64_t& e = table[(a >> 21) & (entries_per_table - 1)];
        // Existing mappings are never overwritten: only holes are filled.
        if (!(e & (pte::present | pte::page_size | pte::global))) e = (a - params->map_offset) | params->leaf_flags;
        const uint64_t next = a + page_2m;
        if (next < a) break;
        a = next;
    }
}

int map_1g_level(identity_map_params* params, uint64_t* table, uint64_t start, uint64_t end) {
    for (uint64_t a = start; a < end;) {
        const uint64_t next = step_end(a, page_1g, end);
        uint64_t& e = table[(a >> 30) & (entries_per_table - 1)];
        if (e & pte::page_size) {
            // Already a 1 GiB leaf.
        } else if (params->use_1g_pages && !(e & pte::present) && !(a & (page_1g - 1)) &&
                   !(next & (page_1g - 1))) {
            e = (a - params->map_offset) | params->leaf_flags;
        } else {
            const auto fill = [&](uint64_t* t) {
                map_2m_entries(params, t, a, next);
                return 0;
            };
            if (descend_or_link(params, e, 0, fill)) return -12;
        }
        if (next >= end) break;
        a = next;
    }
    return 0;
}

int map_512g_level(identity_map_params* params, uint64_t* table, uint64_t start, uint64_t end) {
    const uint64_t index_mask = l5_fanout - 1;
    for (uint64_t a = start; a < end;) {
        const uint64_t next = step_end(a, uint64_t(1) << 39, end);
        uint64_t& e = table[(a >> 39) & index_mask];
        if (descend_or_link(params, e, pte::upper_table_mark,
                            [&](uint64_t* t) { return map_1g_level(params, t, a, next); }))
            return -12;
        if (next >= end) break;
        a = next;
    }
    return 0;
}

int kernel_ident_mapping_init(identity_map_params* params, uint64_t* root, uint64_t start, uint64_t end) {
    start += params->map_offset;
    end += params->map_offset;
    if (!params->table_flags) params->table_flags = mem_enc_mask | pte::table_default;
    if (start >= end) return 0;

    const uint64_t top_step = uint64_t(1) << top_level_shift;
    for (uint64_t a = start;;) {
        const uint64_t next = step_end(a, top_step, end);
        uint64_t& e = root[(a >> top_level_shift) & (entries_per_table - 1)];
        if (!l5_active) {
            // The root is the level-4 table: its entry is the one-entry
            // table of the next level.
            if (map_512g_level(params, &e, a, next)) return -12;
        } else if (descend_or_link(params, e, pte::upper_table_mark,
                                   [&](uint64_t* t) { return map_512g_level(params, t, a, next); })) {
            return -12;
        }
        if (next >= end) return 0;
        a = next;
    }
}

extern "C" void identity_map_setup(kernel_handoff_page* page) {
    boot_map_params.alloc_page = pool_take_page;
    boot_map_params.alloc_context = &boot_table_pool;
    boot_map_params.table_flags = mem_enc_mask | pte::table_default;
    boot_map_params.leaf_flags = mem_enc_mask | pte::leaf_default;
    phys_addr_mask &= ~mem_enc_mask;
    boot_table_pool.pool_used = 0;

    const uint64_t addr_mask = phys_addr_mask & ~(page_4k - 1);
    const uint64_t current_root = hw::read_cr3() & addr_mask;
    uint64_t level4 = current_root;
    if (l5_active) level4 = reinterpret_cast<uint64_t*>(current_root)[0] & addr_mask;

    // The page faults that arrive meanwhile are mapped only once the pool is
    // ready and boot_map_root names the tables in force.
    const uint64_t area = address_of(page_table_area);
    const bool keep = level4 == area;
    if (keep) {
        // The 32-bit entry's tables of this copy: extend them from the rest
        // of the area.
        boot_table_pool.pool_base = area + entry_tables_size;
        boot_table_pool.pool_size = page_table_area_size - entry_tables_size;
    } else {
        // The loader's or firmware's tables: start afresh in the whole area.
        boot_table_pool.pool_base = area;
        boot_table_pool.pool_size = page_table_area_size;
    }
    memset(reinterpret_cast<void*>(static_cast<uintptr_t>(boot_table_pool.pool_base)), 0,
           boot_table_pool.pool_size);
    boot_map_root = keep ? current_root : address_of(pool_take_page(&boot_table_pool));

    map_or_halt(address_of(_head), address_of(image_end));
    active_handoff_page = page;
    map_or_halt(address_of(page), address_of(page) + sizeof(kernel_handoff_page));
    const uint64_t cmdline = cmdline_address();
    map_or_halt(cmdline, cmdline + 2048);
    boot_data_walk(page, [](boot_data_record* rec) {
        map_or_halt(address_of(rec), address_of(rec) + sizeof(boot_data_record) + rec->body_len);
        return true;
    });

    map_cc_blob_and_cpuid_page(boot_map_root);
    hw::write_cr3(boot_map_root);
    snp_enforce_supported_features();
}

void ensure_identity_mapped(uint64_t start, uint64_t end) {
    start = round_down_2m(start);
    end = round_up_2m(end);
    if (start < end) map_or_halt(start, end);
}

int page_change_bits(uint64_t addr, uint64_t set, uint64_t clear) {
    // Touch the page first: if it has no mapping yet, the page-fault handler
    // maps its 2 MiB region.
    (void)*static_cast<volatile uint64_t*>(hw::phys_ptr(addr));

    uint64_t* e = &reinterpret_cast<uint64_t*>(boot_map_root)[(addr >> top_level_shift) & 511];
    if (l5_active) e = &table_of(*e)[(addr >> 39) & 511];
    e = &table_of(*e)[(addr >> 30) & 511];
    e = &table_of(*e)[(addr >> 21) & 511];

    if (*e & pte::page_size) {
        // Split the 2 MiB leaf into 512 4 KiB pages with the leaf flags.
        auto* table = static_cast<uint64_t*>(boot_map_params.alloc_page(boot_map_params.alloc_context));
        if (!table) return -12;
        const uint64_t base = round_down_2m(addr);
        const uint64_t flags = boot_map_params.leaf_flags & ~pte::page_size;
        for (uint64_t i = 0; i < entries_per_table; ++i) table[i] = (base + i * page_4k) | flags;
        *e = address_of(table) | boot_map_params.table_flags;
        hw::write_cr3(boot_map_root);
    }
    uint64_t* pte_4k = &table_of(*e)[(addr >> 12) & 511];

    const uint64_t page = addr & ~(page_4k - 1);
    if ((set | clear) & mem_enc_mask) {
        // The page's cache lines must not be written back under the other
        // encryption state.
        hw::mfence();
        for (uint64_t line = 0; line < page_4k; line += 64)
            hw::clflush(reinterpret_cast<const volatile void*>(static_cast<uintptr_t>(page + line)));
        if (clear) early_make_page_shared(page);
    }
    *pte_4k = (*pte_4k | set) & ~clear;
    if (set & mem_enc_mask) early_make_page_private(page);
    hw::write_cr3(boot_map_root);
    return 0;
}

int page_clear_enc(uint64_t addr) { return page_change_bits(addr, 0, mem_enc_mask); }
int page_set_enc(uint64_t addr) { return page_change_bits(addr, mem_enc_mask, 0); }
int page_clear_present(uint64_t addr) { return page_change_bits(addr, 0, pte::present); }
