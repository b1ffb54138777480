// The early console: serial port and VGA text screen, number output, the
// fatal and warning messages, UART programming and the choice of the
// serial console from the command line.
#include "base/early_console.h"

#include "base/cmdline.h"
#include "handoff.h"
#include "hw.h"
#include "libc.h"

port_io_table active_port_io;

// 0 means no serial output; uart_configure sets the port once the UART is programmed.
uint32_t console_serial_port;
uint64_t text_video_base;
uint32_t crtc_index_port;
uint32_t text_columns;
uint32_t text_rows;

uint8_t port_in_byte(uint16_t port) { return hw::inb(port); }
void port_out_byte(uint8_t value, uint16_t port) { hw::outb(port, value); }
void port_out_word(uint16_t value, uint16_t port) { hw::outw(port, value); }

void port_io_install_defaults() {
    active_port_io.read_byte = port_in_byte;
    active_port_io.write_byte = port_out_byte;
    active_port_io.write_word = port_out_word;
}

uint8_t io_in(uint16_t port) {
    auto op = active_port_io.read_byte;
    // A null entry is treated like the default one, so port access works before
    // port_io_install_defaults has filled the table.
    if (op == nullptr || op == port_in_byte) return hw::inb(port);
    return op(port);
}
void io_out(uint8_t value, uint16_t port) {
    auto op = active_port_io.write_byte;
    if (op == nullptr || op == port_out_byte)
        hw::outb(port, value);
    else
        op(value, port);
}

namespace {

// UART registers.
constexpr uint16_t uart_data = 0, uart_ier = 1, uart_fcr = 2, uart_lcr = 3, uart_mcr = 4,
                   uart_lsr = 5;
constexpr uint8_t lsr_thr_empty = 0x20;
constexpr uint8_t lcr_dlab = 0x80;
constexpr int32_t uart_clock_baud = 115200;
constexpr int32_t default_baud = 9600;

// The text window: 32 KiB at 0xb8000 (colour) or 0xb0000 (monochrome).
constexpr uint32_t text_window_bytes = 0x8000;

// The usable text geometry: columns and rows cut down so that the screen
// fits the text window; false when there is no text screen.
bool text_geometry(uint32_t* cols, uint32_t* rows) {
    const uint32_t c = text_columns, r = text_rows;
    // A row wider than half the window's bytes would not fit even once at two bytes per cell, and
    // the row limit below would become 0.
    if (c == 0 || r == 0 || c > text_window_bytes / 2) return false;
    // With 80 columns a row takes 160 bytes, so at most 32768 / 160 = 204 rows are usable.
    const uint32_t max_rows = text_window_bytes / (2 * c);
    *cols = c;
    *rows = r < max_rows ? r : max_rows;
    return true;
}

void write_text(const char* text, uint32_t cols, uint32_t rows) {
    auto* vram = static_cast<volatile uint8_t*>(hw::phys_ptr(text_video_base));
    if (!vram) return;
    // The cursor lives in the hand-off page between calls. Without a page, writing starts at the
    // top left corner on every call.
    kernel_handoff_page* page = active_handoff_page;
    // A position from the loader outside the screen is pulled back onto it.
    uint32_t x = page ? page->video.cursor_col : 0;
    uint32_t y = page ? page->video.cursor_row : 0;
    if (x >= cols) x = cols - 1;
    if (y >= rows) y = rows - 1;

    for (const char* p = text; *p; ++p) {
        bool newline = *p == '\n';
        if (!newline) {
            // Cells are a character byte followed by an attribute byte; the attribute is left as
            // it was, so the screen keeps its colours.
            vram[2 * (y * cols + x)] = static_cast<uint8_t>(*p);
            // Filling the last column wraps at once, so x is below cols again before the next
            // character and when the cursor is saved.
            newline = ++x >= cols;
        }
        if (newline) {
            x = 0;
            if (y + 1 < rows)
                ++y;
            else
                vga_scroll_up();
        }
    }

    if (page) {
        page->video.cursor_col = static_cast<uint8_t>(x);
        page->video.cursor_row = static_cast<uint8_t>(y);
    }
    // The cell index goes to the CRTC in two halves: row 2, column 5 on 80 columns is 165, sent as
    // 0x00 and 0xa5. The index write must come before its data write.
    const uint32_t pos = y * cols + x;
    const uint16_t crtc = static_cast<uint16_t>(crtc_index_port);
    io_out(0x0e, crtc);
    io_out(static_cast<uint8_t>(pos >> 8), crtc + 1);
    io_out(0x0f, crtc);
    io_out(static_cast<uint8_t>(pos), crtc + 1);
}

}  // namespace

