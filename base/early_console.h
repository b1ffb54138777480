// The early console of the code that runs after firmware: a 16550-style
// serial port chosen on the command line and the VGA text screen that the
// hand-off page describes, both reached through a replaceable table of
// port operations.  Also the two message routines every later subsystem
// uses: fatal_halt (print, then halt for ever) and print_warning.
//
// Nothing here prints until the extraction driver has filled the console
// globals and run early_console_config; on the firmware road all of it is
// silent.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The three port operations, in this slot order (the real-mode setup keeps
// a table of its own with the same order).
struct port_io_table {
    uint8_t (*read_byte)(uint16_t port);
    void (*write_byte)(uint8_t value, uint16_t port);
    void (*write_word)(uint16_t value, uint16_t port);
};

// The one instance.  The extraction driver fills it with the defaults at
// run time (port_io_install_defaults); a TDX guest then replaces all three.
// A slot still null counts as the default.
extern port_io_table active_port_io;

// The default operations: one IN or OUT instruction each.
uint8_t port_in_byte(uint16_t port);
void port_out_byte(uint8_t value, uint16_t port);
void port_out_word(uint16_t value, uint16_t port);

// Fills active_port_io with the three defaults.
void port_io_install_defaults();

// Byte port access through active_port_io: the instruction itself while the
// slot holds the default (or is still null, as on the firmware road), a
// call of the replacement otherwise.
uint8_t io_in(uint16_t port);
void io_out(uint8_t value, uint16_t port);

// Console globals (zero when the image starts).
extern uint32_t console_serial_port;  // serial I/O base; 0 = no serial output
extern uint64_t text_video_base;      // 0xb8000, or 0xb0000 in mode 7
extern uint32_t crtc_index_port;      // 0x3d4, or 0x3b4 in mode 7
extern uint32_t text_columns;         // 0 = no text output
extern uint32_t text_rows;            // 0 = no text output

// Sets the text-screen globals from the page's video block: mode 7 is the
// monochrome screen; columns or rows 0 mean no text screen.  A size that
// would not fit the 32 KiB text window is cut down to rows that fit.
void console_set_text_screen(uint8_t text_mode, uint8_t cols, uint8_t rows);
// No text output (an SEV-ES guest must not touch the CRT ports).
void console_disable_text_screen();

// Writes NUL-terminated text: serial (CR before each LF), then the text
// screen, then the cursor (kept in the active hand-off page's video block).
void console_write(const char* text);
void serial_write_char(char c);
void vga_scroll_up();

// Numbers in bases 2 to 36 with lower-case digits; min_digits pads with
// leading zeros (at most 79 digits).
void console_write_number(uint64_t value, uint32_t base, uint32_t min_digits);
void console_write_hex(uint64_t value);  // 16 hex digits, no prefix
void console_write_dec(uint64_t value);  // decimal, at least one digit

// "\n\n" message "\n\n" " -- System halted", then halts for ever.
[[noreturn]] void fatal_halt(const char* message);
// "\n\n" message "\n\n", then returns.
void print_warning(const char* message);

// Programs the UART at port for 8N1 with the divisor 115200 / baud and
// makes it the serial console.  Only a baud of 0 is taken as 9600; the
// quotient's low 16 bits are written as they stand, so a baud above 115200
// gives divisor 0, and so does a negative one below -115200 (any other
// negative baud gives the low bits of a negative quotient).
void uart_configure(uint16_t port, int32_t baud);

// Chooses the serial console from "earlyprintk" and "console" on the
// command line and configures it (at most once).
void early_console_config();
