// The probe's report on what the EFI stub records for the kernel: the
// Secure Boot byte, the random-seed configuration table and the screen
// (video_state); with an EFI frame buffer it also paints a test pattern
// into it, so that a screen dump can show the description is true.
#include <stddef.h>
#include <stdint.h>

#include "probe.h"

#pragma GCC visibility push(hidden)

namespace {

constexpr uint64_t hp_secboot_state = 0x1ec;

// video_state fields beyond those in probe.h (page offset 0).
constexpr uint64_t vs_channels = 0x26;  // red size, pos, green, blue, pad
constexpr uint64_t vs_base_hi = 0x3a;

constexpr uint8_t efi_frame_buffer = 0x70;

// The seed table's GUID 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b, as stored.
constexpr uint8_t seed_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                   0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};

template <typename T>
T rd(uint64_t addr) {
    return *(volatile const T*)addr;
}

void put_pair(const char* key, uint8_t size, uint8_t pos) {
    probe_puts(key);
    probe_puts("=");
    probe_put_hex(size);
    probe_puts(",");
    probe_put_hex(pos);
    probe_puts("\n");
}

void report_seed(uint64_t page, bool efi32) {
    const uint64_t t = probe_efi_config_table(page, efi32, seed_guid);
    if (!t) {
        probe_puts("seed_table_size=none\n");
        return;
    }
    probe_map(t, 4);
    uint32_t n = rd<uint32_t>(t);
    probe_key_hex("seed_table_size", n);
    if (n > 4096) n = 4096;
    probe_map(t + 4, n);
    bool nonzero = false;
    for (uint32_t i = 0; i < n; i++) nonzero = nonzero || rd<uint8_t>(t + 4 + i);
    probe_puts(nonzero ? "seed_table_nonzero=yes\n" : "seed_table_nonzero=no\n");
    probe_key_hex("seed_table_crc32", probe_crc32(t + 4, n));
}

// The pixel value of full intensity in the given channels (bits of
// red, green, blue from the block's size/position pairs).
uint32_t colour(uint64_t page, bool r, bool g, bool b) {
    uint32_t v = 0;
    const bool on[3] = {r, g, b};
    for (int c = 0; c < 3; c++) {
        const uint8_t size = rd<uint8_t>(page + vs_channels + 2 * c);
        const uint8_t pos = rd<uint8_t>(page + vs_channels + 2 * c + 1);
        if (on[c] && size && size <= 32 && pos < 32) v |= (uint32_t)(((1ull << size) - 1) << pos);
    }
    return v;
}

void fill(uint64_t base, uint32_t line, uint32_t bytes_pp, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
          uint32_t value) {
    for (uint32_t y = y0; y < y0 + h; y++)
        for (uint32_t x = x0; x < x0 + w; x++) {
            const uint64_t p = base + (uint64_t)y * line + (uint64_t)x * bytes_pp;
            for (uint32_t k = 0; k < bytes_pp; k++) *(volatile uint8_t*)(p + k) = (uint8_t)(value >> (8 * k));
        }
}

// Four 64x64 squares along the top left (red, green, blue, white) and a
// magenta one in the bottom right corner.
void paint(uint64_t page, uint64_t base, uint32_t width, uint32_t height, uint32_t line, uint32_t bpp) {
    const uint32_t bytes_pp = (bpp + 7) / 8;
    if (bytes_pp == 0 || bytes_pp > 4 || width < 256 || height < 64) return;
    probe_map(base, (uint64_t)line * height);
    fill(base, line, bytes_pp, 0, 0, 64, 64, colour(page, true, false, false));
    fill(base, line, bytes_pp, 64, 0, 64, 64, colour(page, false, true, false));
    fill(base, line, bytes_pp, 128, 0, 64, 64, colour(page, false, false, true));
    fill(base, line, bytes_pp, 192, 0, 64, 64, colour(page, true, true, true));
    fill(base, line, bytes_pp, width - 64, height - 64, 64, 64, colour(page, true, false, true));
    probe_puts("video_painted=yes\n");
}

void report_video(uint64_t page) {
    const uint8_t kind = rd<uint8_t>(page + vs_display_kind);
    probe_key_hex("video_kind", kind);
    if (kind != efi_frame_buffer) return;
    const uint32_t width = rd<uint16_t>(page + vs_width);
    const uint32_t height = rd<uint16_t>(page + vs_height);
    const uint32_t bpp = rd<uint16_t>(page + vs_bpp);
    const uint32_t line = rd<uint16_t>(page + vs_line_bytes);
    const uint64_t base = rd<uint32_t>(page + vs_base_lo) | (uint64_t)rd<uint32_t>(page + vs_base_hi) << 32;
    probe_key_hex("video_width", width);
    probe_key_hex("video_height", height);
    probe_key_hex("video_depth", bpp);
    probe_key_hex("video_line_bytes", line);
    probe_key_hex("video_base", base);
    probe_key_hex("video_size", rd<uint32_t>(page + vs_mem_size));
    // Plain characters: the probe keeps no addresses in its data.
    static const char names[4][12] = {"video_red", "video_green", "video_blue", "video_pad"};
    for (int c = 0; c < 4; c++)
        put_pair(names[c], rd<uint8_t>(page + vs_channels + 2 * c), rd<uint8_t>(page + vs_channels + 2 * c + 1));
    if (base) paint(page, base, width, height, line, bpp);
}

}  // namespace

void report_efi_records(uint64_t page, bool efi, bool efi32) {
    probe_key_hex("secboot_state", rd<uint8_t>(page + hp_secboot_state));
    if (efi) report_seed(page, efi32);
    report_video(page);
}

#pragma GCC visibility pop
