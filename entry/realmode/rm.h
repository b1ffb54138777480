// The 16-bit real-mode setup: what its parts share.
//
// The setup runs in one 64 KiB segment (CS = DS = ES = SS) whose offsets are
// image offsets.  A C++ pointer is a 16-bit offset into that segment; memory
// elsewhere below 1 MiB is reached through the far accessors of
// rm_platform.h.  The same sources are built for the host, where the
// platform seam is a simulated PC with a simulated BIOS.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "handoff.h"
#include "rm_layout.h"

// One register image for a BIOS call, input and output alike.
struct [[gnu::packed]] bios_reg_block {
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    uint16_t gs, fs, es, ds;
    uint32_t eflags;

    uint8_t& al() { return reinterpret_cast<uint8_t*>(&eax)[0]; }
    uint8_t& ah() { return reinterpret_cast<uint8_t*>(&eax)[1]; }
    uint8_t& bl() { return reinterpret_cast<uint8_t*>(&ebx)[0]; }
    uint8_t& bh() { return reinterpret_cast<uint8_t*>(&ebx)[1]; }
    uint8_t& cl() { return reinterpret_cast<uint8_t*>(&ecx)[0]; }
    uint8_t& ch() { return reinterpret_cast<uint8_t*>(&ecx)[1]; }
    uint8_t& dl() { return reinterpret_cast<uint8_t*>(&edx)[0]; }
    uint8_t& dh() { return reinterpret_cast<uint8_t*>(&edx)[1]; }
    uint8_t al() const { return static_cast<uint8_t>(eax); }
    uint8_t ah() const { return static_cast<uint8_t>(eax >> 8); }
    uint8_t bl() const { return static_cast<uint8_t>(ebx); }
    uint8_t bh() const { return static_cast<uint8_t>(ebx >> 8); }
    uint8_t cl() const { return static_cast<uint8_t>(ecx); }
    uint8_t ch() const { return static_cast<uint8_t>(ecx >> 8); }
    uint8_t dl() const { return static_cast<uint8_t>(edx); }
    uint8_t dh() const { return static_cast<uint8_t>(edx >> 8); }
    bool carry() const { return eflags & 1; }
    bool zero() const { return eflags & 0x40; }
};
static_assert(sizeof(bios_reg_block) == 44);
static_assert(offsetof(bios_reg_block, ebx) == 16);
static_assert(offsetof(bios_reg_block, edx) == 20);
static_assert(offsetof(bios_reg_block, ecx) == 24);
static_assert(offsetof(bios_reg_block, eax) == 28);
static_assert(offsetof(bios_reg_block, gs) == 32);
static_assert(offsetof(bios_reg_block, ds) == 38);
static_assert(offsetof(bios_reg_block, eflags) == 40);

// The three port operations, in the slot order of the extraction core's
// port table.
struct setup_port_table {
    uint8_t (*in8)(uint16_t port);
    void (*out8)(uint8_t value, uint16_t port);
    void (*out16)(uint16_t value, uint16_t port);
};

constexpr int cpu_word_count = 22;

struct setup_cpu_record_t {
    int32_t level;
    int32_t model;
    uint32_t words[cpu_word_count];
};

// The text screen as saved before a mode change (video step).
struct screen_snapshot_t {
    uint32_t cols, rows;
    uint32_t cursor_col, cursor_row;
    uint32_t saved;  // segment offset of the saved cells on the heap; 0 = none
};
static_assert(sizeof(screen_snapshot_t) == 20);

struct video_mode_record {
    uint16_t mode;   // mode number
    uint16_t x, y;   // columns and rows, or pixels
    uint16_t depth;  // 0 for text, else bits per pixel
};
static_assert(sizeof(video_mode_record) == 8);

// Video step globals beside the snapshot.
struct video_globals_t {
    uint16_t text_segment;     // 0xB000 for mode 7, else 0xB800
    uint32_t graphic_mode;     // a VESA graphics mode was set
    uint32_t restore_pending;  // a text mode was set: put the screen back
    uint32_t force_cols, force_rows;
    uint32_t adapter_class;    // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
    uint8_t probed[2];         // safe and unsafe probes done
    // The cards' names, records and counts (the probes fill them).
    const char* card_name[3];
    const video_mode_record* card_records[3];
    int32_t card_count[3];
};

