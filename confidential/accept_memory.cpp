// Unaccepted memory: the table checks, the bit runs, acceptance through
// the bitmap after firmware, and the acceptance dispatcher of both roads.
#include <stdarg.h>

#include "base/early_console.h"
#include "base/firmware_tables.h"
#include "base/format.h"
#include "confidential/page_state.h"
#include "confidential/sev_startup.h"
#include "confidential/tdx.h"
#include "confidential/unaccepted_memory.h"
#include "handoff.h"
#include "hw.h"
#include "libc.h"

// Gets memory that the firmware left unaccepted ready for use. locate_unaccepted_memory_table
// finds the firmware's table, checks it and publishes it in unaccepted_memory_table_in_use, which
// has to happen before accept_from_bitmap can do anything. That function looks for runs of set
// bits, each bit a unit still to be accepted, passes each run to accept_range_for_platform and
// clears its bits. The dispatcher chooses between TDX and SNP, remembers the TDX answer in two
// globals, and stops the guest when it recognises neither.
unaccepted_memory_table* unaccepted_memory_table_in_use;
uint8_t accept_platform_probed;
uint8_t accept_platform_is_tdx;

namespace {

char fatal_printf_buffer[1024];

// The coverage in bytes, or 0 when it does not fit 64 bits.
uint64_t coverage_bytes(const unaccepted_memory_table* t) {
    // Dividing first keeps the test itself from overflowing. With 2 MiB units, units_max is 2^43 -
    // 1, so a bitmap of up to 2^40 - 1 bytes passes. unit_bytes must not be zero.
    const uint64_t units_max = ~uint64_t(0) / t->unit_bytes;
    if (t->bitmap_bytes > units_max / 8) return 0;
    return t->bitmap_bytes * 8 * t->unit_bytes;
}

}  // namespace

unaccepted_table_check check_unaccepted_table(const unaccepted_memory_table* t) {
    if (t->format_version != 1) return unaccepted_table_check::unknown_version;
    const uint32_t unit = t->unit_bytes;
    // A power of two shares no bit with itself minus one: 0x200000 passes, while 0x3000 & 0x2fff
    // leaves 0x2000 and is refused. The test must precede coverage_bytes, which divides by the
    // unit.
    if (unit < 0x1000 || (unit & (unit - 1)) != 0) return unaccepted_table_check::bad_geometry;
    // Units are counted from the base: a base between unit boundaries
    // would make every mark and acceptance land off by the difference.
    if (t->first_addr & (unit - 1)) return unaccepted_table_check::bad_geometry;
    const uint64_t coverage = coverage_bytes(t);
    // An empty bitmap also covers 0 bytes and is allowed; only a non-empty one with coverage 0 has
    // overflowed.
    if (t->bitmap_bytes != 0 && coverage == 0) return unaccepted_table_check::bad_geometry;
    // Keeps base plus coverage within 64 bits, so the addresses accept_from_bitmap computes from
    // bit numbers cannot wrap.
    if (coverage > ~uint64_t(0) - t->first_addr) return unaccepted_table_check::bad_geometry;
    return unaccepted_table_check::usable;
}

// --- bit runs ------------------------------------------------------------------

namespace {

// Handles a partial byte, then whole bytes at once, then the rest. For first 5 and count 14: mask
// 0xe0 in byte 0, memset of byte 1, mask 0x07 in byte 2.
void change_run(uint8_t* bitmap, uint64_t first, uint64_t count, bool set) {
    while (count > 0) {
        uint8_t& byte = bitmap[first / 8];
        const unsigned bit = first % 8;
        if (bit == 0 && count >= 8) {
            const uint64_t whole = count / 8;
            memset(&byte, set ? 0xff : 0, whole);
            first += whole * 8;
            count -= whole * 8;
            continue;
        }
        const unsigned n = count < 8 - bit ? static_cast<unsigned>(count) : 8 - bit;
        const uint8_t mask = static_cast<uint8_t>(((1u << n) - 1) << bit);
        byte = set ? (byte | mask) : (byte & ~mask);
        first += n;
        count -= n;
    }
}

// Returns size_bits when nothing matches. The flip turns a search for a clear bit into one for a
// set bit, so one loop serves both.
uint64_t next_matching(const uint8_t* bitmap, uint64_t size_bits, uint64_t start, bool want_set) {
    // Also keeps size_bits - 1 below from wrapping when the bitmap is empty.
    if (start >= size_bits) return size_bits;
    const uint8_t flip = want_set ? 0 : 0xff;
    uint64_t i = start / 8;
    uint8_t b = static_cast<uint8_t>((bitmap[i] ^ flip) & (0xff << (start % 8)));
    const uint64_t last = (size_bits - 1) / 8;
    while (b == 0) {
        if (++i > last) return size_bits;
        b = static_cast<uint8_t>(bitmap[i] ^ flip);
    }
    // The last byte may hold bits past the end: with size_bits 10, a hit at bit 11 is reported as
    // 10, not found.
    const uint64_t found = i * 8 + static_cast<uint64_t>(__builtin_ctz(b));
    return found < size_bits ? found : size_bits;
}

}  // namespace

