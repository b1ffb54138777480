// The simulated PC behind the setup's seam (see fake_pc.h).
#include "fake_pc.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace rmsim {
namespace {

// Null until the first reset(), so a test has to call that before pc() or anything that uses it.
machine* the_pc = nullptr;
constexpr uint32_t state_offset = 0x5000;

bool default_bios(machine& m, uint8_t n, bios_reg_block& r) {
    const uint8_t ah = r.ah();
    if (n == 0x10 && ah == 0x0E) {
        m.teletype += static_cast<char>(r.al());
        return true;
    }
    if (n == 0x16 && (ah == 0x00 || ah == 0x01)) {
        // The BIOS tick counter at 0x46C advances only with a key poll or read, which lets a loop
        // that waits on ticks end. It does not wrap at midnight here; a test that needs this does
        // it in its own handler.
        if (m.ticks_per_poll) {
            uint32_t t;
            std::memcpy(&t, m.mem.data() + 0x46C, 4);
            t += m.ticks_per_poll;
            std::memcpy(m.mem.data() + 0x46C, &t, 4);
        }
        if (ah == 0x01) {
            if (m.keys.empty()) {
                // ZF set means no key. The late keys are swapped in after this poll has reported
                // an empty queue, so the next poll is the first to see them.
                r.eflags |= 0x40;
                m.keys.swap(m.late_keys);
            }
            else {
                r.eflags &= ~0x40u;
                r.eax = (r.eax & 0xFFFF0000u) | m.keys.front();
            }
        } else {
            if (m.keys.empty()) throw halted{};  // a blocking read with nothing to come
            r.eax = (r.eax & 0xFFFF0000u) | m.keys.front();
            m.keys.pop_front();
        }
        return true;
    }
    if (n == 0x1A && ah == 0x02) {
        if (m.rtc.empty()) return false;
        // Past the end the last entry repeats while rtc_reads goes on counting, so a list of just
        // 5 is a clock stopped at 5.
        const uint8_t s = m.rtc[m.rtc_reads < m.rtc.size() ? m.rtc_reads : m.rtc.size() - 1];
        ++m.rtc_reads;
        r.edx = (r.edx & 0xFFFF00FFu) | (s << 8);
        r.eflags &= ~1u;
        return true;
    }
    if (n == 0x15 && (r.eax & 0xFFFF) == 0x2401) {
        if (!m.bios_a20) return false;
        m.a20 = true;
        r.eflags &= ~1u;
        r.ah() = 0;
        return true;
    }
    return false;
}

}  // namespace

// A line holds leaf, subleaf, EAX, EBX, ECX and EDX in hex; one that does not parse is skipped.
// The result is false when the file does not open or yields no entry.
bool machine::load_cpuid(const std::string& name) {
    std::ifstream f(std::string(CPUID_DATA_DIR) + "/" + name + ".cpuid");
    std::string line;
    bool any = false;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        uint32_t leaf, sub;
        cpuid_regs v;
        in >> std::hex >> leaf >> sub >> v.a >> v.b >> v.c >> v.d;
        if (in) {
            cpuid[{leaf, sub}] = v;
            any = true;
        }
    }
    return any;
}

machine& pc() { return *the_pc; }

// Deletes the old machine, so references from an earlier reset() or pc() become invalid. The new
// one must be in place before the state is cleared, because the state lies in its memory. Equal
// heap_next and heap_limit make the heap empty.
machine& reset() {
    delete the_pc;
    the_pc = new machine;
    std::memset(&RM, 0, sizeof(setup_state_t));
    RM.port_ops = {port_in8, port_out8, port_out16};
    heap_next = heap_limit = setup_end_offset();
    return *the_pc;
}

// Fills the header in the setup segment, not the copy in the setup state; a test that needs the
// copy takes it afterwards.
void qemu_loader_header(uint32_t cmdline_addr) {
    boot_header& h = pc().header();
    h.setup_sector_count = 0x27;
    h.boot_signature = 0xAA55;
    std::memcpy(h.header_magic, "HdrS", 4);
    h.protocol_level = 0x020F;
    h.load_mode_flags = 0x81;
    h.setup_copy_size = 0x8000;
    h.pm_entry_addr = 0x100000;
    h.setup_heap_end = 0xFE00;
    h.cmdline_addr_lo = cmdline_addr;
    h.requested_video_mode = 0xFFFF;
}

}  // namespace rmsim