void console_set_text_screen(uint8_t text_mode, uint8_t cols, uint8_t rows) {
    // Mode 7 is the monochrome text mode, with its own buffer address and CRTC ports.
    if (text_mode == 7) {
        text_video_base = 0xb0000;
        crtc_index_port = 0x3b4;
    } else {
        text_video_base = 0xb8000;
        crtc_index_port = 0x3d4;
    }
    text_columns = cols;
    text_rows = rows;
    uint32_t c, r;
    // The row count is stored already cut to the window; a zero size stays zero and means no text
    // screen.
    if (text_geometry(&c, &r)) text_rows = r;
}

void console_disable_text_screen() {
    // Zero sizes make text_geometry fail, which is what keeps console_write and vga_scroll_up off
    // the screen.
    text_columns = 0;
    text_rows = 0;
}

void serial_write_char(char c) {
    const uint16_t port = static_cast<uint16_t>(console_serial_port);
    // The wait is bounded so that a UART that never reports an empty transmitter cannot hang the
    // boot; the character is then sent regardless.
    unsigned timeout = 0xffff;
    while (!(io_in(port + uart_lsr) & lsr_thr_empty) && --timeout) __builtin_ia32_pause();
    io_out(static_cast<uint8_t>(c), port + uart_data);
}

void vga_scroll_up() {
    uint32_t cols, rows;
    if (!text_geometry(&cols, &rows)) return;
    auto* vram = static_cast<uint8_t*>(hw::phys_ptr(text_video_base));
    if (!vram) return;
    // Source and destination overlap, hence memmove: on 80x25 it moves 3840 bytes up from offset
    // 160. With a single row nothing moves and that row is just blanked.
    memmove(vram, vram + 2 * cols, 2 * cols * (rows - 1));
    volatile uint8_t* last = vram + 2 * cols * (rows - 1);
    for (uint32_t x = 0; x < cols; ++x) last[2 * x] = ' ';
}

void console_write(const char* text) {
    if (console_serial_port) {
        for (const char* p = text; *p; ++p) {
            // Serial terminals need a carriage return to get back to column 0; the text screen
            // does that itself in write_text.
            if (*p == '\n') serial_write_char('\r');
            serial_write_char(*p);
        }
    }
    uint32_t cols, rows;
    if (text_geometry(&cols, &rows)) write_text(text, cols, rows);
}

// Digits are produced from the lowest up and stored backwards from the end of the buffer, so no
// reversal is needed: 255 in base 16 with min_digits 4 becomes "00ff".
void console_write_number(uint64_t value, uint32_t base, uint32_t min_digits) {
    constexpr uint32_t max_digits = 79;
    if (base < 2 || base > 36) return;
    if (min_digits > max_digits) min_digits = max_digits;
    char buf[max_digits + 1];
    char* p = buf + max_digits;
    *p = 0;
    uint32_t n = 0;
    uint64_t before;
    // The body runs at least once, so 0 prints as "0" even with min_digits 0.
    do {
        const uint32_t d = static_cast<uint32_t>(value % base);
        *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        before = value;
        value /= base;
        ++n;
    } while ((before >= base || n < min_digits) && n < max_digits);
    console_write(p);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }
void console_write_dec(uint64_t value) { console_write_number(value, 10, 1); }

void fatal_halt(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
    console_write(" -- System halted");
    hw::halt_forever();
}

