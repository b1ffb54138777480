// Console output through the BIOS teletype and the serial port, keyboard
// input and the clock.
#include "rm.h"

namespace {

constexpr uint32_t uart_lsr = 5;
constexpr uint8_t lsr_thr_empty = 0x20;
// 30 seconds of the BIOS tick counter (18.2 ticks a second).
constexpr uint32_t timed_read_ticks = 546;

}  // namespace

void con_putc(char c) {
    if (c == '\n') con_putc('\r');
    bios_reg_block r;
    bios_reg_block_init(&r);
    r.eax = 0x0E00 | static_cast<uint8_t>(c);
    r.ebx = 0x0007;
    r.ecx = 1;
    bios_call(0x10, &r, nullptr);
    const uint32_t port = RM.uart_base;
    if (port) {
        for (uint32_t i = 0; i < 0xFFFF; ++i) {
            if (RM.port_ops.in8(static_cast<uint16_t>(port + uart_lsr)) & lsr_thr_empty) break;
            cpu_pause();
        }
        RM.port_ops.out8(static_cast<uint8_t>(c), static_cast<uint16_t>(port));
    }
}

void con_puts(const char* s) {
    while (*s) con_putc(*s++);
}

int kbd_has_key() {
    bios_reg_block r, out;
    bios_reg_block_init(&r);
    r.eax = 0x0100;
    bios_call(0x16, &r, &out);
    return out.zero() ? 0 : 1;
}

uint8_t kbd_read_key() {
    bios_reg_block r, out;
    bios_reg_block_init(&r);
    r.eax = 0x0000;
    bios_call(0x16, &r, &out);
    return out.al();
}

void kbd_drain_keys() {
    while (kbd_has_key()) kbd_read_key();
}

uint8_t rtc_seconds() {
    bios_reg_block r, out;
    bios_reg_block_init(&r);
    r.eax = 0x0200;
    bios_call(0x1A, &r, &out);
    return out.dh();
}

// A key, or 0 after 30 changes of the clock's seconds.  The BIOS tick
// counter bounds the wait as well: a clock that never changes (or a BIOS
// without the clock function) still ends it after about 30 seconds.
uint8_t kbd_read_key_timed() {
    uint8_t t = rtc_seconds();
    int left = 30;
    uint32_t last_tick = far_rd32(0x40, 0x6C);
    uint32_t ticks = 0;
    for (;;) {
        if (kbd_has_key()) return kbd_read_key();
        const uint8_t s = rtc_seconds();
        if (s != t && --left == 0) return 0;
        t = s;
        const uint32_t now = far_rd32(0x40, 0x6C);
        if (now != last_tick) {
            // The counter goes back to 0 at midnight: count that as one tick.
            ticks += now > last_tick ? now - last_tick : 1;
            last_tick = now;
            if (ticks >= timed_read_ticks) return 0;
        }
    }
}