using rmsim::pc;

// Worked out on each call, so it follows a new machine or a changed segment: with segment 0x1000
// the state is at linear 0x15000.
setup_state_t& rm_state_ref() { return *reinterpret_cast<setup_state_t*>(rm_segment_base() + rmsim::state_offset); }
uint8_t* rm_segment_base() { return pc().seg_ptr(0); }
uint32_t setup_end_offset() { return (rmsim::state_offset + sizeof(setup_state_t) + 3) & ~3u; }
uint16_t rm_ds() { return pc().seg; }
uint16_t rm_fs() { return pc().fs; }
uint16_t rm_gs() { return pc().gs; }
uint32_t rm_stack_pointer() { return pc().sp; }

// With A20 off, FFFF:0010 is linear 0x100000 and wraps to 0. Wider accesses are built from single
// bytes, so one that straddles 1 MiB wraps in the middle.
uint8_t far_rd8(uint16_t seg, uint32_t off) { return pc().mem[pc().linear(seg, off)]; }
uint16_t far_rd16(uint16_t seg, uint32_t off) { return far_rd8(seg, off) | far_rd8(seg, off + 1) << 8; }
uint32_t far_rd32(uint16_t seg, uint32_t off) { return far_rd16(seg, off) | uint32_t(far_rd16(seg, off + 2)) << 16; }
void far_wr8(uint16_t seg, uint32_t off, uint8_t v) { pc().mem[pc().linear(seg, off)] = v; }
void far_wr16(uint16_t seg, uint32_t off, uint16_t v) {
    far_wr8(seg, off, static_cast<uint8_t>(v));
    far_wr8(seg, off + 1, static_cast<uint8_t>(v >> 8));
}
void far_wr32(uint16_t seg, uint32_t off, uint32_t v) {
    far_wr16(seg, off, static_cast<uint16_t>(v));
    far_wr16(seg, off + 2, static_cast<uint16_t>(v >> 16));
}

extern "C" void bios_call(uint8_t int_no, const bios_reg_block* in, bios_reg_block* out) {
    rmsim::machine& m = pc();
    // Works on a copy, so in and out may be the same block. Changes a test's handler makes before
    // returning false still reach the default BIOS and the caller.
    bios_reg_block r = *in;
    m.calls.emplace_back(int_no, in->eax);
    if (!(m.bios && m.bios(int_no, r))) rmsim::default_bios(m, int_no, r);
    if (out) *out = r;
}

namespace {
rmsim::uart* uart_at(uint16_t port, uint16_t& reg) {
    // Only UARTs a test has put in the map exist, and reg stays unset on a miss.
    for (auto& [base, u] : pc().uarts)
        if (port >= base && port < base + 8) {
            reg = port - base;
            return &u;
        }
    return nullptr;
}
}  // namespace

uint8_t port_in8(uint16_t port) {
    rmsim::machine& m = pc();
    uint16_t reg;
    if (rmsim::uart* u = uart_at(port, reg)) {
        const bool dlab = u->regs[3] & 0x80;
        if (reg == 5) {
            ++u->lsr_reads;
            return u->ready ? 0x60 : 0x00;
        }
        if (dlab && reg == 0) return u->dll;
        if (dlab && reg == 1) return u->dlm;
        return u->regs[reg];
    }
    if (port == 0x64) {
        ++m.kbc_status_reads;
        if (!m.kbc_present) return 0xFF;
        uint8_t s = m.kbc_output.empty() ? 0x00 : 0x01;
        // Each read uses up one busy answer: with kbc_busy at 3, bit 1 is set three times and then
        // clear, so a wait loop can end.
        if (m.kbc_busy) {
            --m.kbc_busy;
            s |= 0x02;
        }
        return s;
    }
    if (port == 0x60 && m.kbc_present && !m.kbc_output.empty()) {
        const uint8_t v = m.kbc_output.front();
        m.kbc_output.pop_front();
        return v;
    }
    if (port == 0x92) return m.port92;
    if (auto it = m.port_values.find(port); it != m.port_values.end()) return it->second;
    if (port == 0x3CC) return 0x67;
    if (port >= 0x3B0 && port <= 0x3DF) return 0;
    return 0xFF;
}

