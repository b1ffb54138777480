// Recording one type-15 range of the final memory map in the
// unaccepted-memory table (EFI stub, after boot services).
#include "confidential/unaccepted_memory.h"

void mark_unaccepted(uint64_t start, uint64_t end) {
    if (start >= end) return;
    unaccepted_memory_table* t = unaccepted_memory_table_in_use;
    // No table to record in: nothing may stay unaccepted.
    if (!t) {
        accept_range_for_platform(start, end);
        return;
    }
    const uint64_t unit = t->unit_bytes;
    const uint64_t base = t->first_addr;

    // Under two units there may be no whole unit left after the edges.
    if (end - start < 2 * unit) {
        accept_range_for_platform(start, end);
        return;
    }
    if (start & (unit - 1)) {
        const uint64_t up = (start | (unit - 1)) + 1;
        accept_range_for_platform(start, up);
        start = up;
    }
    if (end & (unit - 1)) {
        const uint64_t down = end & ~(unit - 1);
        accept_range_for_platform(down, end);
        end = down;
    }
    if (start < base) {
        accept_range_for_platform(start, base < end ? base : end);
        start = base;
    }
    // Nothing left at or above the base (a range ending at the base
    // included).
    if (start >= end) return;

    const uint64_t cover_end = base + t->bitmap_bytes * 8 * unit;
    if (end > cover_end) {
        if (start >= cover_end) {
            accept_range_for_platform(start, end);
            return;
        }
        accept_range_for_platform(cover_end, end);
        end = cover_end;
    }
    bits_set_run(t->bitmap, (start - base) / unit, (end - start) / unit);
}
