// A simulated PC for host tests: the host build's side of the hardware seam
// (include/hw.h).  Tests reset it, set it up (CPUID leaves, MSRs, physical
// memory, devices, hooks for the confidential-guest instructions), run image
// code and then read what the code did (UART output, port writes, MSR
// writes, halts).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw.h"

namespace sim {

// Thrown by hw::halt_forever(): the image code stopped for good.
struct halted : std::runtime_error {
    halted() : std::runtime_error("processor halted") {}
};

// A device that claims a range of I/O ports.
struct port_device {
    virtual ~port_device() = default;
    virtual uint32_t read(uint16_t port, int width) = 0;
    virtual void write(uint16_t port, int width, uint32_t value) = 0;
};

// A 16550 UART: registers with the divisor latch, and everything written
// to the transmit register recorded.
struct uart16550 : port_device {
    explicit uart16550(uint16_t base) : base(base) {}
    uint16_t base;
    std::string output;             // bytes transmitted
    uint8_t ier = 0, lcr = 0, mcr = 0, fcr = 0, scr = 0;
    uint16_t divisor = 0;
    bool present = true;            // false: reads float high (0xff)
    uint32_t read(uint16_t port, int width) override;
    void write(uint16_t port, int width, uint32_t value) override;
};

struct port_access {
    uint16_t port;
    int width;  // 1, 2 or 4
    bool is_write;
    uint32_t value;
};

struct machine {
    // CPUID: key (leaf << 32 | subleaf).  A leaf listed with subleaf
    // cpuid_any_subleaf answers every subleaf.  Missing leaves read zero.
    static constexpr uint32_t cpuid_any_subleaf = 0xffffffffu;
    std::map<uint64_t, hw::cpuid_result> cpuid_leaves;
    // When set, CPUID asks it first (a simulated platform routes CPUID
    // through the guest's #VC handler this way); false: the table answers.
    std::function<bool(uint32_t leaf, uint32_t subleaf, hw::cpuid_result* out)> cpuid_hook;
    void set_cpuid(uint32_t leaf, hw::cpuid_result r, uint32_t subleaf = cpuid_any_subleaf) {
        cpuid_leaves[(uint64_t(leaf) << 32) | subleaf] = r;
    }

    // MSRs.  Reading an MSR that is not in the map reads 0 unless
    // msr_read_hook says otherwise; every write is recorded.
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    std::function<bool(uint32_t msr, uint64_t* value)> msr_read_hook;
    std::function<void(uint32_t msr, uint64_t value)> msr_write_hook;

    // Control registers, flags and descriptor tables.
    uint64_t cr0 = 0x80000011, cr2 = 0, cr3 = 0, cr4 = 0x20, flags = 0x2;
    uint64_t xcr0 = 1;  // XGETBV(0); reading it with CR4.OSXSAVE clear throws
    hw::desc_ptr idt{0, 0}, gdt{0, 0};
    std::vector<uint64_t> cr3_writes;
    // Called after every CR3 write (a test can change what memory reads
    // as under the new tables).
    std::function<void(uint64_t)> on_cr3_write;

    // Sparse physical memory: regions of host memory that stand for
    // physical ranges.  hw::phys_ptr(addr) finds the region holding addr.
    struct region {
        uint64_t base;
        std::vector<uint8_t> bytes;
    };
    std::vector<std::unique_ptr<region>> memory;
    // Backs [base, base + size) with zeroed bytes and returns them.
    uint8_t* add_memory(uint64_t base, uint64_t size);
    uint8_t* mem(uint64_t addr);  // null when not backed
    // Host memory that stands for itself: [p, p + size) is physical memory
    // at the host address p.  Image globals that the code hands out as
    // physical addresses (its own pages under an identity map) register
    // themselves this way.
    void add_identity(const void* p, uint64_t size);
    std::vector<std::pair<uint64_t, uint64_t>> identity_ranges;
    // Called by hw::phys_ptr with every address looked up.
    std::function<void(uint64_t addr)> on_phys_access;

    // Port devices; accesses to a port no device claims are recorded in
    // port_log like every other access, and reads of it give all ones.
    std::map<uint16_t, port_device*> port_map;
    std::vector<std::unique_ptr<port_device>> devices;
    std::vector<port_access> port_log;
    uart16550& add_uart(uint16_t base);
    void attach(port_device* dev, uint16_t first, uint16_t count);

    // Time and randomness.  rdtsc advances by tsc_step on every read;
    // rdrand takes values from the queue and fails when it is empty.
    uint64_t tsc = 0, tsc_step = 1000;
    std::vector<uint64_t> rdrand_values;
    bool rdrand_always_fails = false;

    // Cache and TLB operations, recorded.
    std::vector<uint64_t> invlpg_log;
    std::vector<uint64_t> clflush_log;
    int wbinvd_count = 0;

    // Halts: cpu_halt is counted; halt_forever throws sim::halted, and so
    // does halt_forever_on_stack, which records its stack pointer.
    int halt_count = 0;
    bool halted_forever = false;
    uint64_t halt_stack_pointer = 0;

    // Confidential-guest instructions: hooks set by the tests' simulated
    // hypervisor and TDX module.  Without a hook VMGEXIT does nothing,
    // PVALIDATE and RMPADJUST succeed and TDCALL returns all ones.
    std::function<void()> on_vmgexit;
    // During a VMGEXIT made with registers (hw::vmgexit_with_gprs): the
    // registers, which the hypervisor's side may read and change; null
    // during a plain VMGEXIT.
    hw::vmgexit_gprs* vmgexit_regs = nullptr;
    std::function<uint32_t(uint64_t vaddr, bool huge, bool validate, bool* no_change)> on_pvalidate;
    std::function<uint32_t(uint64_t vaddr, bool huge, uint64_t attrs)> on_rmpadjust;
    std::function<uint64_t(hw::tdcall_regs*)> on_tdcall;
    int vmgexit_count = 0;
};

// The machine the seam talks to.  reset() gives a fresh one.
machine& current();
machine& reset();

}  // namespace sim
