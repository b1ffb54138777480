#include "confidential/sev_detect.h"

#include "hw.h"

// cbit_position_usable, in code that both processor modes run.
#include "confidential/cbit_bound.inc"

[[gnu::section(".data")]] uint64_t cbit_check_word = 0;
[[gnu::section(".data")]] uint8_t needs_page_touch_after_validate = 0;

bool sev_cpuid_test(uint32_t* cbit_out) {
    if (hw::cpuid(0x80000000).eax <= 0x8000001e) return false;
    const hw::cpuid_result r = hw::cpuid(0x8000001f);
    if (!(r.eax & 0x2)) return false;
    needs_page_touch_after_validate = (r.ebx & 0x80000000u) ? 0 : 1;
    if (cbit_out) *cbit_out = r.ebx & 0x3f;
    return true;
}

uint64_t read_sev_status_if_present() {
    if (!sev_cpuid_test()) return 0;
    return hw::rdmsr(msr_sev_status);
}

uint64_t snp_unsupported_feature_mask(uint64_t status) {
    if (!(status & sev_status_snp)) return 0;
    return status & snp_unsupported_mask;
}

uint64_t cbit_check64(uint64_t new_root) {
    if (mem_enc_mask == 0 || cc_status == 0) return new_root;
    const uint64_t cr4 = hw::read_cr4();
    hw::write_cr4(cr4 & ~uint64_t(0x80));  // no global pages: the old mappings must go
    uint64_t value;
    while (!hw::rdrand64(&value)) {
    }
    volatile uint64_t* word = &cbit_check_word;
    *word = value;
    const uint64_t old_root = hw::read_cr3();
    hw::write_cr3(new_root);
    const bool same = *word == value;
    hw::write_cr3(old_root);
    hw::write_cr4(cr4);
    if (same) return new_root;
    // The hypervisor lied about the encryption bit: nothing may run on, not
    // even on the present stack.
    hw::halt_forever_on_stack(0xfffffffffffff000ull);
}