void print_warning(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void uart_configure(uint16_t port, int32_t baud) {
    io_out(0x03, port + uart_lcr);  // 8N1, divisor latch off
    io_out(0x00, port + uart_ier);
    io_out(0x00, port + uart_fcr);
    io_out(0x03, port + uart_mcr);  // DTR, RTS
    if (baud == 0) baud = default_baud;
    // A rate above the UART's 115200 would give divisor 0, which the chip
    // takes as 65536: run at its fastest rate instead.
    int32_t divisor = uart_clock_baud / baud;
    // This also catches a negative baud, which parse_baud returns for values from 0x80000000 up.
    if (divisor < 1) divisor = 1;
    const uint8_t c = io_in(port + uart_lcr);
    // While the divisor latch bit is set, offsets 0 and 1 hold the divisor instead of data and
    // interrupt enable: 9600 baud writes 12 and 0. The bit must be cleared again before characters
    // are sent.
    io_out(c | lcr_dlab, port + uart_lcr);
    io_out(static_cast<uint8_t>(divisor), port + uart_data);
    io_out(static_cast<uint8_t>(divisor >> 8), port + uart_ier);
    io_out(c & ~lcr_dlab, port + uart_lcr);
    console_serial_port = port;
}

namespace {

// A baud from the command line: its low 32 bits, 9600 when there were no
// digits or those bits are 0.
int32_t parse_baud(const char* s) {
    const char* end;
    const uint64_t v = parse_ulong(s, &end, 0);
    const uint32_t low = static_cast<uint32_t>(v);
    if (end == s || low == 0) return default_baud;
    return static_cast<int32_t>(low);
}

// Accepts forms such as "serial,0x2f8,115200" and "ttyS1,57600". A value that names no serial port
// leaves port at 0, and no UART is touched.
void config_earlyprintk() {
    char arg[32];
    if (cmdline_option_value("earlyprintk", arg, sizeof(arg)) < 1) return;
    const char* e = arg;
    uint16_t port = 0;
    if (strncmp(arg, "serial", 6) == 0) {
        port = 0x3f8;
        e = arg + 6;
        if (*e == ',') {
            ++e;
            if (e[0] == '0' && e[1] == 'x') {
                const char* end;
                // The number is cut to 16 bits; if that leaves 0, port stays at 0x3f8.
                const uint16_t p = static_cast<uint16_t>(parse_ulong(e, &end, 16));
                if (p != 0 && end != e) {
                    port = p;
                    e = end;
                }
            }
        }
    } else if (*e == ',') {
        ++e;
    }
    if (strncmp(e, "ttyS", 4) == 0) {
        port = e[4] == '1' ? 0x2f8 : 0x3f8;
        e += 4;
        if (*e) ++e;  // never past the end of the value
    }
    if (*e == ',') ++e;
    const int32_t baud = parse_baud(e);
    if (port) uart_configure(port, baud);
}

// For "uart8250,io,0x3f8,115200n8" the port parse stops at the comma and the baud parse at the
// "n", so the format suffix is ignored.
void config_console() {
    char arg[64];
    if (cmdline_option_value("console", arg, sizeof(arg)) < 1) return;
    const char* e;
    if (strncmp(arg, "uart8250,io,", 12) == 0)
        e = arg + 12;
    else if (strncmp(arg, "uart,io,", 8) == 0)
        e = arg + 8;
    else
        return;
    const char* end;
    const uint16_t port = static_cast<uint16_t>(parse_ulong(e, &end, 0));
    int32_t baud = default_baud;
    if (*end == ',') {
        baud = parse_baud(end + 1);
    } else if (port) {
        // No baud given: keep the one the UART is programmed for.
        const uint8_t c = io_in(port + uart_lcr);
        // The divisor can be read only with the latch bit set, and the old line control is put
        // back afterwards. A divisor of 12 gives 115200 / 12 = 9600.
        io_out(c | lcr_dlab, port + uart_lcr);
        const uint8_t low = io_in(port + uart_data);
        const uint8_t high = io_in(port + uart_ier);
        io_out(c, port + uart_lcr);
        const uint32_t divisor = high * 256u + low;
        baud = divisor ? static_cast<int32_t>(uart_clock_baud / divisor) : default_baud;
    }
    if (port) uart_configure(port, baud);
}

}  // namespace

void early_console_config() {
    config_earlyprintk();
    // earlyprintk takes precedence: console= is consulted only while no serial port is set.
    if (console_serial_port == 0) config_console();
}
