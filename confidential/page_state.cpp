// Page-state changes and SVSM calls: see page_state.h.
#include "confidential/page_state.h"

#include "base/paging_globals.h"
#include "confidential/ghcb_msr.h"
#include "confidential/sev_detect.h"
#include "confidential/sev_startup.h"
#include "hw.h"

namespace {

constexpr uint64_t page_size = 0x1000;
constexpr uint64_t psc_op_field = 0x00f0000000000000ull;
constexpr uint64_t psc_frame_field = 0x000ffffffffff000ull;
constexpr uint64_t rflags_if = 1u << 9;

// Calling-area offsets: the call-pending byte and the PVALIDATE request
// (header, then its single entry).
constexpr uint64_t ca_call_pending = 0x00;
constexpr uint64_t ca_request = 0x08;
constexpr uint64_t ca_request_entry = 0x10;

[[noreturn]] void terminate(uint64_t code) { ghcb_msr_terminate(ghcb_reason::set_boot, code); }

// PVALIDATE of one 4 KiB page at VMPL 0.  A page whose validation was
// already the one asked for (carry set) is a failure here too: the page
// was not in the state the change expected.
void pvalidate_4k_or_stop(uint64_t vaddr, bool validate) {
    bool no_change = false;
    const uint32_t rc = hw::pvalidate(vaddr, false, validate, &no_change);
    if (rc != 0 || no_change) terminate(ghcb_reason::pvalidate_failed);
}

void set_validation(uint64_t vaddr, uint64_t paddr, bool validate, const page_state_request& req) {
    if (svsm_vmpl == 0)
        pvalidate_4k_or_stop(vaddr, validate);
    else
        svsm_validate_one_page(paddr, validate ? 1 : 0, req.ca_virt, req.ca_phys);
}

void make_page(uint64_t addr, uint32_t op) {
    if (!(cc_status & sev_status_snp)) return;
    const page_state_request req{op, svsm_calling_area, svsm_calling_area};
    change_page_state_msr(addr, addr, req);
}

}  // namespace

void change_page_state_msr(uint64_t vaddr, uint64_t paddr, const page_state_request& req) {
    if (req.op == page_state_shared) set_validation(vaddr, paddr, false, req);

    const uint64_t saved = hw::rdmsr(ghcb_msr_index);
    const uint64_t request = ghcb_msr_code::page_state_request | ((uint64_t(req.op) << 52) & psc_op_field) |
                             (paddr & psc_frame_field);
    const uint64_t response = ghcb_msr_exchange(request);
    if ((response & ghcb_msr_code::mask) != ghcb_msr_code::page_state_response || (response >> 32) != 0)
        terminate(ghcb_reason::page_state_failed);
    hw::wrmsr(ghcb_msr_index, saved);

    if (req.op == page_state_private) {
        set_validation(vaddr, paddr, true, req);
        if (needs_page_touch_after_validate) {
            // Reading the page once makes the processor take the new state.
            (void)*static_cast<volatile uint8_t*>(hw::phys_ptr(vaddr));
            (void)*static_cast<volatile uint8_t*>(hw::phys_ptr(vaddr + page_size - 1));
        }
    }
}

void early_make_page_private(uint64_t addr) { make_page(addr, page_state_private); }

void early_make_page_shared(uint64_t addr) { make_page(addr, page_state_shared); }

void snp_accept_range_by_psc(uint64_t start, uint64_t end) {
    const page_state_request req{page_state_private, svsm_calling_area, svsm_calling_area};
    for (uint64_t a = start; a < end; a += page_size) change_page_state_msr(a, a, req);
}

void svsm_validate_one_page(uint64_t paddr, uint8_t validate, uint64_t ca_virt, uint64_t ca_phys) {
    svsm_request_record rec{};
    const uint64_t flags = hw::read_flags();
    hw::irq_disable();

    // One entry: count 1, next index 0; the page frame, the action in bit
    // 2 and page size 0 (4 KiB).
    hw::phys_write<uint32_t>(ca_virt + ca_request, 1);
    hw::phys_write<uint64_t>(ca_virt + ca_request_entry, (paddr & ~(page_size - 1)) | (uint64_t(validate) << 2));

    rec.calling_area = ca_virt;
    rec.rax_in = svsm_core_pvalidate;
    rec.rcx_in = ca_phys + ca_request;
    int32_t rc;
    do {
        rc = svsm_call_over_msr(rec);
    } while (rc == -11);
    if (rc != 0) terminate(ghcb_reason::pvalidate_failed);

    if (flags & rflags_if) hw::irq_enable();
}

int32_t svsm_call_over_msr(svsm_request_record& rec) {
    const uint64_t saved = hw::rdmsr(ghcb_msr_index);
    // Run the SVSM at VMPL 0.
    hw::wrmsr(ghcb_msr_index, ghcb_msr_code::run_vmpl_request);
    uint8_t pending = 0;
    svsm_vmgexit_exchange(rec, pending);
    const uint64_t response = hw::rdmsr(ghcb_msr_index);
    hw::wrmsr(ghcb_msr_index, saved);

    // A call-pending byte still set: the SVSM never took the call.
    if (pending) return -22;
    if ((response & 0xffffffff00000fffull) != ghcb_msr_code::run_vmpl_response) return -22;
    return svsm_status_to_errno(rec);
}

void svsm_vmgexit_exchange(svsm_request_record& rec, uint8_t& byte) {
    hw::vmgexit_gprs regs{rec.rax_in, rec.rcx_in, rec.rdx_in, rec.r8_in, rec.r9_in};
    auto* pending = static_cast<volatile uint8_t*>(hw::phys_ptr(rec.calling_area + ca_call_pending));
    *pending = 1;
    hw::vmgexit_with_gprs(&regs);
    byte = __atomic_exchange_n(pending, byte, __ATOMIC_SEQ_CST);
    rec.rax_out = regs.rax;
    rec.rcx_out = regs.rcx;
    rec.rdx_out = regs.rdx;
    rec.r8_out = regs.r8;
    rec.r9_out = regs.r9;
}

int32_t svsm_status_to_errno(const svsm_request_record& rec) {
    if (rec.rax_out == 0) return 0;
    if (rec.rax_out == svsm_result_incomplete || rec.rax_out == svsm_result_busy) return -11;
    return -22;
}
