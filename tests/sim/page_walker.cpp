/*
 * Follows page-table entries as host pointers, without changing them. The methods start at root
 * with level 5 or 4 and count down; bit 0 marks a present entry, and bit 7 a leaf at levels 3 and
 * 2.
 */
#include "page_walker.h"

namespace sim {

namespace {
inline const uint64_t* table_at(uint64_t addr) { return reinterpret_cast<const uint64_t*>(addr); }
// Nine bits per level above the 12-bit page offset: level 1 uses bits 12 to 20, level 4 bits 39 to
// 47.
inline unsigned index_at(uint64_t addr, int level) { return (addr >> (12 + 9 * (level - 1))) & 511; }
}  // namespace

const uint64_t* page_walker::entry_at(uint64_t addr, int level) const {
    int l = five_level ? 5 : 4;
    const uint64_t* table = table_at(root);
    for (;; --l) {
        const uint64_t* e = &table[index_at(addr, l)];
        // Returned before the present check, so an absent entry at the wanted level is still
        // found.
        if (l == level) return e;
        if (!(*e & 1)) return nullptr;
        if (l <= 3 && (*e & 0x80)) return nullptr;  // a leaf
        if (l == 1) return nullptr;
        table = table_at(*e & addr_mask);
    }
}

translation page_walker::translate(uint64_t addr) const {
    translation t;
    int l = five_level ? 5 : 4;
    const uint64_t* table = table_at(root);
    for (;; --l) {
        const uint64_t e = table[index_at(addr, l)];
        if (!(e & 1)) return t;
        const bool leaf = l == 1 || (l <= 3 && (e & 0x80));
        if (leaf) {
            const uint64_t size = uint64_t(1) << (12 + 9 * (l - 1));
            t.mapped = true;
            t.entry = e;
            t.page_size = size;
            // For a 2 MiB leaf, the entry supplies bits 21 and up and addr the low 21.
            t.phys = (e & addr_mask & ~(size - 1)) | (addr & (size - 1));
            return t;
        }
        table = table_at(e & addr_mask);
    }
}

std::vector<page_walker::table_ref> page_walker::tables() const {
    std::vector<table_ref> out;
    struct item {
        uint64_t addr;
        int level;
    };
    std::vector<item> todo{{root, five_level ? 5 : 4}};
    while (!todo.empty()) {
        item it = todo.back();
        todo.pop_back();
        out.push_back({it.addr, it.level});
        if (it.level == 1) continue;
        const uint64_t* table = table_at(it.addr);
        // Pushed from the top down, so the stack yields lower indexes first. A table referenced
        // twice is listed twice.
        for (int i = 511; i >= 0; --i) {
            const uint64_t e = table[i];
            if (!(e & 1)) continue;
            if (it.level <= 3 && (e & 0x80)) continue;
            todo.push_back({e & addr_mask, it.level - 1});
        }
    }
    return out;
}

}  // namespace sim
