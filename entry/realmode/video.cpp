// Video mode selection: the VGA, VESA and BIOS cards, the keyboard menu,
// and the text screen saved before and put back after a mode change.
#include "rm.h"

namespace {

using set_fn = int32_t (*)(const video_mode_record*);
using probe_fn = int32_t (*)();

// One row per kind of mode setter. probe fills the card's entry in card_records and returns how
// many records it holds; set switches to a record and returns 0 on success. unsafe picks the
// probing pass: 0 runs at startup, 1 only when the user types "scan".
struct video_card {
    const char* name;
    set_fn set;
    probe_fn probe;
    int32_t unsafe;
    // Mode numbers the card accepts even without a record: 0x200 to 0x3FF for VESA, 0x100 to 0x17F
    // for BIOS. A size of 0 turns this off.
    uint16_t ext_first, ext_size;
};

constexpr int card_count = 3;
// The row index is also the index into card_name, card_records and card_count, and the probes use
// their own index as a literal. The order decides the menu numbering as well, so rows cannot be
// moved alone.
const video_card video_card_table[card_count] = {
    {"VGA", vga_mode_apply, vga_adapter_detect, 0, 0, 0},
    {"VESA", vbe_mode_apply, vbe_mode_scan, 0, 0x200, 0x200},
    {"BIOS", bios_mode_apply, bios_mode_scan, 1, 0x100, 0x80},
};

const video_mode_record cga_modes[] = {{0x0F00, 80, 25, 0}};
const video_mode_record ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
const video_mode_record vga_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0},
                                       {0x0F03, 80, 28, 0}, {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0},
                                       {0x0F07, 80, 60, 0}};
