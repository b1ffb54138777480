/*
 * Holds the one simulated machine and implements the hardware functions of namespace hw on top of
 * it. Port accesses are routed through port_map to a device, and physical addresses are resolved
 * by searching the machine's regions. Other accesses work on plain fields, tables and logs, with
 * optional hooks through which a platform model can step in. The functions fetch the machine anew
 * when called, so a reset() between two calls takes effect at once.
 */
#include "sim_machine.h"

#include <cstring>

namespace sim {

namespace {
std::unique_ptr<machine> g_machine;
}

machine& current() {
    if (!g_machine) g_machine = std::make_unique<machine>();
    return *g_machine;
}

machine& reset() {
    // The earlier machine is destroyed here, so references to it, its devices and pointers from
    // add_memory become invalid.
    g_machine = std::make_unique<machine>();
    return *g_machine;
}

uint32_t uart16550::read(uint16_t port, int) {
    if (!present) return 0xff;
    // While bit 7 of the line control register is set, the first two ports reach the divisor
    // instead of the data and interrupt registers.
    const bool dlab = lcr & 0x80;
    switch (port - base) {
        case 0: return dlab ? (divisor & 0xff) : 0;  // receive buffer: empty
        case 1: return dlab ? (divisor >> 8) : ier;
        case 2: return 0xc1;                          // FIFOs enabled, no interrupt
        case 3: return lcr;
        case 4: return mcr;
        // Always ready, so a driver that polls before sending a byte never waits.
        case 5: return 0x60;                          // transmitter empty and idle
        case 6: return 0xb0;
        case 7: return scr;
    }
    return 0xff;
}

void uart16550::write(uint16_t port, int, uint32_t value) {
    if (!present) return;
    const uint8_t v = static_cast<uint8_t>(value);
    const bool dlab = lcr & 0x80;
    switch (port - base) {
        case 0:
            // With the latch bit set, writing 0x0c here and 0 to the next port makes the divisor
            // 0x000c, and nothing is added to output.
            if (dlab)
                divisor = static_cast<uint16_t>((divisor & 0xff00) | v);
            else
                output.push_back(static_cast<char>(v));
            break;
        case 1:
            if (dlab)
                divisor = static_cast<uint16_t>((divisor & 0x00ff) | (v << 8));
            else
                ier = v;
            break;
        case 2: fcr = v; break;
        case 3: lcr = v; break;
        case 4: mcr = v; break;
        case 7: scr = v; break;
    }
}

uint8_t* machine::add_memory(uint64_t base, uint64_t size) {
    auto r = std::make_unique<region>();
    r->base = base;
    r->bytes.assign(size, 0);
    // The region is allocated on its own, so this pointer stays valid when more regions are added.
    uint8_t* p = r->bytes.data();
    memory.push_back(std::move(r));
    return p;
}

uint8_t* machine::mem(uint64_t addr) {
    // Later regions shadow earlier ones.
    for (auto it = memory.rbegin(); it != memory.rend(); ++it) {
        region& r = **it;
        // Comparing the distance from the base avoids the overflow that base + size could have
        // near the top of the address space. The pointer is good only up to the end of this
        // region.
        if (addr >= r.base && addr - r.base < r.bytes.size()) return r.bytes.data() + (addr - r.base);
    }
    for (const auto& [base, size] : identity_ranges)
        if (addr >= base && addr - base < size) return reinterpret_cast<uint8_t*>(addr);
    return nullptr;
}

void machine::add_identity(const void* p, uint64_t size) {
    // The host address serves as the guest address. The memory is not owned, so it must outlive
    // its use through the machine.
    identity_ranges.emplace_back(reinterpret_cast<uint64_t>(p), size);
}

uart16550& machine::add_uart(uint16_t base) {
    auto u = std::make_unique<uart16550>(base);
    uart16550& ref = *u;
    // Only the raw pointer goes into the port map; devices keeps the UART alive.
    attach(u.get(), base, 8);
    devices.push_back(std::move(u));
    return ref;
}

void machine::attach(port_device* dev, uint16_t first, uint16_t count) {
    // A later device takes over ports that are already mapped, and the port number wraps after
    // 0xffff.
    for (uint16_t i = 0; i < count; ++i) port_map[static_cast<uint16_t>(first + i)] = dev;
}

}  // namespace sim

// The host build's definitions of the seam.
namespace hw {

using sim::current;

static uint32_t port_read(uint16_t port, int width) {
    auto& m = current();
    // A port without a device reads as all ones in the width of the access.
    uint32_t v = width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffffu;
    auto it = m.port_map.find(port);
    if (it != m.port_map.end()) v = it->second->read(port, width);
    m.port_log.push_back({port, width, false, v});
    return v;
}

static void port_write(uint16_t port, int width, uint32_t value) {
    auto& m = current();
    // Logged before the device sees it, so the entry exists even if the device throws.
    m.port_log.push_back({port, width, true, value});
    auto it = m.port_map.find(port);
    if (it != m.port_map.end()) it->second->write(port, width, value);
}

uint8_t inb(uint16_t port) { return static_cast<uint8_t>(port_read(port, 1)); }
uint16_t inw(uint16_t port) { return static_cast<uint16_t>(port_read(port, 2)); }
uint32_t inl(uint16_t port) { return port_read(port, 4); }
void outb(uint16_t port, uint8_t v) { port_write(port, 1, v); }
void outw(uint16_t port, uint16_t v) { port_write(port, 2, v); }
void outl(uint16_t port, uint32_t v) { port_write(port, 4, v); }
void io_delay() {}

// The hook has the first say, then an entry for the exact subleaf, then the wildcard entry; an
// unlisted leaf returns zeros.
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    auto& m = current();
    if (m.cpuid_hook) {
        cpuid_result r{};
        if (m.cpuid_hook(leaf, subleaf, &r)) return r;
    }
    auto it = m.cpuid_leaves.find((uint64_t(leaf) << 32) | subleaf);
    if (it != m.cpuid_leaves.end()) return it->second;
    it = m.cpuid_leaves.find((uint64_t(leaf) << 32) | sim::machine::cpuid_any_subleaf);
    if (it != m.cpuid_leaves.end()) return it->second;
    return {0, 0, 0, 0};
}