// The setup's zero-initialised data.  realmode_entry clears it; the host
// build places it in the simulated setup segment.
struct setup_state_t {
    char level_name[32];
    char vendor_text[12];
    setup_cpu_record_t cpu;
    uint8_t cpu_features_read;
    uint8_t pad0[3];
    uint32_t cpu_missing[cpu_word_count];
    setup_port_table port_ops;
    alignas(16) kernel_handoff_page page;
    e820_record e820_scratch;
    edd_record edd_work;  // the drive record being filled (BIOS writes into it)
    uint16_t gdt_pointer[3];
    uint32_t uart_base;
    screen_snapshot_t screen_snapshot;
    video_globals_t video;
    uint8_t vbe_mode_info[256];
    // VBE 2.0 and later fill 512 bytes on function 4F00h.
    uint8_t vbe_controller_info[512];
    char printf_buf[256];
};

// --- the gateway and the platform seam -------------------------------------
extern "C" void bios_call(uint8_t int_no, const bios_reg_block* in, bios_reg_block* out);
void bios_reg_block_init(bios_reg_block* r);

#include "rm_platform.h"

// --- heap (segment offsets) ---------------------------------------------------
extern uint32_t heap_next;
extern uint32_t heap_limit;
int32_t heap_free();
void heap_reset();

// --- the main sequence and its steps -----------------------------------------
extern "C" [[noreturn]] void setup_main();
void port_delay();
uint32_t cmdline_address();  // the page's cmdline_addr_lo
bool cmdline_below_1m();
// Flag and value lookups with the below-1 MiB rule applied.
int32_t setup_flag(const char* name);
int32_t setup_value(const char* name, char* buf, int32_t size);

// Console and formatter.
void con_putc(char c);
void con_puts(const char* s);
int32_t con_printf(const char* fmt, ...);
int32_t format_print_to(char* buf, const char* fmt, ...);
int32_t format_vprint(char* buf, const char* fmt, va_list ap);
// The engine: stores at most size - 1 characters and a terminator (size > 0),
// returns the number of characters the whole output has.
int32_t format_vprint_n(char* buf, int32_t size, const char* fmt, va_list ap);
char* format_number(char* pos, char* end, uint32_t value, int base, int32_t width, int32_t precision, int flags);

// Keyboard and clock.
int kbd_has_key();
uint8_t kbd_read_key();
void kbd_drain_keys();
uint8_t rtc_seconds();
uint8_t kbd_read_key_timed();

// Command line.
int32_t cmdline_value(uint32_t addr, const char* name, char* buf, int32_t size);
int32_t cmdline_flag(uint32_t addr, const char* name);
void serial_console_config();
void uart_setup(uint32_t port, uint32_t rate);
uint32_t uart_divisor(uint32_t rate);

// Strings (the image has its own; the host build uses the C library's).
#ifdef REALMODE_HOST
#include <string.h>
#else
extern "C" {
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
}
#endif
size_t rm_strnlen(const char* s, size_t max);
int rm_strncmp(const char* a, const char* b, size_t n);
bool rm_isxdigit(char c);
uint64_t rm_strtoull(const char* s, const char** end, unsigned base);

// CPU check and protected-mode switch.
int32_t cpu_acceptance_check();
int32_t cpu_level_and_features(int32_t* level, int32_t* req_level, const uint32_t** missing);
void cpu_read_features();
uint32_t cpu_missing_features();
uint32_t a20_probe(int32_t tries);
int32_t kbc_drain();
int32_t a20_open_gate();
[[noreturn]] void enter_protected_mode();
extern const uint8_t cpu_feature_names[];
extern const uint32_t cpu_required_features[cpu_word_count];
extern const uint64_t rm_switch_gdt[5];

// Memory, keyboard, IST and disks.
void probe_memory_map();
void keyboard_setup();
void ist_query();
void edd_scan();

// Video.
void video_configure();
void record_video_state();
void save_cursor();
void video_run_card_probes(int unsafe);
int video_mode_known(uint16_t mode);
int32_t video_select_mode(uint16_t mode);
uint16_t video_menu();
void video_list_modes();
int32_t vga_adapter_detect();
int32_t vga_mode_apply(const video_mode_record* r);
int32_t vbe_mode_scan();
int32_t vbe_mode_apply(const video_mode_record* r);
int32_t bios_mode_scan();
int32_t bios_mode_apply(const video_mode_record* r);
int32_t bios_text_mode_set(uint8_t mode);
uint16_t vga_pick_crtc_port();
uint8_t vga_read_indexed(uint16_t port, uint8_t index);
void vga_write_indexed(uint8_t value, uint16_t port, uint8_t index);
constexpr uint16_t video_mode_normal = 0xFFFF;
constexpr uint16_t video_mode_extended = 0xFFFE;
constexpr uint16_t video_mode_ask = 0xFFFD;
constexpr uint16_t video_mode_current = 0x0F04;
constexpr uint16_t video_mode_recalc = 0x8000;