struct adapter_class {
    const char* name;
    const video_mode_record* records;
    int32_t count;
};
// Indexed by the class that vga_adapter_detect finds. Each count must equal the length of its
// record array.
const adapter_class adapter_class_table[3] = {
    {"CGA/MDA/HGC", cga_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};

constexpr uint16_t text_cell_blank = 0x0720;
// The digits are s=28, c=12, a=10 and n=23, so the value is 28*4096 + 12*256 + 10*16 + 23 =
// 117943.
constexpr uint32_t scan_entry = 0x1CCB7;  // "scan" read as the menu reads digits

video_state& vs() { return RM.page.video; }
video_globals_t& vg() { return RM.video; }

bios_reg_block int10(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0) {
    bios_reg_block r, out;
    bios_reg_block_init(&r);
    r.eax = eax;
    r.ebx = ebx;
    r.ecx = ecx;
    r.edx = edx;
    bios_call(0x10, &r, &out);
    return out;
}

// AL = 0x4F says the VBE function exists and AH = 0 that it succeeded; both must hold.
bool vbe_ok(const bios_reg_block& r) { return (r.eax & 0xFFFF) == 0x004F; }

// Copies the field out bytewise, so it may lie at any alignment in the BIOS block.
template <typename T>
T info_at(const uint8_t* block, uint32_t off) {
    T v;
    memcpy(&v, block + off, sizeof v);
    return v;
}

// A record with a zero dimension is neither listed nor numbered; the menu and video_select_mode
// must agree on this.
bool visible(const video_mode_record& r) { return r.x && r.y; }

// Takes an 8-byte record from the heap (the caller checked the space).
video_mode_record* heap_record() {
    // Rounds up to an even offset: 0x5001 becomes 0x5002 and 0x5002 stays. The scans round the
    // same way before they note their first record, so the records form one array from there.
    heap_next = (heap_next + 1) & ~1u;
    auto* r = static_cast<video_mode_record*>(near_ptr(heap_next));
    heap_next += sizeof *r;
    return r;
}

// Segment 0x40 is the BIOS data area, where the BIOS keeps the current text geometry.
uint8_t bda8(uint32_t off) { return far_rd8(0x40, off); }
uint16_t bda16(uint32_t off) { return far_rd16(0x40, off); }

void vga_font_8x8() {
    int10(0x1112, 0);
    int10(0x1200, 0x20);
    int10(0x1201, 0x34);
    int10(0x0100, 0, 0x0607);
}

void vga_font_8x14() {
    int10(0x1111, 0);
    int10(0x1201, 0x34);
    int10(0x0100, 0, 0x0B0C);
}

void vga_timing_480() {
    const uint16_t p = vga_pick_crtc_port();
    // Register 0x11 goes first because its bit 7 write-protects CRTC registers 0 to 7. The value
    // 0x0C clears that bit, and without this the write to 0x07 would not take full effect.
    vga_write_indexed(0x0C, p, 0x11);
    vga_write_indexed(0x0B, p, 0x06);
    vga_write_indexed(0x3E, p, 0x07);
    vga_write_indexed(0xEA, p, 0x10);
    vga_write_indexed(0xDF, p, 0x12);
    vga_write_indexed(0xE7, p, 0x15);
    vga_write_indexed(0x04, p, 0x16);
    const uint8_t misc = RM.port_ops.in8(0x3CC);
    // The register is read at 0x3CC but written at 0x3C2. Bits 0, 2 and 3 are kept, so the CRTC
    // port choice survives: 0x67 becomes 0x05 | 0xE2 = 0xE7.
    RM.port_ops.out8(static_cast<uint8_t>((misc & 0x0D) | 0xE2), 0x3C2);
}

void vga_display_end(uint32_t lines) {
    const uint16_t p = vga_pick_crtc_port();
    // Register 0x07 holds the high bits of the display end, and 0x3E sets bit 8 and clears bit 9.
    // The function therefore suits 257 to 512 lines: 480 gives 479 = 0x1DF, of which 0xDF goes to
    // 0x12.
    vga_write_indexed(0x3E, p, 0x07);
    vga_write_indexed(static_cast<uint8_t>(lines - 1), p, 0x12);
}

void vertical_recalc() {
    const uint32_t font = bda8(0x85);
    const uint32_t rows = vg().force_rows ? vg().force_rows : bda8(0x84) + 1u;
    // The last scan line shown: 25 rows of a 16-line font give 399 = 0x18F.
    const uint32_t end = rows * font - 1;
    const uint16_t p = vga_pick_crtc_port();
    // Clears the write protection of registers 0 to 7 so that 0x07 can be changed below.
    vga_write_indexed(vga_read_indexed(p, 0x11) & 0x7F, p, 0x11);
    vga_write_indexed(static_cast<uint8_t>(end), p, 0x12);
    const uint8_t ov = vga_read_indexed(p, 0x07);
    // Bit 8 of the end moves to bit 1 and bit 9 to bit 6, with the other bits kept. For 0x18F this
    // sets bit 1 and clears bit 6.
    vga_write_indexed(static_cast<uint8_t>((ov & 0xBD) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), p, 0x07);
}

void save_screen() {
    screen_snapshot_t& s = RM.screen_snapshot;
    s.cols = vs().screen_cols;
    s.rows = vs().screen_rows;
    s.cursor_col = vs().cursor_col;
    s.cursor_row = vs().cursor_row;
    // Zero means no snapshot; restore_screen then does nothing, so a small heap costs only the old
    // screen contents.
    s.saved = 0;
    const uint32_t bytes = s.cols * s.rows * 2;
    // The extra 512 bytes leave room for mode records, 64 at 8 bytes each. An 80x25 screen takes
    // 4000 bytes and so needs 4512 free.
    if (heap_free() < static_cast<int32_t>(bytes + 512)) return;
    heap_next = (heap_next + 1) & ~1u;
    s.saved = heap_next;
    heap_next += bytes;
    auto* dst = static_cast<uint8_t*>(near_ptr(s.saved));
    for (uint32_t i = 0; i < bytes; ++i) dst[i] = far_rd8(vg().text_segment, i);
}

void restore_screen() {
    const screen_snapshot_t& s = RM.screen_snapshot;
    // Nothing is put back unless a mode set asked for it, the screen is in text mode and a
    // snapshot exists.
    if (!vg().restore_pending || vg().graphic_mode || !s.saved) return;
    const uint32_t c = vs().screen_cols, r = vs().screen_rows;
    const uint16_t seg = vg().text_segment;
    const auto* src = static_cast<const uint8_t*>(near_ptr(s.saved));
    uint32_t dst = 0;
    for (uint32_t y = 0; y < r; ++y) {
        uint32_t x = 0;
        if (y < s.rows) {
            const uint32_t n = s.cols < c ? s.cols : c;
            for (; x < n; ++x, dst += 2) far_wr16(seg, dst, info_at<uint16_t>(src, x * 2));
            // Steps by the saved width even when the new screen is narrower: going from 132 to 80
            // columns skips 52 cells per row. Saved rows beyond the new height are dropped, and
            // missing cells are filled with blanks.
            src += s.cols * 2;
        }
        for (; x < c; ++x, dst += 2) far_wr16(seg, dst, text_cell_blank);
    }
    uint32_t col = s.cursor_col, row = s.cursor_row;
    // The old cursor may lie outside a smaller screen, so it is moved to the last column or row.
    if (col >= c) col = c - 1;
    if (row >= r) row = r - 1;
    int10(0x0200, 0, 0, (row << 8) | (col & 0xFF));
    // Reads the cursor back so that the recorded position matches the restored screen.
    save_cursor();
}

// Letters go on past hexadecimal, from a=10 to z=35 in either case, which matches the menu labels.
// The input must have passed entry_char.
uint32_t entry_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool entry_char(uint8_t k) {
    return (k >= '0' && k <= '9') || ((k | 0x20) >= 'a' && (k | 0x20) <= 'z');
}

}  // namespace

