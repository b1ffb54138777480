// A simulated PC for the real-mode setup's host build: 1 MiB and 64 KiB of
// memory with the A20 wrap, a scripted BIOS behind the setup's one gateway
// (teletype, keyboard, clock, and whatever a test adds), a 16550 UART, the
// keyboard controller and port 0x92 for the A20 line, and a processor with
// a CPUID table, MSRs and CR0.  Leaving real mode and halting end the run
// with an exception the test catches.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rm.h"

namespace rmsim {

struct halted {};
struct jumped {
    uint32_t entry, page_linear;
};

struct port_write {
    uint16_t port;
    uint16_t value;
    bool word = false;  // a 16-bit write
};

struct uart {
    uint8_t regs[8] = {};
    uint8_t dll = 0, dlm = 0;
    bool ready = true;  // transmitter empty
    uint32_t lsr_reads = 0;
    std::string out;
};

struct machine {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x110000, 0);
    uint16_t seg = 0x1000;
    uint16_t fs = 0, gs = 0;  // the loader's FS and GS
    uint32_t sp = 0xFFF0;
    bool a20 = false;

    // BIOS.  A test's handler runs first; it returns true when it answered.
    // An unanswered call leaves the block as it was (carry stays set).
    std::function<bool(uint8_t, bios_reg_block&)> bios;
    std::vector<std::pair<uint8_t, uint32_t>> calls;  // interrupt, EAX
    std::string teletype;
    // Keyboard: keys waiting, and keys typed later: those arrive when a
    // poll has found the queue empty (after a drain of the waiting ones).
    std::deque<uint16_t> keys;
    std::deque<uint16_t> late_keys;
    std::vector<uint8_t> rtc;  // seconds, one per clock read; the last repeats
    size_t rtc_reads = 0;
    uint32_t ticks_per_poll = 0;  // BIOS tick counter advance per key poll
    bool bios_a20 = true;         // int 15h AX=2401 works

    // Ports.
    std::map<uint16_t, uart> uarts;
    // What other ports read (VGA registers read 0, the miscellaneous
    // output register a colour card's 0x67; anything else 0xFF).
    std::map<uint16_t, uint8_t> port_values;
    std::vector<port_write> writes;
    bool kbc_present = true;
    bool kbc_a20 = true;  // the 8042 output port switches A20
    uint8_t kbc_cmd = 0;
    uint8_t port92 = 0;
    bool port92_a20 = true;  // port 0x92 bit 1 switches A20
    uint32_t kbc_status_reads = 0;
    std::deque<uint8_t> kbc_output;  // bytes waiting at port 0x60 (status bit 0)
    uint32_t kbc_busy = 0;           // status reads with the input buffer full (bit 1)

    // Processor.
    bool has_cpuid = true;
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;
    std::map<uint32_t, uint64_t> msr;
    std::function<void(uint32_t, uint64_t)> on_wrmsr;
    uint32_t cr0 = 0x10;
    bool x87 = true;
    uint16_t x87_status = 0, x87_control = 0x037F;  // what FNSTSW/FNSTCW store
    uint32_t cpuid_calls = 0;
    bool cli = false;
    std::vector<uint8_t> gdtr, idtr;
    std::vector<std::string> events;  // cli, lidt, lgdt, hook, port writes ("delay" for port 0x80) in order

    uint32_t linear(uint16_t s, uint32_t off) const {
        uint32_t l = s * 16u + off;
        return a20 ? l : (l & 0xFFFFF);
    }
    uint8_t* seg_ptr(uint32_t off) { return mem.data() + seg * 16u + off; }
    void put_cmdline(uint32_t addr, const std::string& s) {
        std::copy(s.begin(), s.end(), mem.begin() + addr);
        mem[addr + s.size()] = 0;
    }
    boot_header& header() { return *reinterpret_cast<boot_header*>(seg_ptr(0x1f1)); }
    void set_cpuid(uint32_t leaf, cpuid_regs r, uint32_t sub = 0) { cpuid[{leaf, sub}] = r; }
    // A register image from a recording of tests/unit/cpu/data.
    bool load_cpuid(const std::string& name);
};

machine& pc();
// A fresh machine and a fresh setup state (as after the entry's clearing),
// with the port table filled and the heap empty.
machine& reset();
// A typical loader's header in the setup segment: QEMU's -kernel.
void qemu_loader_header(uint32_t cmdline_addr);

}  // namespace rmsim
