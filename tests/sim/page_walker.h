// A page-table walker for tests: translates addresses through a 4- or
// 5-level tree whose entries hold host addresses (as the image's identity
// map makes physical addresses pointers), and lists the tables of a tree.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct translation {
    bool mapped = false;
    uint64_t phys = 0;      // physical address the virtual address maps to
    uint64_t entry = 0;     // the leaf entry
    uint64_t page_size = 0; // 4 KiB, 2 MiB or 1 GiB
};

struct page_walker {
    uint64_t root;                          // top-level table
    bool five_level = false;
    uint64_t addr_mask = 0x000ffffffffff000; // address bits of an entry

    // The translation of addr, as the processor would walk it.
    translation translate(uint64_t addr) const;

    // Every table page reachable from the root (root first), with the
    // level of each (5..1).
    struct table_ref {
        uint64_t addr;
        int level;
    };
    std::vector<table_ref> tables() const;

    // The entry at the given level (5..1) on the walk of addr, or null when
    // the walk stops earlier (absent entry or a leaf above that level).
    const uint64_t* entry_at(uint64_t addr, int level) const;
};

}  // namespace sim