// Bit 0 of the miscellaneous output register tells whether the CRTC answers at the colour or the
// monochrome address.
uint16_t vga_pick_crtc_port() { return (RM.port_ops.in8(0x3CC) & 1) ? 0x3D4 : 0x3B4; }

uint8_t vga_read_indexed(uint16_t port, uint8_t index) {
    RM.port_ops.out8(index, port);
    return RM.port_ops.in8(port + 1);
}

void vga_write_indexed(uint8_t value, uint16_t port, uint8_t index) {
    // One 16-bit write sends the low byte to the index port and the high byte to the data port
    // after it: value 0x0C for index 0x11 goes out as 0x0C11.
    RM.port_ops.out16(static_cast<uint16_t>((value << 8) | index), port);
}

void save_cursor() {
    const bios_reg_block r = int10(0x0300);
    vs().cursor_col = static_cast<uint8_t>(r.edx);
    vs().cursor_row = static_cast<uint8_t>(r.edx >> 8);
    const uint8_t ch = static_cast<uint8_t>(r.ecx >> 8), cl = static_cast<uint8_t>(r.ecx);
    // The cursor counts as hidden when bit 5 of its start line is set or its end line lies before
    // its start.
    if ((ch & 0x20) || (cl & 0x1F) < (ch & 0x1F)) vs().display_flags |= 1;
}

void record_video_state() {
    save_cursor();
    const bios_reg_block r = int10(0x0F00);
    vs().text_mode = r.al() & 0x7F;
    vs().display_page = r.bh();
    // Mode 7 is monochrome text, whose memory starts at segment 0xB000 instead of 0xB800.
    vg().text_segment = vs().text_mode == 7 ? 0xB000 : 0xB800;
    vs().char_height = bda16(0x85);
    const uint32_t cols = vg().force_cols ? vg().force_cols : bda16(0x4A);
    // A size forced by the mode setter wins. Otherwise the BIOS data area holds the row count
    // minus one for class 1 and up, and class 0 is taken as 25 rows.
    const uint32_t rows = vg().force_rows ? vg().force_rows : vg().adapter_class ? bda8(0x84) + 1u : 25u;
    vs().screen_cols = static_cast<uint8_t>(cols);
    vs().screen_rows = static_cast<uint8_t>(rows);
}

void video_run_card_probes(int unsafe) {
    // Each pass runs once, so typing "scan" again neither takes more heap nor probes the hardware
    // again.
    if (vg().probed[unsafe]) return;
    vg().probed[unsafe] = 1;
    for (int i = 0; i < card_count; ++i)
        if (video_card_table[i].unsafe == unsafe)
            vg().card_count[i] = video_card_table[i].probe ? video_card_table[i].probe() : 0;
}

int video_mode_known(uint16_t mode) {
    for (int i = 0; i < card_count; ++i)
        for (int32_t j = 0; j < vg().card_count[i]; ++j)
            if (vg().card_records[i][j].mode == mode) return 1;
    return 0;
}

