// SEV detection, the SNP feature mask and the 64-bit encryption-bit check.
#include <gtest/gtest.h>

#include "confidential/sev_detect.h"
#include "sim_machine.h"

namespace {

struct SevDetect : ::testing::Test {
    sim::machine* m;
    void SetUp() override {
        m = &sim::reset();
        cc_status = 0;
        mem_enc_mask = 0;
        needs_page_touch_after_validate = 0;
    }
    void sev_cpu(uint32_t max_ext, uint32_t eax_1f, uint32_t ebx_1f) {
        m->set_cpuid(0x80000000, {max_ext, 0, 0, 0});
        m->set_cpuid(0x8000001f, {eax_1f, ebx_1f, 0, 0});
    }
};

TEST_F(SevDetect, CpuidTestBoundsAndPageTouchFlag) {
    struct {
        uint32_t max_ext, eax, ebx;
        bool pass;
        uint8_t touch;
    } cases[] = {
        {0x8000001e, 0x2, 0x2f, false, 0},          // leaf 0x8000001f not there
        {0x8000001f, 0x2, 0x2f, true, 1},           // exactly 0x8000001f is enough
        {0x80000021, 0x1, 0x2f, false, 0},          // SEV bit clear
        {0x80000021, 0x2, 0x8000002f, true, 0},     // EBX bit 31: no touch needed
    };
    for (const auto& c : cases) {
        SetUp();
        sev_cpu(c.max_ext, c.eax, c.ebx);
        uint32_t pos = 0;
        EXPECT_EQ(sev_cpuid_test(&pos), c.pass) << std::hex << c.max_ext << " " << c.eax;
        EXPECT_EQ(needs_page_touch_after_validate, c.touch);
        if (c.pass) EXPECT_EQ(pos, 0x2fu);
    }
}

TEST_F(SevDetect, StatusReadIsWholeMsrOnlyWhenPresent) {
    m->msrs[msr_sev_status] = 0x1234'5678'0000'0007ull;
    EXPECT_EQ(read_sev_status_if_present(), 0u);  // no CPUID support: MSR not read
    sev_cpu(0x8000001f, 0x2, 51);
    EXPECT_EQ(read_sev_status_if_present(), 0x1234'5678'0000'0007ull);
}

TEST_F(SevDetect, UnsupportedSnpFeatures) {
    EXPECT_EQ(snp_unsupported_feature_mask(0xfffffff8ull), 0u);       // SNP not active
    EXPECT_EQ(snp_unsupported_feature_mask(0x7), 0u);
    EXPECT_EQ(snp_unsupported_feature_mask(0x7 | (1u << 11)), 0u);
    EXPECT_EQ(snp_unsupported_feature_mask(0x7 | 0x8), 0x8u);
    EXPECT_EQ(snp_unsupported_feature_mask(0x4 | (1ull << 40)), 1ull << 40);
    const uint64_t accepted = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 7) | (1u << 8) | (1u << 9) |
                              (1u << 11) | (1u << 14) | (1u << 17) | (1u << 18) | (1u << 23);
    EXPECT_EQ(snp_unsupported_feature_mask(accepted), 0u);
}

TEST_F(SevDetect, UsableEncryptionBitPositions) {
    EXPECT_FALSE(cbit_position_usable(0));
    EXPECT_FALSE(cbit_position_usable(31));
    EXPECT_TRUE(cbit_position_usable(32));
    EXPECT_TRUE(cbit_position_usable(47));
    EXPECT_TRUE(cbit_position_usable(51));
    EXPECT_FALSE(cbit_position_usable(52));
    EXPECT_FALSE(cbit_position_usable(63));
}

TEST_F(SevDetect, Check64SkipsWhenNotEncrypted) {
    m->cr4 = 0xa0;
    cc_status = 1;
    EXPECT_EQ(cbit_check64(0x5000), 0x5000u);  // mem_enc_mask 0
    mem_enc_mask = 1ull << 47;
    cc_status = 0;
    EXPECT_EQ(cbit_check64(0x5000), 0x5000u);
    EXPECT_TRUE(m->cr3_writes.empty());
    EXPECT_EQ(m->cr4, 0xa0u);
}

TEST_F(SevDetect, Check64PassesAndRestoresState) {
    m->cr3 = 0x1000;
    m->cr4 = 0xa0;  // PAE + PGE
    cc_status = 1;
    mem_enc_mask = 1ull << 47;
    m->rdrand_values = {0x0123456789abcdefull};
    // Global pages are off while the tables change, so that no stale
    // global translation answers the read.
    std::vector<uint64_t> cr4_at_switch;
    m->on_cr3_write = [&](uint64_t) { cr4_at_switch.push_back(sim::current().cr4); };
    EXPECT_EQ(cbit_check64(0x8000), 0x8000u);
    EXPECT_EQ(m->cr3_writes, (std::vector<uint64_t>{0x8000, 0x1000}));
    EXPECT_EQ(cr4_at_switch, (std::vector<uint64_t>{0x20, 0x20}));
    EXPECT_EQ(m->cr4, 0xa0u);
    EXPECT_EQ(cbit_check_word, 0x0123456789abcdefull);
}

TEST_F(SevDetect, Check64HaltsWhenTheNewTablesReadOtherBytes) {
    m->cr3 = 0x1000;
    m->cr4 = 0xa0;
    cc_status = 1;
    mem_enc_mask = 1ull << 47;
    m->rdrand_always_fails = false;
    m->rdrand_values = {42};
    // Under the new root the word reads as ciphertext.
    m->on_cr3_write = [](uint64_t root) {
        if (root == 0x8000) cbit_check_word ^= 0xdeadbeef;
    };
    EXPECT_THROW(cbit_check64(0x8000), sim::halted);
    // The old tables and CR4 are back, the stack pointer moved off the
    // present stack before the halt.
    EXPECT_EQ(m->cr3_writes, (std::vector<uint64_t>{0x8000, 0x1000}));
    EXPECT_EQ(m->cr4, 0xa0u);
    EXPECT_EQ(m->halt_stack_pointer, 0xfffffffffffff000ull);
}

}  // namespace
