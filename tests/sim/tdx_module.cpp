/*
 * Answers TDCALLs for a simulated machine. The constructor installs the machine's on_tdcall hook,
 * which counts each call and dispatches on RAX: hypercalls are logged and may reach the machine's
 * port devices, while page acceptance updates a set of 4 KiB frames and logs its result. Status
 * travels on two levels, the module's own as the return value and the host's in R10.
 */
#include "tdx_module.h"

namespace sim {

namespace {
// The module whose hook the machine holds.
const tdx_module* installed = nullptr;
constexpr uint64_t frame = 0x1000;
// Each level is 512 times the one below: 0x1000, 0x200000, 0x40000000.
constexpr uint64_t level_size(uint32_t level) { return frame << (9 * level); }
}  // namespace

tdx_module::tdx_module(machine& m) : m_(m) {
    m_.on_tdcall = [this](hw::tdcall_regs* r) { return on_tdcall(r); };
    installed = this;
}

tdx_module::~tdx_module() {
    // A replacement module can be constructed before the old one is destroyed; the old one must
    // then leave the new hook in place.
    if (installed != this) return;
    installed = nullptr;
    if (&current() == &m_) m_.on_tdcall = nullptr;
}

void tdx_module::make_td() {
    // "IntelTDX    " in EBX, EDX, ECX.
    m_.set_cpuid(0x21, {0, 0x65746e49, 0x20202020, 0x5844546c});
}

bool tdx_module::is_accepted(uint64_t gpa, uint64_t size) const {
    for (uint64_t a = gpa; a < gpa + size; a += frame)
        if (!accepted.count(a)) return false;
    return true;
}

uint64_t tdx_module::on_tdcall(hw::tdcall_regs* r) {
    ++tdcalls;
    if (fail_every_tdcall) return operand_invalid;
    switch (r->rax) {
        case 0: return vp_vmcall(r);
        case 6: return page_accept(r->rcx);
        default: return operand_invalid;
    }
}

uint64_t tdx_module::vp_vmcall(hw::tdcall_regs* r) {
    vmcalls.push_back(*r);
    const uint64_t mask = r->rcx;
    // RAX, RCX and RSP are never handed to the host; R10 to R15 carry every
    // standard hypercall.
    if (mask & 0x13) return operand_invalid;
    if ((mask & 0xfc00) != 0xfc00) return operand_invalid;

    uint64_t status = vmcall_invalid_operand;
    uint64_t r11 = junk;
    if (r->r10 == 0 && r->r11 == 30) {
        const int size = static_cast<int>(r->r12);
        const bool out = r->r13 == 1;
        const uint16_t port = static_cast<uint16_t>(r->r14);
        // Tests the full registers because port is already cut to 16 bits: R14 = 0x103f8 would
        // otherwise reach port 0x3f8.
        if ((size == 1 || size == 2 || size == 4) && r->r13 <= 1 && r->r14 <= 0xffff) {
            auto dev = m_.port_map.find(port);
            const uint64_t width_mask = (uint64_t(1) << (8 * size)) - 1;
            if (out) {
                if (dev != m_.port_map.end()) dev->second->write(port, size, static_cast<uint32_t>(r->r15 & width_mask));
                io.push_back({port, size, true, r->r15});
            } else {
                const uint64_t v = dev != m_.port_map.end() ? dev->second->read(port, size) : width_mask;
                io.push_back({port, size, false, v & width_mask});
                // The value in the low bits; a host may leave the rest.
                r11 = (junk & ~width_mask) | (v & width_mask);
            }
            status = vmcall_success;
        }
    }
    // An injected status replaces the result after the I/O was done, so the device and the io log
    // still see the access.
    if (vmcall_status != vmcall_success) status = vmcall_status;
    // Exposed registers the host does not answer in come back changed.
    r->rdx = r->rbx = r->rsi = r->rdi = r->r8 = r->r9 = junk;
    r->r12 = r->r13 = r->r14 = r->r15 = junk;
    r->r10 = status;
    r->r11 = r11;
    return success;
}

uint64_t tdx_module::page_accept(uint64_t rcx) {
    const uint32_t level = rcx & 7;
    const uint64_t gpa = rcx & 0x000ffffffffff000ull;
    uint64_t status = success;
    // Bits 3 to 11 must be clear and the address aligned to its level: 0x201000 at level 1 leaves
    // 0x1000 and is refused.
    if (level > 2 || (rcx & 0xff8) || (gpa & (level_size(level) - 1))) {
        status = operand_invalid;
    } else if (refuse_level.count(level)) {
        status = page_size_mismatch;
    } else {
        const uint64_t size = level_size(level);
        bool any = false;
        // One accepted frame refuses the whole page, and nothing is inserted.
        for (uint64_t a = gpa; a < gpa + size && !any; a += frame) any = accepted.count(a) != 0;
        if (any) {
            status = level == 0 ? page_already_accepted : page_size_mismatch;
        } else {
            for (uint64_t a = gpa; a < gpa + size; a += frame) accepted.insert(a);
        }
    }
    accepts.push_back({gpa, level, status});
    return status;
}

}  // namespace sim