// Returns 0 when the mode was set or nothing had to change. Any other result makes video_configure
// show the menu.
int32_t video_select_mode(uint16_t mode) {
    if (mode == video_mode_current) return 0;
    if (mode == video_mode_normal) mode = 0x0F00;
    else if (mode == video_mode_extended) mode = 0x0F01;
    // Bit 15 is left out of the matching, while the uncut mode is still tested for the
    // recalculation flag below.
    const uint16_t m = mode & 0x7FFF;
    int32_t rc = -1;
    bool found = false;
    uint32_t n = 0;
    for (int i = 0; i < card_count && !found; ++i) {
        for (int32_t j = 0; j < vg().card_count[i]; ++j) {
            const video_mode_record& r = vg().card_records[i][j];
            const bool vis = visible(r);
            // A number can be a menu position, a record's mode, or rows and columns packed
            // together. With the seven VGA records, 1 is the second entry (80x50), 0x0F01 names
            // the same one, and 80x25 is also 0x1950. The first match ends the search, even when
            // setting it fails.
            if ((vis && m == n) || m == r.mode || m == ((r.y << 8) | r.x)) {
                rc = video_card_table[i].set(&r);
                found = true;
                break;
            }
            if (vis) ++n;
        }
    }
    if (!found) {
        for (int i = 0; i < card_count; ++i) {
            const video_card& c = video_card_table[i];
            // Lets the user name a mode that no probe listed: 0x317 goes to the VESA setter, which
            // asks the BIOS for 0x117. The temporary record has no size, so setters called this
            // way must not rely on one.
            if (c.ext_size && m >= c.ext_first && m < c.ext_first + c.ext_size) {
                const video_mode_record temp = {m, 0, 0, 0};
                rc = c.set(&temp);
                found = true;
                break;
            }
        }
    }
    if (rc) return rc;
    // Must follow the mode set, since it uses the font height and rows which that left behind.
    if (mode & video_mode_recalc) vertical_recalc();
    return 0;
}

void video_list_modes() {
    int32_t total = 0;
    for (int i = 0; i < card_count; ++i) total += vg().card_count[i];
    const int columns = total > 19 ? 3 : 1;
    for (int i = 0; i < columns; ++i) con_puts("Mode: Resolution:  Type: ");
    con_putc('\n');
    uint32_t pos = 0;
    int col = 0;
    for (int i = 0; i < card_count; ++i) {
        for (int32_t j = 0; j < vg().card_count[i]; ++j) {
            const video_mode_record& r = vg().card_records[i][j];
            if (!visible(r)) continue;
            // Labels run from 0 to 9 and a to z for the first 36 entries; later ones get a blank
            // and are chosen by mode number. pos must count as n does in video_select_mode, or a
            // label would pick another mode.
            const char ch = pos < 10 ? static_cast<char>('0' + pos) : pos < 36 ? static_cast<char>('a' + pos - 10) : ' ';
            char size[16];
            if (r.depth) format_print_to(size, "%dx%d", r.y, r.depth);
            else format_print_to(size, "%d", r.y);
            const char* name = vg().card_name[i] ? vg().card_name[i] : video_card_table[i].name;
            con_printf("%c %03X %4dx%-7s %-6s", ch, r.mode ? r.mode : (r.y << 8) + r.x, r.x, size, name);
            ++pos;
            if (++col == columns) {
                con_putc('\n');
                col = 0;
            }
        }
    }
    if (col) con_putc('\n');
}

uint16_t video_menu() {
    con_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    kbd_drain_keys();
    for (;;) {
        const uint8_t k = kbd_read_key_timed();
        // A zero key is handled like the space bar and keeps the current mode.
        if (k == 0 || k == ' ') return video_mode_current;
        if (k == '\r') break;
        con_putc('\a');
    }
    for (;;) {
        video_list_modes();
        con_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        char entry[4];
        int len = 0;
        for (;;) {
            const uint8_t k = kbd_read_key();
            if (k == '\r') break;
            if (k == '\b') {
                if (len) {
                    con_puts("\b \b");
                    --len;
                }
            } else if (entry_char(k) && len < 4) {
                con_putc(static_cast<char>(k));
                entry[len++] = static_cast<char>(k);
            }
        }
        con_putc('\n');
        if (!len) return video_mode_current;
        uint32_t v = 0;
        for (int i = 0; i < len; ++i) v = v * 16 + entry_value(entry[i]);
        // Compared before the cut to 16 bits, which would turn 0x1CCB7 into 0xCCB7. The loop then
        // lists the modes again with the new records.
        if (v == scan_entry) {
            video_run_card_probes(1);
            continue;
        }
        return static_cast<uint16_t>(v);
    }
}

