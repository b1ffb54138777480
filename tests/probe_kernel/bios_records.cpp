// The probe's report on what a BIOS road (the real-mode setup) records for
// the kernel beside the memory map: the text screen and, after a VESA
// graphics mode, its frame buffer; the memory sizes of the older BIOS
// queries; the keyboard's shift flags and the IST answer; the BIOS disk
// records and disk signatures.
#include <stddef.h>
#include <stdint.h>

#include "probe.h"

#pragma GCC visibility push(hidden)

namespace {

// Page offsets.
constexpr uint64_t vs_cursor_col = 0x00;
// All offsets here, vs_ and hp_ alike, count from the start of the same page.
constexpr uint64_t vs_bios88_kib = 0x02;
constexpr uint64_t vs_text_mode = 0x06;
constexpr uint64_t vs_cols = 0x07;
constexpr uint64_t vs_rows = 0x0e;
constexpr uint64_t vs_char_height = 0x10;
constexpr uint64_t hp_ist = 0x060;
constexpr uint64_t hp_ext_mem_kib = 0x1e0;
constexpr uint64_t hp_edd_count = 0x1e9;
constexpr uint64_t hp_sig_count = 0x1ea;
constexpr uint64_t hp_kbd_flags = 0x1eb;
constexpr uint64_t hp_video_mode = 0x1fa;
constexpr uint64_t hp_sig_table = 0x290;
constexpr uint64_t hp_edd_records = 0xd00;

// Reads a T at an absolute address. The volatile access keeps the compiler from dropping or
// merging reads.
template <typename T>
T rd(uint64_t addr) {
    return *(volatile const T*)addr;
}

// Prints one line, key=v0,v1,..., with the values in hex; with n at 0 nothing follows the equals
// sign.
void put_list(const char* key, const uint64_t* v, int n) {
    probe_puts(key);
    probe_puts("=");
    for (int i = 0; i < n; i++) {
        if (i) probe_puts(",");
        probe_put_hex(v[i]);
    }
    probe_puts("\n");
}

}  // namespace

void report_bios_records(uint64_t page) {
    probe_key_hex("bios_video_mode", rd<uint16_t>(page + hp_video_mode));
    // In order: mode, columns, rows, character height, and the byte after vs_cursor_col.
    const uint64_t text[5] = {rd<uint8_t>(page + vs_text_mode), rd<uint8_t>(page + vs_cols),
                              rd<uint8_t>(page + vs_rows), rd<uint16_t>(page + vs_char_height),
                              rd<uint8_t>(page + vs_cursor_col + 1)};
    put_list("bios_text", text, 5);
    // The frame buffer fields are reported only for display kind 0x23; otherwise the bios_vesa
    // line is absent.
    if (rd<uint8_t>(page + vs_display_kind) == 0x23) {
        const uint64_t fb[6] = {rd<uint16_t>(page + vs_width),      rd<uint16_t>(page + vs_height),
                                rd<uint16_t>(page + vs_bpp),        rd<uint16_t>(page + vs_line_bytes),
                                rd<uint32_t>(page + vs_base_lo),    rd<uint32_t>(page + vs_mem_size)};
        put_list("bios_vesa", fb, 6);
    }
    probe_key_hex("bios_ext_mem_kib", rd<uint32_t>(page + hp_ext_mem_kib));
    probe_key_hex("bios_88_mem_kib", rd<uint16_t>(page + vs_bios88_kib));
    probe_key_hex("bios_kbd_flags", rd<uint8_t>(page + hp_kbd_flags));
    const uint64_t ist[4] = {rd<uint32_t>(page + hp_ist), rd<uint32_t>(page + hp_ist + 4),
                             rd<uint32_t>(page + hp_ist + 8), rd<uint32_t>(page + hp_ist + 12)};
    put_list("bios_ist", ist, 4);
    unsigned n = rd<uint8_t>(page + hp_edd_count);
    // Caps the walk whatever the count byte says: six records of 82 bytes from 0xd00 end at 0xeec,
    // still inside a 4096-byte page.
    if (n > 6) n = 6;
    for (unsigned i = 0; i < n; i++) {
        // Records are packed 82 bytes apart, so record 2 starts at page offset 0xda4.
        const uint64_t r = page + hp_edd_records + 82 * (uint64_t)i;
        const uint64_t rec[7] = {rd<uint8_t>(r),     rd<uint8_t>(r + 1), rd<uint16_t>(r + 2), rd<uint16_t>(r + 4),
                                 rd<uint8_t>(r + 6), rd<uint8_t>(r + 7), rd<uint16_t>(r + 8 + 24)};
        put_list("edd_record", rec, 7);
    }
    // Reported as stored and not used as the loop's bound: all 16 slots are examined, and the
    // empty ones skipped, so the output can show a count that disagrees with the table.
    probe_key_hex("disk_sig_count", rd<uint8_t>(page + hp_sig_count));
    for (unsigned i = 0; i < 16; i++) {
        const uint32_t sig = rd<uint32_t>(page + hp_sig_table + 4 * (uint64_t)i);
        if (!sig) continue;
        // The slot number gives the BIOS drive number: slot 0 is drive 0x80, slot 1 is 0x81.
        const uint64_t v[2] = {0x80 + i, sig};
        put_list("disk_sig", v, 2);
    }
}
