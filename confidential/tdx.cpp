// TDX guest support (see tdx.h).
#include "confidential/tdx.h"

#include "base/cpu_features.h"
#include "base/early_console.h"
#include "hw.h"
#include "libc.h"

namespace {

// Issues TDCALLs and builds on them port I/O by hypercall and the acceptance of memory ranges.
// Each request travels in a register record, which is copied into a zeroed register set, run
// through one TDCALL and, where results matter, copied back. Port operations go through
// tdvmcall_or_halt, which stops the guest when the TDCALL itself fails; page acceptance reports
// failure to its caller instead. The port hooks are installed only after the CPUID signature
// matches.
constexpr uint64_t size_4k = 0x1000, size_2m = 0x200000, size_1g = 0x40000000;

// Copies the registers that the call record and the record of a call name
// alike: RCX, RDX and R8-R11, with `all` also R12-R15, RBX, RDI and RSI.
template <class From, class To>
void copy_registers(const From& f, To& t, bool all) {
    t.rcx = f.rcx;
    t.rdx = f.rdx;
    t.r8 = f.r8;
    t.r9 = f.r9;
    t.r10 = f.r10;
    t.r11 = f.r11;
    if (all) {
        t.r12 = f.r12;
        t.r13 = f.r13;
        t.r14 = f.r14;
        t.r15 = f.r15;
        t.rbx = f.rbx;
        t.rdi = f.rdi;
        t.rsi = f.rsi;
    }
}

hw::tdcall_regs to_regs(uint64_t leaf, const tdx_register_record& r, bool all) {
    // Zeroed first, so with `all` false the registers that are not copied enter the call as 0.
    hw::tdcall_regs x{};
    x.rax = leaf;
    copy_registers(r, x, all);
    return x;
}

// One port hypercall: size 1 or 2 bytes; out = write.
uint64_t port_hypercall(bool out, uint64_t size, uint16_t port, uint64_t value, uint64_t* read) {
    tdx_register_record r;
    memset(&r, 0, sizeof r);
    r.r11 = tdx::vmcall_io_instruction;
    r.r12 = size;
    r.r13 = out ? 1 : 0;
    r.r14 = port;
    r.r15 = out ? value : 0;
    const uint64_t status = tdvmcall_or_halt(r);
    // R11 holds the data read only when the status is 0, so the caller must test the status first.
    if (read) *read = r.r11;
    return status;
}

bool accept_one(uint64_t addr, uint64_t level) {
    tdx_register_record r;
    memset(&r, 0, sizeof r);
    // Callers pass an address aligned to the page size, which leaves the low bits free for the
    // level.
    r.rcx = addr | level;
    return tdcall_inputs_only(tdx::leaf_mem_page_accept, r) == 0;
}

}  // namespace

uint8_t tdvmcall_failure_seen;

bool tdx_guest_cpuid() {
    uint32_t a, b, c, d;
    cpuid_raw(0x21, 0, &a, &b, &c, &d);
    // "Inte" "lTDX" "    "
    return b == 0x65746e49 && d == 0x5844546c && c == 0x20202020;
}

void tdx_detect_install_port_hooks() {
    if (!tdx_guest_cpuid()) return;
    active_port_io.read_byte = tdx_port_read_byte;
    active_port_io.write_byte = tdx_port_write_byte;
    active_port_io.write_word = tdx_port_write_word;
}

uint8_t tdx_port_read_byte(uint16_t port) {
    uint64_t value = 0;
    if (port_hypercall(false, 1, port, 0, &value) != 0) return 0xff;
    return static_cast<uint8_t>(value);
}

void tdx_port_write_byte(uint8_t value, uint16_t port) { port_hypercall(true, 1, port, value, nullptr); }

void tdx_port_write_word(uint16_t value, uint16_t port) { port_hypercall(true, 2, port, value, nullptr); }

uint64_t tdvmcall_or_halt(tdx_register_record& record) {
    // Selects the registers shared with the hypervisor; whatever the caller had in RCX is
    // overwritten.
    record.rcx = tdx::vmcall_exposed_mask;
    // Two results are kept apart: a nonzero TDCALL status halts here, while the hypervisor's own
    // answer in R10 goes back to the caller.
    if (tdcall_all_registers(tdx::leaf_vp_vmcall, record) != 0) tdvmcall_failure_halt();
    return record.r10;
}

void tdvmcall_failure_halt() {
    // The message goes out through the hypercall port operations; if they
    // fail as well, this is entered again from inside fatal_halt.
    if (tdvmcall_failure_seen) hw::halt_forever();
    // Set before the message, so that a failure while printing halts instead of recursing.
    tdvmcall_failure_seen = 1;
    fatal_halt("TDVMCALL failed. TDX module bug?");
}

uint64_t tdcall_all_registers(uint64_t leaf, tdx_register_record& record) {
    hw::tdcall_regs x = to_regs(leaf, record, true);
    const uint64_t status = hw::tdcall(&x);
    copy_registers(x, record, true);
    return status;
}

uint64_t tdcall_inputs_only(uint64_t leaf, const tdx_register_record& record) {
    hw::tdcall_regs x = to_regs(leaf, record, false);
    return hw::tdcall(&x);
}

uint64_t tdcall_with_outputs(uint64_t leaf, tdx_register_record& record) {
    hw::tdcall_regs x = to_regs(leaf, record, false);
    const uint64_t status = hw::tdcall(&x);
    copy_registers(x, record, false);
    return status;
}

// Takes the largest page that alignment and remaining length allow, falling back to a smaller one
// when refused. From 0x1ff000 to 0x401000 it accepts 4 KiB, 2 MiB at 0x200000, then 4 KiB at
// 0x400000. An empty range succeeds; after a false return, the pages already accepted stay so.
bool tdx_accept_span(uint64_t start, uint64_t end) {
    uint64_t cur = start;
    while (cur < end) {
        const uint64_t remaining = end - cur;
        if ((cur & (size_1g - 1)) == 0 && remaining >= size_1g && accept_one(cur, tdx::accept_level_1g)) {
            cur += size_1g;
            continue;
        }
        if ((cur & (size_2m - 1)) == 0 && remaining >= size_2m && accept_one(cur, tdx::accept_level_2m)) {
            cur += size_2m;
            continue;
        }
        if ((cur & (size_4k - 1)) != 0 || remaining < size_4k) return false;
        if (!accept_one(cur, tdx::accept_level_4k)) return false;
        cur += size_4k;
    }
    return true;
}