void video_configure() {
    // Drops whatever was on the heap, so earlier users must be done with it. The snapshot is taken
    // next, before the probes can change the screen or use up the heap.
    heap_reset();
    for (int i = 0; i < card_count; ++i) {
        vg().card_name[i] = video_card_table[i].name;
        vg().card_records[i] = nullptr;
        vg().card_count[i] = 0;
    }
    uint16_t mode = RM.page.header_copy.requested_video_mode;
    if (!vg().graphic_mode) record_video_state();
    save_screen();
    video_run_card_probes(0);
    for (;;) {
        if (mode == video_mode_ask) mode = video_menu();
        if (video_select_mode(mode) == 0) break;
        con_printf("Undefined video mode number: %x\n", mode);
        // A mode that cannot be set leads to the menu, and the loop ends only when a choice works.
        mode = video_mode_ask;
    }
    RM.page.header_copy.requested_video_mode = mode;
    // The mode set may have changed the geometry, and restore_screen needs the new size and text
    // segment.
    if (!vg().graphic_mode) record_video_state();
    restore_screen();
}

// --- the VGA card ------------------------------------------------------------

int32_t vga_adapter_detect() {
    const bios_reg_block r = int10(0x1200, 0x10);
    vs().ega_query_bx = static_cast<uint16_t>(r.ebx);
    uint32_t cls = 0;
    // BL comes back as 0x10 when the BIOS does not know the call, which leaves class 0. An answer
    // to the next query then tells VGA from EGA.
    if ((r.ebx & 0xFF) != 0x10) {
        const bios_reg_block d = int10(0x1A00);
        if ((d.eax & 0xFF) == 0x1A) {
            cls = 2;
            vs().display_kind = 1;
        } else {
            cls = 1;
        }
    }
    vg().adapter_class = cls;
    vg().card_name[0] = adapter_class_table[cls].name;
    vg().card_records[0] = adapter_class_table[cls].records;
    return adapter_class_table[cls].count;
}

int32_t vga_mode_apply(const video_mode_record* r) {
    const bios_reg_block cur = int10(0x0F00);
    // Starts from a standard 80x25 text mode, keeping a monochrome display in mode 7.
    int10((cur.al() & 0x7F) == 7 ? 0x0007 : 0x0003);
    vg().restore_pending = 1;
    vg().force_cols = r->x;
    vg().force_rows = r->y;
    // Rows are scan lines divided by font height: 400/8 = 50, 350/8 = 43, 400/14 = 28, 480/16 =
    // 30, 476/14 = 34 and 480/8 = 60. In the 480-line cases the display end is written last,
    // because BIOS font loads recompute the vertical registers.
    switch (r->mode) {
    case 0x0F01:
        vga_font_8x8();
        break;
    case 0x0F02:
        // Selects 350 scan lines, which take effect only at the next mode set; hence the second
        // set of mode 3.
        int10(0x1201, 0x30);
        int10(0x0003);
        vga_font_8x8();
        break;
    case 0x0F03:
        vga_font_8x14();
        break;
    case 0x0F05:
        vga_timing_480();
        vga_display_end(480);
        break;
    case 0x0F06:
        vga_timing_480();
        vga_font_8x14();
        vga_display_end(476);
        break;
    case 0x0F07:
        vga_timing_480();
        vga_font_8x8();
        vga_display_end(480);
        break;
    default:
        break;
    }
    return 0;
}

// --- the VESA card -------------------------------------------------------------

namespace {

bios_reg_block vbe_call(uint32_t eax, uint32_t ebx, uint32_t ecx, void* es_di) {
    bios_reg_block r, out;
    bios_reg_block_init(&r);
    r.eax = eax;
    r.ebx = ebx;
    r.ecx = ecx;
    // Only the offset is needed, since bios_reg_block_init already set ES to the setup's data
    // segment.
    r.edi = es_di ? near_off(es_di) : 0;
    bios_call(0x10, &r, &out);
    return out;
}

bool vbe_mode_info(uint16_t b) {
    // Cleared first, so fields that an older BIOS does not fill read as zero.
    memset(RM.vbe_mode_info, 0, sizeof RM.vbe_mode_info);
    return vbe_ok(vbe_call(0x4F01, 0, b, RM.vbe_mode_info));
}

}  // namespace

