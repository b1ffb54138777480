// Identity-mapped page tables of the extraction road.
//
// The tables map physical memory one to one with 2 MiB pages.  Table pages
// come from a fixed pool; a table entry holds the physical address of the
// table below it, and since memory is identity-mapped that address is used
// directly as a pointer.  (The host test build follows the same rule: its
// pool pages are host memory and the entries hold host addresses.)
#pragma once

#include <stddef.h>
#include <stdint.h>

struct kernel_handoff_page;

// Page-table entry bits used here.
namespace pte {
constexpr uint64_t present = 0x001;
constexpr uint64_t writable = 0x002;
constexpr uint64_t accessed = 0x020;
constexpr uint64_t dirty = 0x040;
constexpr uint64_t page_size = 0x080;  // leaf at level 2 or 3
constexpr uint64_t global = 0x100;
constexpr uint64_t upper_table_mark = uint64_t(1) << 58;  // on level-5/4 links
constexpr uint64_t table_default = 0x063;  // present, writable, accessed, dirty
constexpr uint64_t leaf_default = 0x1e3;   // the same, page size and global
}  // namespace pte

constexpr uint64_t page_4k = 0x1000;
constexpr uint64_t page_2m = 0x200000;
constexpr uint64_t page_1g = 0x40000000;

// The address of an object or a routine, as a number.
inline uint64_t address_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
inline uint64_t address_of(void (*f)()) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f)); }

// The description of one table tree.
struct identity_map_params {
    // Returns a zeroed 4 KiB page for a new table, or null.
    void* (*alloc_page)(void* context);
    // Releases a table page.
    void (*free_page)(void* page, void* context);
    void* alloc_context;
    uint64_t leaf_flags;   // ORed into every 2 MiB or 1 GiB leaf
    uint64_t map_offset;   // an address is mapped at physical + map_offset
    uint8_t use_1g_pages;  // non-zero allows 1 GiB leaves
    // ORed into every entry that points to a table; 0 stands for
    // mem_enc_mask | 0x63, which kernel_ident_mapping_init writes back.
    uint64_t table_flags;
};

// A fixed pool of table pages; pages are never returned.
struct page_table_pool {
    uint64_t pool_base;
    uint64_t pool_size;  // bytes
    uint64_t pool_used;  // bytes handed out
};

constexpr uint64_t page_table_area_size = 0x20000;     // 32 pages
constexpr uint64_t entry_tables_size = 0x6000;         // the 32-bit entry's six tables

// Provided by the image link: the protected-mode start, the end of the
// image in memory, and the page-table area (page_table_area_size bytes,
// 4 KiB aligned, inside [_head, image_end)).  The host build's simulated
// machine provides them too.
extern "C" uint8_t _head[];
extern "C" uint8_t image_end[];
extern "C" uint8_t page_table_area[];

// The extraction road's tree.
extern identity_map_params boot_map_params;
extern page_table_pool boot_table_pool;
extern uint64_t boot_map_root;  // physical address of the top-level table

// The alloc_page of boot_map_params; context is a page_table_pool.
void* pool_take_page(void* context);

// Maps [start, end) at [start + map_offset, end + map_offset) into the tree
// under root, filling only holes.  0, or -12 when a table page cannot be
// had (a page is linked into its parent only after it has been filled).
int kernel_ident_mapping_init(identity_map_params* params, uint64_t* root, uint64_t start,
                              uint64_t end);

// The levels of the walk.  Under 4-level paging map_512g_level gets the
// root entry itself as a one-entry table.
int map_512g_level(identity_map_params* params, uint64_t* table, uint64_t start, uint64_t end);
int map_1g_level(identity_map_params* params, uint64_t* table, uint64_t start, uint64_t end);
void map_2m_entries(identity_map_params* params, uint64_t* table, uint64_t start, uint64_t end);

// Builds the extraction tables: keeps the 32-bit entry's tables or replaces
// the loader's, maps the image, the hand-off page, the command line and
// every extra record, and loads CR3.  Called from the entry code.
extern "C" void identity_map_setup(kernel_handoff_page* page);

// Maps [start, end), widened to 2 MiB boundaries, into boot_map_root; halts
// on failure.  Does not reload CR3.
void ensure_identity_mapped(uint64_t start, uint64_t end);

// Changes the attributes of the single 4 KiB page at addr, splitting its
// 2 MiB leaf first.  0, or -12 when the split finds no table page.
int page_change_bits(uint64_t addr, uint64_t set, uint64_t clear);
int page_clear_enc(uint64_t addr);
int page_set_enc(uint64_t addr);
int page_clear_present(uint64_t addr);

// The fatal message of a failed mapping.
inline constexpr const char ident_map_failed_msg[] = "Error: kernel_ident_mapping_init() failed\n";
