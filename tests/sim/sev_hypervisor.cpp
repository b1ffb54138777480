/*
 * Answers a guest's VMGEXITs from the value in the simulated GHCB MSR. The constructor fills the
 * handler table and hooks vmgexit into the machine. Each exit reads the MSR, has answer choose a
 * handler by the low 12 bits and apply an override, then stores the response and logs the exit.
 * The built-in handlers read the configuration fields at each request, so tests can change them
 * after construction.
 */
#include "sev_hypervisor.h"

namespace sim {

namespace {

// Subleaf 0 is tried before the any-subleaf entry; an unknown leaf reads as zeros.
hw::cpuid_result machine_cpuid(const machine& m, uint32_t leaf) {
    auto it = m.cpuid_leaves.find(uint64_t(leaf) << 32);
    if (it != m.cpuid_leaves.end()) return it->second;
    it = m.cpuid_leaves.find((uint64_t(leaf) << 32) | machine::cpuid_any_subleaf);
    if (it != m.cpuid_leaves.end()) return it->second;
    return {0, 0, 0, 0};
}

}  // namespace

sev_hypervisor::sev_hypervisor(machine& m) : m_(m) {
    // SEV information: GHCBData[63:48] highest, [47:32] lowest protocol
    // version, [31:24] encryption-bit position.
    handlers[sev_info_req] = [this](uint64_t) -> std::optional<uint64_t> {
        // The defaults, versions 1 to 2 and bit 51, give 0x0002000133000001.
        return (uint64_t(protocol_max) << 48) | (uint64_t(protocol_min) << 32) |
               (uint64_t(cbit_position) << 24) | sev_info_resp;
    };
    // CPUID: GHCBData[31:30] register, [63:32] leaf.  Response [63:32]
    // the register's value.
    handlers[cpuid_req] = [this](uint64_t req) -> std::optional<uint64_t> {
        // For example, 0x8000001f40000004 asks for register 1, EBX, of leaf 0x8000001f.
        return cpuid_response(static_cast<uint32_t>(req >> 32), (req >> 30) & 3);
    };
    // Register GHCB GPA: GHCBData[63:12] frame; the response echoes the
    // frame, or all ones on refusal.
    handlers[register_gpa_req] = [this](uint64_t req) -> std::optional<uint64_t> {
        const uint64_t frame = req >> 12;
        if (refuse_gpa_registration) return (0xfffffffffffffull << 12) | register_gpa_resp;
        registered_gpas.push_back(frame << 12);
        return (frame << 12) | register_gpa_resp;
    };
    // SNP page state change: GHCBData[51:12] frame, [55:52] operation (1
    // private, 2 shared).  Response [63:32] error code.
    handlers[psc_req] = [this](uint64_t req) -> std::optional<uint64_t> {
        // The 40-bit mask keeps the operation in bits 52 to 55 out of the frame. page_state is
        // keyed by this frame number, not by the address.
        const uint64_t frame = (req >> 12) & 0xffffffffffull;
        const uint32_t op = (req >> 52) & 0xf;
        if (psc_error == 0 && (op == 1 || op == 2)) page_state[frame] = op;
        // A configured psc_error wins; otherwise an operation other than 1 or 2 answers error 1.
        // In both cases page_state is left alone.
        const uint32_t err = psc_error ? psc_error : (op == 1 || op == 2) ? 0 : 1;
        return (uint64_t(err) << 32) | psc_resp;
    };
    // SNP run at VMPL: GHCBData[39:32] VMPL.  Response [63:32] error code.
    handlers[run_vmpl_req] = [this](uint64_t req) -> std::optional<uint64_t> {
        // Runs before run_vmpl_error is read, so the callback can still choose the error for this
        // very request.
        if (on_run_vmpl) on_run_vmpl((req >> 32) & 0xff);
        return (uint64_t(run_vmpl_error) << 32) | run_vmpl_resp;
    };
    // Hypervisor features: response GHCBData[63:12] bitmap.
    handlers[hv_features_req] = [this](uint64_t) -> std::optional<uint64_t> {
        return (hv_features << 12) | hv_features_resp;
    };
    // Termination: GHCBData[15:12] reason set, [23:16] reason code.  No
    // response.
    handlers[terminate_req] = [this](uint64_t req) -> std::optional<uint64_t> {
        terminations.push_back({uint32_t((req >> 12) & 0xf), uint32_t((req >> 16) & 0xff)});
        return std::nullopt;
    };

    m_.on_vmgexit = [this] { vmgexit(); };
}

sev_hypervisor::~sev_hypervisor() {
    // Only addresses are compared here, so a machine that is no longer current is left untouched.
    if (&current() == &m_) m_.on_vmgexit = nullptr;
}

void sev_hypervisor::override_answer(uint16_t c, answer_fn fn, int count) {
    overrides_[c].push_back({std::move(fn), count});
}

void sev_hypervisor::answer_with(uint16_t c, uint64_t value, int count) {
    override_answer(c, [value](uint64_t, uint64_t) { return value; }, count);
}

uint32_t sev_hypervisor::cpuid_register(uint32_t leaf, unsigned reg) const {
    const hw::cpuid_result r = cpuid_source ? cpuid_source(leaf) : machine_cpuid(m_, leaf);
    switch (reg & 3) {
        case 0: return r.eax;
        case 1: return r.ebx;
        case 2: return r.ecx;
        default: return r.edx;
    }
}

uint64_t sev_hypervisor::cpuid_response(uint32_t leaf, unsigned reg) const {
    return (uint64_t(cpuid_register(leaf, reg)) << 32) | cpuid_resp;
}

void sev_hypervisor::set_sev_guest(uint64_t status) {
    set_sev_status(status);
    uint32_t eax = 0x2;                 // SEV
    if (status & 2) eax |= 1u << 3;     // SEV-ES
    if (status & 4) eax |= 1u << 4;     // SEV-SNP
    m_.set_cpuid(0x80000000, {0x8000001f, 0x68747541, 0x444d4163, 0x69746e65});
    // Status 7 gives EAX 0x1b, and bit position 51 gives EBX 0x73. The position is copied now: a
    // later change of cbit_position needs another call.
    m_.set_cpuid(0x8000001f, {eax | 1, uint32_t(cbit_position & 0x3f) | (1u << 6), 0x1fd, 0x1});
}

uint64_t sev_hypervisor::ghcb_msr_value() const {
    auto it = m_.msrs.find(ghcb_msr);
    return it == m_.msrs.end() ? 0 : it->second;
}

std::optional<uint64_t> sev_hypervisor::answer(uint64_t value, uint16_t c, bool* handled) {
    if (c == ghcb_gpa) {
        *handled = static_cast<bool>(ghcb_page_handler);
        // The low 12 bits are zero here, so the whole value is the page's address. Overrides are
        // not consulted.
        if (ghcb_page_handler) ghcb_page_handler(value);
        return std::nullopt;
    }
    std::optional<uint64_t> proper;
    auto h = handlers.find(c);
    *handled = h != handlers.end() && h->second;
    // Runs even if an override then replaces the response, so its side effects, such as a recorded
    // termination or page state, still happen.
    if (*handled) proper = h->second(value);

    auto o = overrides_.find(c);
    if (o != overrides_.end()) {
        // The first entry with uses left wins, in the order added. Spent entries stay at 0 and are
        // skipped; a negative count never runs down, so entries added after it for the same code
        // are not reached.
        for (override_entry& e : o->second) {
            if (e.remaining == 0) continue;
            if (e.remaining > 0) --e.remaining;
            // Without a proper response, as for a termination, the override gets the request value
            // in its place, and its result still goes into the MSR.
            return e.fn(value, proper.value_or(value));
        }
    }
    return proper;
}

void sev_hypervisor::vmgexit() {
    const uint64_t value = ghcb_msr_value();
    const uint16_t c = value & 0xfff;
    bool handled = false;
    const std::optional<uint64_t> response = answer(value, c, &handled);
    // Written straight into the MSR map: the hypervisor's write is not one
    // of the guest's WRMSRs.
    if (response) m_.msrs[ghcb_msr] = *response;
    // Logged once the handler is done, so exits made from inside a handler come first, and one
    // whose handler throws is not logged. The MSR is read again because without a response it
    // keeps what it held.
    log.push_back({value, c, ghcb_msr_value(), handled});
}

std::vector<uint64_t> sev_hypervisor::request_values() const {
    std::vector<uint64_t> v;
    for (const request& r : log) v.push_back(r.value);
    return v;
}

std::vector<uint16_t> sev_hypervisor::request_codes() const {
    std::vector<uint16_t> v;
    for (const request& r : log) v.push_back(r.code);
    return v;
}

}  // namespace sim