int32_t vbe_mode_scan() {
    heap_next = (heap_next + 1) & ~1u;
    vg().card_records[1] = static_cast<const video_mode_record*>(near_ptr(heap_next));
    uint8_t* ctl = RM.vbe_controller_info;
    memset(ctl, 0, sizeof RM.vbe_controller_info);
    if (!vbe_ok(vbe_call(0x4F00, 0, 0, ctl))) return 0;
    // Versions up to 1.1 are turned away; 1.2 (0x0102) is the lowest accepted.
    if (memcmp(ctl, "VESA", 4) != 0 || info_at<uint16_t>(ctl, 4) <= 0x0101) return 0;
    uint32_t off = info_at<uint16_t>(ctl, 14);
    const uint16_t seg = info_at<uint16_t>(ctl, 16);
    int32_t count = 0;
    // A list without its end marker ends with its segment: an offset above
    // 0xFFFF would fault in real mode.
    for (; off <= 0xFFFE; off += 2) {
        if (heap_free() < 8) break;
        const uint16_t b = far_rd16(seg, off);
        if (b == 0xFFFF) break;
        if (b > 0x1FF || !vbe_mode_info(b)) continue;
        const uint8_t* mi = RM.vbe_mode_info;
        const uint16_t attr = info_at<uint16_t>(mi, 0);
        uint16_t depth;
        // Bits 0, 2 and 4 stand for supported, BIOS text output and graphics, so this accepts
        // supported text modes. Depth 0 marks them as text.
        if ((attr & 0x15) == 0x05) {
            depth = 0;
        } else if ((attr & 0x99) == 0x99 && (mi[0x1B] == 4 || mi[0x1B] == 6) && mi[0x18] == 1) {
            // Graphics modes get here only if supported, in colour, with a linear frame buffer,
            // one plane, and a packed-pixel or direct-colour layout.
            depth = mi[0x19];
        } else {
            continue;
        }
        video_mode_record* r = heap_record();
        // The offset moves VESA numbers into the card's own range, 0x117 to 0x317; vbe_mode_apply
        // takes it off again.
        r->mode = static_cast<uint16_t>(0x200 + b);
        r->x = info_at<uint16_t>(mi, 0x12);
        r->y = info_at<uint16_t>(mi, 0x14);
        r->depth = depth;
        ++count;
    }
    return count;
}

