// A memory_map_table built by hand for tests: descriptors of a given
// stride (larger than the structure, as firmware may use), appended in
// order.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "efi_stub/exit_boot.h"

// Keeps header and descriptors in one block, as the code under test expects. The room is fixed at
// construction, so a test must not add more descriptors than it asked for.
class test_map {
public:
    // The storage starts zeroed, so used_bytes is 0 and the first add lands at index 0.
    explicit test_map(uint64_t stride = 48, uint64_t room = 512) : stride_(stride), bytes_(0x28 + stride * room) {
        table()->desc_stride = stride;
        table()->desc_revision = 1;
        table()->capacity_bytes = stride * room;
    }
    test_map& add(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = EFI_MEMORY_WB) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = type;
        d.PhysicalStart = start;
        d.NumberOfPages = pages;
        d.Attribute = attribute;
        const uint64_t i = table()->used_bytes / stride_;
        // Fills the whole stride first, so bytes past the structure hold junk that a reader
        // stepping by the structure's size would hit.
        std::memset(table()->descriptors() + i * stride_, 0xa5, stride_);
        std::memcpy(table()->descriptors() + i * stride_, &d, sizeof(d));
        table()->used_bytes += stride_;
        return *this;
    }
    memory_map_table* table() { return reinterpret_cast<memory_map_table*>(bytes_.data()); }
    uint64_t count() { return table()->used_bytes / stride_; }

private:
    uint64_t stride_;
    struct aligned_bytes {
        // Rounds up to whole 8-byte words, which also align the table.
        explicit aligned_bytes(uint64_t n) : words((n + 7) / 8) {}
        uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
        std::vector<uint64_t> words;
    } bytes_;
};
