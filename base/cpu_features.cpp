// CPU feature words.
#include "base/cpu_features.h"

#include "hw.h"

// Both live in initialised data: code that runs before the image copies
// itself may test a feature, and the copy then carries the loaded words
// along instead of a loaded flag over cleared words.
[[gnu::section(".data")]] uint32_t cpu_feature_words[cpu_feature_word_count] = {};
[[gnu::section(".data")]] uint8_t cpu_features_loaded = 0;

namespace {

constexpr uint64_t cr0_em = 1u << 2;
constexpr uint64_t cr0_ts = 1u << 3;

}  // namespace

void cpuid_raw(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    const hw::cpuid_result r = hw::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void cpu_features_load() {
    // Set first: a test made while loading (from an exception handler)
    // sees the words as far as they are filled.
    cpu_features_loaded = 1;

    const uint64_t cr0 = hw::read_cr0();
    if (cr0 & (cr0_em | cr0_ts)) hw::write_cr0(cr0 & ~(cr0_em | cr0_ts));
    uint16_t status = 0xffff, control = 0xffff;
    x87_init_and_store(&status, &control);
    if (status == 0 && (control & 0x103f) == 0x3f) cpu_feature_words[0] |= 1;

    uint32_t a, b, c, d;
    cpuid_raw(0, 0, &a, &b, &c, &d);
    const uint32_t max_basic = a;
    if (max_basic >= 1 && max_basic <= 0xffff) {
        cpuid_raw(1, 0, &a, &b, &c, &d);
        cpu_feature_words[0] = d;
        cpu_feature_words[4] = c;
    }
    if (max_basic >= 7) {
        cpuid_raw(7, 0, &a, &b, &c, &d);
        cpu_feature_words[16] = c;
    }
    cpuid_raw(0x80000000, 0, &a, &b, &c, &d);
    if (a >= 0x80000001 && a <= 0x8000ffff) {
        cpuid_raw(0x80000001, 0, &a, &b, &c, &d);
        cpu_feature_words[1] = d;
        cpu_feature_words[6] = c;
    }
}

void cpu_features_ensure() {
    if (!cpu_features_loaded) cpu_features_load();
}

bool cpu_feature_test(int32_t feature) {
    cpu_features_ensure();
    if (feature < 0 || feature >= cpu_feature_word_count * 32) return false;
    return (cpu_feature_words[feature / 32] >> (feature % 32)) & 1;
}
