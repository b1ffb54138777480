// Leaving real mode: the A20 line, the interrupt controllers, the
// descriptor tables and the jump to the 32-bit entry.
#include "rm.h"

// Flat 32-bit code at 0x10 and data at 0x18, a TSS at 0x20 (linear 0x1000).
alignas(8) const uint64_t rm_switch_gdt[5] = {
    0, 0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull, 0x0000890010000067ull,
};

// Probes after the keyboard controller's and port 0x92's switch, which may
// take effect late (the host tests build with fewer).
#ifndef A20_SLOW_TRIES
#define A20_SLOW_TRIES 0x200000
#endif

namespace {

const uint16_t rm_null_idt_pointer[3] = {0, 0, 0};

}  // namespace

// FFFF:0210 is linear 0x100200, which wraps to 0x200 while A20 is closed. Nonzero means the two
// addresses differ, so the line is open.
uint32_t a20_probe(int32_t tries) {
    const uint32_t saved = far_rd32(0, 0x200);
    uint32_t result = 0;
    uint32_t k = saved;
    while (tries-- > 0) {
        // A new value each try keeps a chance match in high memory from looking like a wrap.
        ++k;
        far_wr32(0, 0x200, k);
        port_delay();
        const uint32_t seen = far_rd32(0xFFFF, 0x210);
        if (seen != k) {
            result = seen ^ k;
            break;
        }
    }
    // 0x200 lies in the real-mode interrupt vector table, so its contents must be put back.
    far_wr32(0, 0x200, saved);
    return result;
}

// Returns 0 once both controller buffers are empty, discarding pending input.
int32_t kbc_drain() {
    int ff = 0;
    for (uint32_t round = 0; round < 100000; ++round) {
        port_delay();
        const uint8_t status = RM.port_ops.in8(0x64);
        // A port nobody answers reads 0xFF; 32 such reads mean no controller.
        if (status == 0xFF && ++ff == 32) return -1;
        if (status & 1) {
            port_delay();
            RM.port_ops.in8(0x60);
        } else if (!(status & 2)) {
            return 0;
        }
    }
    return -1;
}

// Tries the BIOS, then the keyboard controller, then port 0x92, probing after each so that later
// methods run only if needed.
int32_t a20_open_gate() {
    for (int round = 0; round < 255; ++round) {
        if (a20_probe(32)) return 0;
        bios_reg_block r;
        bios_reg_block_init(&r);
        r.eax = 0x2401;
        bios_call(0x15, &r, nullptr);
        if (a20_probe(32)) return 0;
        const bool present = kbc_drain() == 0;
        if (a20_probe(32)) return 0;
        if (present) {
            kbc_drain();
            RM.port_ops.out8(0xD1, 0x64);
            kbc_drain();
            RM.port_ops.out8(0xDF, 0x60);
            kbc_drain();
            RM.port_ops.out8(0xFF, 0x64);
            kbc_drain();
            if (a20_probe(A20_SLOW_TRIES)) return 0;
        }
        const uint8_t v = RM.port_ops.in8(0x92);
        // Bit 1 opens A20; bit 0 would reset the machine, so it is written as 0.
        RM.port_ops.out8(static_cast<uint8_t>((v & ~1) | 2), 0x92);
        if (a20_probe(A20_SLOW_TRIES)) return 0;
    }
    return -1;
}

void enter_protected_mode() {
    kernel_handoff_page& page = RM.page;
    // The loader's hook replaces the interrupt and NMI disabling below.
    if (page.header_copy.rm_switch_hook) {
        rm_far_call(page.header_copy.rm_switch_hook);
    } else {
        rm_cli();
        RM.port_ops.out8(0x80, 0x70);
        port_delay();
    }
    if (a20_open_gate() != 0) {
        con_puts("A20 gate not responding, unable to boot...\n");
        halt_forever();
    }
    RM.port_ops.out8(0, 0xF0);
    port_delay();
    RM.port_ops.out8(0, 0xF1);
    port_delay();
    RM.port_ops.out8(0xFF, 0xA1);
    port_delay();
    RM.port_ops.out8(0xFB, 0x21);
    port_delay();
    // From here no BIOS call can work, so console output must come earlier.
    rm_lidt(rm_null_idt_pointer);
    const uint32_t seg_base = static_cast<uint32_t>(rm_ds()) * 16;
    // GDTR takes a linear address: DS 0x9000 with offset 0x1234 gives 0x91234, stored as words
    // 0x1234 and 0x0009.
    const uint32_t gdt_base = seg_base + near_off(rm_switch_gdt);
    RM.gdt_pointer[0] = sizeof rm_switch_gdt - 1;
    RM.gdt_pointer[1] = static_cast<uint16_t>(gdt_base);
    RM.gdt_pointer[2] = static_cast<uint16_t>(gdt_base >> 16);
    rm_lgdt(RM.gdt_pointer);
    pm_far_jump(page.header_copy.pm_entry_addr, seg_base + near_off(&page));
}