int32_t vbe_mode_apply(const video_mode_record* rec) {
    uint16_t b = static_cast<uint16_t>(rec->mode - 0x200);
    // Asked again because the shared buffer holds whichever mode was queried last, and the code
    // below reads this mode's fields from it.
    if (!vbe_mode_info(b)) return -1;
    const uint8_t* mi = RM.vbe_mode_info;
    const uint16_t attr = info_at<uint16_t>(mi, 0);
    uint32_t graphic = 0;
    if ((attr & 0x15) != 0x05) {
        if ((attr & 0x99) != 0x99) return -1;
        // Bit 14 asks the BIOS for the linear frame buffer instead of the banked window.
        b |= 0x4000;
        graphic = 1;
    }
    if (!vbe_ok(vbe_call(0x4F02, b, 0, nullptr))) return -1;
    // Set only after the BIOS accepted the mode. When nonzero it keeps video_configure from
    // recording text geometry and restore_screen from writing text cells.
    vg().graphic_mode = graphic;
    if (!graphic) {
        vg().force_cols = info_at<uint16_t>(mi, 0x12);
        vg().force_rows = info_at<uint16_t>(mi, 0x14);
        vg().restore_pending = 1;
        return 0;
    }
    video_state& v = vs();
    v.display_kind = 0x23;
    v.mode_attributes = attr;
    v.frame_line_bytes = info_at<uint16_t>(mi, 0x10);
    v.frame_width_px = info_at<uint16_t>(mi, 0x12);
    v.frame_height_px = info_at<uint16_t>(mi, 0x14);
    v.frame_bpp = mi[0x19];
    v.image_pages = mi[0x1D];
    v.frame_base_lo = info_at<uint32_t>(mi, 0x28);
    v.red_size = mi[0x1F];
    v.red_pos = mi[0x20];
    v.green_size = mi[0x21];
    v.green_pos = mi[0x22];
    v.blue_size = mi[0x23];
    v.blue_pos = mi[0x24];
    v.pad_size = mi[0x25];
    v.pad_pos = mi[0x26];
    v.frame_mem_size = info_at<uint16_t>(RM.vbe_controller_info, 0x12);
    if (v.frame_bpp <= 8) {
        // Palette entries have 6 bits per colour by default. If the controller can switch, 8 bits
        // are requested and the width the BIOS reports back is used.
        uint8_t w = 6;
        if (info_at<uint32_t>(RM.vbe_controller_info, 0x0A) & 1) {
            const bios_reg_block d = vbe_call(0x4F08, 0x0800, 0, nullptr);
            if (vbe_ok(d)) w = d.bh();
        }
        v.red_size = v.green_size = v.blue_size = v.pad_size = w;
        v.red_pos = v.green_pos = v.blue_pos = v.pad_pos = 0;
    }
    const bios_reg_block pm = vbe_call(0x4F0A, 0, 0, nullptr);
    // The protected mode interface is optional; when it is missing its fields stay as they were
    // and the mode set still succeeds.
    if (vbe_ok(pm)) {
        v.pm_iface_segment = pm.es;
        v.pm_iface_offset = static_cast<uint16_t>(pm.edi);
    }
    return 0;
}

// --- the BIOS card ---------------------------------------------------------------

int32_t bios_text_mode_set(uint8_t mode) {
    int10(mode);
    const bios_reg_block r = int10(0x0F00);
    vg().restore_pending = 1;
    const uint8_t now = r.al() & 0x7F;
    // The BIOS may ignore a mode it does not have, so success is judged by the mode it reports
    // afterwards. If it ended up in some other mode, the recorded text mode is set again.
    if (now == mode) return 0;
    if (vs().text_mode != now) int10(vs().text_mode);
    return -1;
}

int32_t bios_mode_apply(const video_mode_record* r) { return bios_text_mode_set(static_cast<uint8_t>(r->mode)); }

int32_t bios_mode_scan() {
    // Class 0 adapters lack the EGA and VGA registers tested below.
    if (vg().adapter_class < 1) return 0;
    const uint8_t keep = vs().text_mode;
    const uint16_t crtc = vga_pick_crtc_port();
    heap_next = (heap_next + 1) & ~1u;
    vg().card_records[2] = static_cast<const video_mode_record*>(near_ptr(heap_next));
    int32_t count = 0;
    const setup_port_table& p = RM.port_ops;
    for (uint8_t mode = 0x14; mode <= 0x7F; ++mode) {
        if (heap_free() < 8) break;
        if (video_mode_known(0x100 + mode)) continue;
        // Each candidate is really switched to, so the display changes during the scan; that is
        // why the table marks this card unsafe.
        if (bios_text_mode_set(mode)) continue;
        // The attribute controller's mode register: the input status read
        // resets its index/data flip-flop; the index keeps the palette on.
        p.in8(crtc + 6);
        p.out8(0x30, 0x3C0);
        const uint8_t atc = p.in8(0x3C1);
        p.in8(crtc + 6);
        // Bit 0 set in this register means graphics, as it does in the graphics controller
        // register read next. Only text modes are kept.
        if (atc & 1) continue;
        p.out8(0x06, 0x3CE);
        if (p.in8(0x3CF) & 1) continue;
        if (vga_read_indexed(crtc, 0x0F) != 0) continue;
        video_mode_record* r = heap_record();
        r->mode = static_cast<uint16_t>(0x100 + mode);
        // The BIOS data area describes the mode just set, so the size must be read before the next
        // candidate is tried.
        r->x = bda16(0x4A);
        r->y = static_cast<uint16_t>(bda8(0x84) + 1);
        r->depth = 0;
        ++count;
    }
    // Returns to the mode in use before the scan. The calls also set restore_pending, so the saved
    // screen is put back even if the user then keeps the current mode.
    bios_text_mode_set(keep);
    return count;
}