void port_out8(uint8_t v, uint16_t port) {
    rmsim::machine& m = pc();
    // The delay port is logged as an event but not in writes, so a test that expects no writes is
    // not disturbed by delays.
    if (port == 0x80) {
        m.events.push_back("delay");  // the I/O delay port
    } else {
        m.writes.push_back({port, v});
        char e[32];
        std::snprintf(e, sizeof e, "out %#x,%#x", port, v);
        m.events.push_back(e);
    }
    uint16_t reg;
    if (rmsim::uart* u = uart_at(port, reg)) {
        const bool dlab = u->regs[3] & 0x80;
        if (dlab && reg == 0) u->dll = v;
        else if (dlab && reg == 1) u->dlm = v;
        else if (reg == 0) u->out += static_cast<char>(v);
        else u->regs[reg] = v;
        return;
    }
    if (port == 0x64 && m.kbc_present) m.kbc_cmd = v;
    // Command 0xD1 at port 0x64 makes a byte sent to port 0x60 the controller's output port, whose
    // bit 1 is A20.
    if (port == 0x60 && m.kbc_present && m.kbc_cmd == 0xD1 && m.kbc_a20) m.a20 = v & 2;
    if (port == 0x92) {
        // Stored even when the port does not switch A20, so a read returns what was written.
        m.port92 = v;
        if (m.port92_a20) m.a20 = v & 2;
    }
}

void port_out16(uint16_t v, uint16_t port) { pc().writes.push_back({port, v, true}); }

bool cpu_has_cpuid() { return pc().has_cpuid; }
void cpu_cpuid(uint32_t leaf, uint32_t sub, cpuid_regs* r) {
    rmsim::machine& m = pc();
    if (!m.has_cpuid) throw std::logic_error("CPUID on a processor without it");
    ++m.cpuid_calls;
    auto it = m.cpuid.find({leaf, sub});
    // An unknown subleaf falls back to subleaf 0; an unknown leaf reads as zeros.
    if (it == m.cpuid.end()) it = m.cpuid.find({leaf, 0});
    *r = it == m.cpuid.end() ? cpuid_regs{} : it->second;
}
// operator[] adds a zero entry on a first read, and tests that count entries rely on this.
uint64_t cpu_rdmsr(uint32_t msr) { return pc().msr[msr]; }
void cpu_wrmsr(uint32_t msr, uint64_t v) {
    pc().msr[msr] = v;
    // Runs after the value is stored, so a handler can change the CPUID table in answer to the
    // write.
    if (pc().on_wrmsr) pc().on_wrmsr(msr, v);
}
uint32_t cpu_read_cr0() { return pc().cr0; }
void cpu_write_cr0(uint32_t v) { pc().cr0 = v; }
void cpu_x87_probe(uint16_t* status, uint16_t* control) {
    // Without an x87 nothing is stored, and the caller's own starting values stay.
    if (pc().x87) {
        *status = pc().x87_status;
        *control = pc().x87_control;
    }
}
void cpu_pause() {}
void rm_cli() {
    pc().cli = true;
    pc().events.push_back("cli");
}
void rm_lidt(const void* p) {
    // The 6 bytes of limit and base are copied at once, so later changes to the memory at p do not
    // show.
    pc().idtr.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + 6);
    pc().events.push_back("lidt");
}
void rm_lgdt(const void* p) {
    pc().gdtr.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + 6);
    pc().events.push_back("lgdt");
}
void rm_far_call(uint32_t seg_off) {
    char e[32];
    std::snprintf(e, sizeof e, "hook %#x", seg_off);
    pc().events.push_back(e);
}
// The throw takes the place of a jump that does not return; a test reads the entry and page
// addresses from the exception.
void pm_far_jump(uint32_t entry, uint32_t page_linear) { throw rmsim::jumped{entry, page_linear}; }
void halt_forever() { throw rmsim::halted{}; }