void bits_set_run(uint8_t* bitmap, uint64_t first, uint64_t count) { change_run(bitmap, first, count, true); }
void bits_clear_run(uint8_t* bitmap, uint64_t first, uint64_t count) { change_run(bitmap, first, count, false); }

uint64_t bits_next_set(const uint8_t* bitmap, uint64_t size_bits, uint64_t start) {
    return next_matching(bitmap, size_bits, start, true);
}
uint64_t bits_next_clear(const uint8_t* bitmap, uint64_t size_bits, uint64_t start) {
    return next_matching(bitmap, size_bits, start, false);
}

// --- after firmware -------------------------------------------------------------

bool locate_unaccepted_memory_table() {
    const kernel_handoff_page* page = active_handoff_page;
    if (bp_efi_kind(page) == efi_kind_none) return false;
    uint64_t tables = 0;
    uint32_t count = 0;
    if (bp_config_tables(page, &tables, &count) != 0) {
        print_warning("EFI config table not found.");
        return false;
    }
    const uint64_t addr = bp_table_by_guid(page, tables, count, unaccepted_memory_table_guid);
    if (!addr) return false;
    auto* t = static_cast<unaccepted_memory_table*>(hw::phys_ptr(addr));
    if (!t) return false;
    switch (check_unaccepted_table(t)) {
        case unaccepted_table_check::usable: break;
        case unaccepted_table_check::unknown_version: fatal_halt("Unknown version of unaccepted memory table\n");
        case unaccepted_table_check::bad_geometry: fatal_halt("Invalid unaccepted memory table\n");
    }
    // Published only after the checks, because accept_from_bitmap divides by the unit and
    // multiplies without testing again.
    unaccepted_memory_table_in_use = t;
    return true;
}

void accept_from_bitmap(uint64_t start, uint64_t size) {
    unaccepted_memory_table* t = unaccepted_memory_table_in_use;
    if (!t) return;
    const uint64_t unit = t->unit_bytes;
    const uint64_t base = t->first_addr;
    // A range that would run past the top of the address space is cut off there instead of
    // wrapping.
    const uint64_t end = size > ~uint64_t(0) - start ? ~uint64_t(0) : start + size;
    if (end <= base) return;

    const uint64_t coverage = t->bitmap_bytes * 8 * unit;
    const uint64_t reach = end - base < coverage ? end - base : coverage;
    // Rounds up, while first below rounds down, so a unit touched only in part is accepted whole.
    // With 2 MiB units, a reach of 0x300000 gives limit 2.
    const uint64_t limit = reach / unit + ((reach % unit) != 0);
    uint64_t first = ((start > base ? start : base) - base) / unit;
    for (;;) {
        const uint64_t s = bits_next_set(t->bitmap, limit, first);
        if (s >= limit) return;
        const uint64_t e = bits_next_clear(t->bitmap, limit, s + 1);
        accept_range_for_platform(base + s * unit, base + e * unit);
        // Cleared only after the run is accepted, since a clear bit tells later calls to skip the
        // unit.
        bits_clear_run(t->bitmap, s, e - s);
        // Bit e is either clear or the limit, so the next search can start after it.
        first = e + 1;
    }
}

// --- both roads ------------------------------------------------------------------

void accept_range_for_platform(uint64_t start, uint64_t end) {
    if (!accept_platform_probed) {
        accept_platform_is_tdx = tdx_guest_cpuid() ? 1 : 0;
        accept_platform_probed = 1;
    }
    if (accept_platform_is_tdx) {
        if (!tdx_accept_span(start, end)) fatal_printf("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_guest_probe_cached()) {
        snp_accept_range_by_psc(start, end);
        return;
    }
    fatal_halt("Cannot accept memory: unknown platform\n");
}

void fatal_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(fatal_printf_buffer, sizeof fatal_printf_buffer, format, args);
    va_end(args);
    // n is the length the full text would have, so a truncated message, which has lost its own
    // ending, is left alone.
    if (n > 0 && n < static_cast<int>(sizeof fatal_printf_buffer) && fatal_printf_buffer[n - 1] == '\n')
        fatal_printf_buffer[n - 1] = '\0';
    fatal_halt(fatal_printf_buffer);
}