uint64_t rdmsr(uint32_t msr) {
    auto& m = current();
    uint64_t v = 0;
    if (m.msr_read_hook && m.msr_read_hook(msr, &v)) return v;
    auto it = m.msrs.find(msr);
    // An MSR that was never written reads as 0 instead of faulting.
    return it == m.msrs.end() ? 0 : it->second;
}

void wrmsr(uint32_t msr, uint64_t value) {
    auto& m = current();
    m.msr_writes.emplace_back(msr, value);
    m.msrs[msr] = value;
    // The hook runs after the value is stored, so it can read or replace it, and a throw does not
    // undo the write.
    if (m.msr_write_hook) m.msr_write_hook(msr, value);
}

uint64_t xgetbv(uint32_t index) {
    auto& m = current();
    // CR4 bit 18 is OSXSAVE; without it the instruction is undefined, so code must enable it
    // first.
    if (!(m.cr4 & (1u << 18)) || index != 0) throw std::logic_error("XGETBV: #UD");
    return m.xcr0;
}

uint64_t read_cr0() { return current().cr0; }
uint64_t read_cr2() { return current().cr2; }
uint64_t read_cr3() { return current().cr3; }
uint64_t read_cr4() { return current().cr4; }
void write_cr0(uint64_t v) { current().cr0 = v; }
void write_cr3(uint64_t v) {
    current().cr3 = v;
    current().cr3_writes.push_back(v);
    if (current().on_cr3_write) current().on_cr3_write(v);
}
void write_cr4(uint64_t v) { current().cr4 = v; }
uint64_t read_flags() { return current().flags; }
// Bit 9 is the interrupt flag. The mask is widened to 64 bits before it is inverted, so the other
// flags survive.
void irq_disable() { current().flags &= ~uint64_t(0x200); }
void irq_enable() { current().flags |= 0x200; }

void lidt(const desc_ptr& d) { current().idt = d; }
void lgdt(const desc_ptr& d) { current().gdt = d; }
desc_ptr sidt() { return current().idt; }
desc_ptr sgdt() { return current().gdt; }

bool rdrand64(uint64_t* value) {
    auto& m = current();
    // Values are handed out once each in list order, and an empty list counts as failure, so a
    // test must supply as many as the code will draw.
    if (m.rdrand_always_fails || m.rdrand_values.empty()) {
        *value = 0;
        return false;
    }
    *value = m.rdrand_values.front();
    m.rdrand_values.erase(m.rdrand_values.begin());
    return true;
}

uint64_t rdtsc() {
    auto& m = current();
    // Time moves only when it is read: from 100 with a step of 10, two reads give 110 and 120. A
    // wait loop therefore needs a nonzero step to end.
    m.tsc += m.tsc_step;
    return m.tsc;
}

void invlpg(uint64_t addr) { current().invlpg_log.push_back(addr); }
void clflush(const volatile void* addr) {
    current().clflush_log.push_back(reinterpret_cast<uint64_t>(addr));
}
void wbinvd() { ++current().wbinvd_count; }
void mfence() {}

void cpu_halt() { ++current().halt_count; }
void halt_forever() {
    current().halted_forever = true;
    // The exception hands control back to the test, as code after a final halt must not run;
    // cpu_halt by contrast just counts and returns.
    throw sim::halted();
}
void halt_forever_on_stack(uint64_t stack_pointer) {
    // The stack pointer is only recorded; the host stack stays in use.
    current().halt_stack_pointer = stack_pointer;
    halt_forever();
}

void vmgexit() {
    auto& m = current();
    ++m.vmgexit_count;
    if (m.on_vmgexit) m.on_vmgexit();
}

void vmgexit_with_gprs(vmgexit_gprs* regs) {
    auto& m = current();
    // The registers are visible to hooks only during this exit, which is how the SVSM model reads
    // and answers them. The pointer is cleared on a throw too, since it may refer to the caller's
    // stack.
    m.vmgexit_regs = regs;
    try {
        vmgexit();
    } catch (...) {
        m.vmgexit_regs = nullptr;
        throw;
    }
    m.vmgexit_regs = nullptr;
}

uint32_t pvalidate(uint64_t vaddr, bool huge, bool validate, bool* no_change) {
    auto& m = current();
    *no_change = false;
    // Without a hook the instruction reports success and a change.
    if (m.on_pvalidate) return m.on_pvalidate(vaddr, huge, validate, no_change);
    return 0;
}

uint32_t rmpadjust(uint64_t vaddr, bool huge, uint64_t attrs) {
    auto& m = current();
    if (m.on_rmpadjust) return m.on_rmpadjust(vaddr, huge, attrs);
    return 0;
}

uint64_t tdcall(tdcall_regs* regs) {
    auto& m = current();
    if (m.on_tdcall) regs->rax = m.on_tdcall(regs);
    else regs->rax = ~uint64_t(0);
    return regs->rax;
}

void* phys_ptr(uint64_t addr) {
    auto& m = current();
    // The hook sees the start address once for each pointer requested, not each byte used through
    // it. Code that calls mem() directly, as the platform model does, is not reported.
    if (m.on_phys_access) m.on_phys_access(addr);
    return m.mem(addr);
}

}  // namespace hw
