// The setup's main sequence, its heap, its port table and the register
// blocks of BIOS calls.
#include "rm.h"

// Runs the setup from its first C++ step to the entry of protected mode. setup_main fills the port
// table and header copy, which the console and command line helpers depend on, then sets the heap
// bounds, checks the processor and runs the hardware queries. The heap is a bump allocator between
// heap_next and heap_limit: users test heap_free, then advance heap_next themselves.
uint32_t heap_next;
uint32_t heap_limit;

namespace {

constexpr uint16_t old_cmdline_magic = 0xA33F;

// Reads a u16 of the setup segment at a fixed offset.
uint16_t seg_rd16(uint32_t off) {
    uint16_t v;
    memcpy(&v, near_ptr(off), 2);
    return v;
}

}  // namespace

void bios_reg_block_init(bios_reg_block* r) {
    memset(r, 0, sizeof *r);
    // Carry starts set, so a BIOS that ignores the call still reports failure.
    r->eflags = 1;
    r->ds = rm_ds();
    r->es = rm_ds();
    r->fs = rm_fs();
    r->gs = rm_gs();
}

void port_delay() { RM.port_ops.out8(0, 0x80); }

// Signed, so a heap_next beyond the limit gives a negative size that fails the callers' checks.
int32_t heap_free() { return static_cast<int32_t>(heap_limit - heap_next); }

void heap_reset() { heap_next = setup_end_offset(); }

uint32_t cmdline_address() { return RM.page.header_copy.cmdline_addr_lo; }
bool cmdline_below_1m() { return cmdline_address() <= 0xFFFFF; }

int32_t setup_flag(const char* name) {
    if (!cmdline_below_1m()) return -1;
    return cmdline_flag(cmdline_address(), name);
}

int32_t setup_value(const char* name, char* buf, int32_t size) {
    if (!cmdline_below_1m()) {
        if (size > 0) buf[0] = 0;
        return -1;
    }
    return cmdline_value(cmdline_address(), name, buf, size);
}

void setup_main() {
    RM.port_ops.in8 = port_in8;
    RM.port_ops.out8 = port_out8;
    RM.port_ops.out16 = port_out16;
    // Equal bounds make an empty heap, which stays so unless the loader declared a heap end.
    heap_next = heap_limit = setup_end_offset();

    boot_header& h = RM.page.header_copy;
    memcpy(&h, near_ptr(0x1f1), sizeof h);

    // A loader of the old protocol leaves the command line's offset at 0x22.
    if (h.cmdline_addr_lo == 0 && seg_rd16(0x20) == old_cmdline_magic) {
        const uint16_t off = seg_rd16(0x22);
        // With a copy size of 0x9100 and DS 0x1000, offset 0x9000 gives 0x19000, while 0x9800
        // gives 0x99800.
        const uint32_t seg = off < h.setup_copy_size ? rm_ds() : 0x9000;
        h.cmdline_addr_lo = seg * 16 + off;
    }

    serial_console_config();
    // A command line beyond 1 MiB cannot be searched for "debug", so the message is printed then
    // too.
    if (!cmdline_below_1m() || setup_flag("debug")) con_puts("early console in setup code\n");

    if (h.load_mode_flags & load_mode_heap_end_valid) {
        const uint32_t declared_end = h.setup_heap_end + 0x200u;
        const uint32_t below_stack = rm_stack_pointer() - SETUP_STACK_RESERVE;
        // The lower bound wins: a declared end of 0xE000 and a stack pointer of 0xFFF0 (less
        // 0x400, 0xFBF0) give 0xE000.
        heap_limit = declared_end < below_stack ? declared_end : below_stack;
        // A stack pointer under 0x400 wraps the subtraction to a huge number, so the heap is left
        // empty.
        if (static_cast<int32_t>(below_stack) < 0) heap_limit = heap_next;
    } else {
        con_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }

    if (cpu_acceptance_check() != 0) {
        con_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        halt_forever();
    }

    bios_reg_block r;
    bios_reg_block_init(&r);
    r.eax = 0xEC00;
    r.ebx = 2;  // the kernel runs in long mode
    bios_call(0x15, &r, nullptr);

    probe_memory_map();
    keyboard_setup();
    ist_query();
    edd_scan();
    video_configure();
    enter_protected_mode();
}
