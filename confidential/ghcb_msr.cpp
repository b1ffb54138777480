// The GHCB MSR protocol: see ghcb_msr.h.
#include "confidential/ghcb_msr.h"

#include "hw.h"

// Talks to the hypervisor through a single MSR. Requests that expect an answer go through
// ghcb_msr_exchange, and each caller checks the code in the low 12 bits before it uses the rest.
// ghcb_protocol_negotiate must succeed before query_hypervisor_feature_bits can return anything
// but 0, as both share ghcb_protocol_version. Failures with no way back to a caller end in
// ghcb_msr_terminate.
[[gnu::section(".data")]] uint16_t ghcb_protocol_version = 0;

namespace {

// Versions of the protocol this image speaks.
constexpr uint16_t protocol_min = 1;
constexpr uint16_t protocol_max = 2;

// Leaves 4 to 0x24 whose answer depends on the subleaf, one bit per leaf:
// 4, 7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24.
constexpr uint64_t subleaf_leaves_from_4 = 0x10e195a890ull;

constexpr uint64_t code_of(uint64_t value) { return value & ghcb_msr_code::mask; }

}  // namespace

bool cpuid_leaf_takes_subleaf(uint32_t leaf) {
    if (leaf == 0x8000001d) return true;
    if (leaf < 4 || leaf > 0x24) return false;
    // The mask is indexed by the leaf number itself, not by leaf - 4; the range test above keeps
    // the shift below 64.
    return (subleaf_leaves_from_4 >> leaf) & 1;
}

uint64_t ghcb_msr_exchange(uint64_t request) {
    hw::wrmsr(ghcb_msr_index, request);
    hw::vmgexit();
    return hw::rdmsr(ghcb_msr_index);
}

void ghcb_msr_terminate(uint64_t reason_set, uint64_t reason_code) {
    // The set goes in bits 15:12 and the code in bits 23:16: set 1 with code 5 gives 0x51100.
    const uint64_t request = ghcb_msr_code::terminate_request | ((reason_set << 12) & 0xf000) |
                             ((reason_code << 16) & 0xff0000);
    hw::wrmsr(ghcb_msr_index, request);
    hw::vmgexit();
    // Keeps the guest from running on if the hypervisor resumes it.
    hw::halt_forever();
}

int32_t ghcb_msr_cpuid(cpuid_exchange_record& record) {
    // The request has no field for a subleaf, so the answer could be for the wrong one.
    if (cpuid_leaf_takes_subleaf(record.leaf) && record.subleaf != 0) return -22;
    uint32_t* const out[4] = {&record.eax, &record.ebx, &record.ecx, &record.edx};
    // Each exchange returns one register, in bits 63:32. EBX of leaf 7 is requested as
    // 0x740000004.
    for (uint64_t reg = 0; reg < 4; ++reg) {
        const uint64_t request =
            (uint64_t(record.leaf) << 32) | (reg << 30) | ghcb_msr_code::cpuid_request;
        const uint64_t response = ghcb_msr_exchange(request);
        if (code_of(response) != ghcb_msr_code::cpuid_response) return -5;
        *out[reg] = static_cast<uint32_t>(response >> 32);
    }
    return 0;
}

void ghcb_msr_cpuid_or_stop(void*, cpuid_exchange_record& record) {
    if (ghcb_msr_cpuid(record) != 0)
        ghcb_msr_terminate(ghcb_reason::set_boot, ghcb_reason::cpuid_hv_failed);
}

bool ghcb_protocol_negotiate() {
    const uint64_t response = ghcb_msr_exchange(ghcb_msr_code::sev_info_request);
    if (code_of(response) != ghcb_msr_code::sev_info_response) return false;
    const uint16_t hv_max = static_cast<uint16_t>(response >> 48);
    const uint16_t hv_min = static_cast<uint16_t>(response >> 32);
    if (hv_max < protocol_min || hv_min > protocol_max) return false;
    // Takes the highest version both sides may share: a hypervisor offering 1 to 3 gives 2.
    const uint16_t version = hv_max < protocol_max ? hv_max : protocol_max;
    // A range whose minimum lies above its maximum holds no version at all.
    if (version < hv_min) return false;
    ghcb_protocol_version = version;
    return true;
}

uint64_t query_hypervisor_feature_bits() {
    if (ghcb_protocol_version < 2) return 0;
    const uint64_t response = ghcb_msr_exchange(ghcb_msr_code::hv_features_request);
    if (code_of(response) != ghcb_msr_code::hv_features_response) return 0;
    return response >> 12;
}

void ghcb_register_gpa_msr(uint64_t ghcb_address) {
    // The low 12 bits carry the code, so only the frame address is sent, and the response must
    // echo it.
    const uint64_t frame_bits = ghcb_address & ~uint64_t(0xfff);
    const uint64_t response = ghcb_msr_exchange(frame_bits | ghcb_msr_code::register_gpa_request);
    if (code_of(response) != ghcb_msr_code::register_gpa_response ||
        (response & ~uint64_t(0xfff)) != frame_bits)
        ghcb_msr_terminate(ghcb_reason::set_boot, ghcb_reason::register_gpa_failed);
}
