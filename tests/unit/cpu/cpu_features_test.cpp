// CPU feature words against the simulated processor's CPUID.
#include <gtest/gtest.h>

#include <cstring>

#include "base/cpu_features.h"
#include "sim_machine.h"
#include "x87_sim.h"

namespace {

// Checks which CPUID leaves fill the feature words, that they are filled once, and what loading
// does to CR0. A test programs leaves on the simulated machine, then causes a load either with
// cpu_features_load or by its first cpu_feature_test. The words and the loaded flag are globals,
// so SetUp clears both along with the machine and the x87 unit; otherwise a query would answer
// from the previous test's leaves.
struct CpuFeatures : ::testing::Test {
    sim::machine* m = nullptr;
    void SetUp() override {
        m = &sim::reset();
        sim::x87() = sim::x87_unit{};
        std::memset(cpu_feature_words, 0, sizeof cpu_feature_words);
        cpu_features_loaded = 0;
    }
    // EAX of leaf 0 is the highest basic leaf, the limit that LeafLimits varies.
    void basic(uint32_t max) { m->set_cpuid(0, {max, 0x756e6547, 0x6c65746e, 0x49656e69}); }
    void extended(uint32_t max) { m->set_cpuid(0x80000000, {max, 0, 0, 0}); }
};

TEST_F(CpuFeatures, WordsFromTheirLeaves) {
    basic(0xd);
    extended(0x80000008);
    m->set_cpuid(1, {0, 0, 0x40000001, 0x00000010});
    m->set_cpuid(7, {0, 0, 0x00000080, 0}, 0);
    m->set_cpuid(7, {0, 0, 0xffffffff, 0}, 1);  // only subleaf 0 counts
    m->set_cpuid(0x80000001, {0, 0, 0x11, 0x22});
    EXPECT_TRUE(cpu_feature_test(cpu_feature_rdrand));
    EXPECT_TRUE(cpu_feature_test(cpu_feature_tsc));
    EXPECT_TRUE(cpu_feature_test(cpu_feature_leaf7_ecx7));
    // Word 16 is 0x80, so bit 7 is set and the next feature number falls on the clear bit 8.
    EXPECT_FALSE(cpu_feature_test(cpu_feature_leaf7_ecx7 + 1));
    EXPECT_EQ(0x10u, cpu_feature_words[0]);  // leaf 1 replaces the probe bit
    EXPECT_EQ(0x22u, cpu_feature_words[1]);
    EXPECT_EQ(0x40000001u, cpu_feature_words[4]);
    EXPECT_EQ(0x11u, cpu_feature_words[6]);
    EXPECT_EQ(0x80u, cpu_feature_words[16]);
    for (int w : {2, 3, 5, 7, 15, 17, 21}) EXPECT_EQ(0u, cpu_feature_words[w]) << w;
    // Out-of-range numbers read as absent instead of past the words.
    EXPECT_FALSE(cpu_feature_test(-1));
    EXPECT_FALSE(cpu_feature_test(cpu_feature_word_count * 32));
}

TEST_F(CpuFeatures, LoadedOnceAndNeverRefreshed) {
    basic(1);
    m->set_cpuid(1, {0, 0, 1u << 30, 0});
    EXPECT_TRUE(cpu_feature_test(cpu_feature_rdrand));
    EXPECT_EQ(1, cpu_features_loaded);
    m->set_cpuid(1, {0, 0, 0, 0});
    EXPECT_TRUE(cpu_feature_test(cpu_feature_rdrand));
    cpu_features_ensure();
    // Two queries and an explicit ensure leave a single FNINIT: the x87 probe ran with the one
    // load.
    EXPECT_EQ(1, sim::x87().fninit_count);
}

// Leaf limits and the words they must give. A w0 of 1 is the x87 probe bit alone, while 0x11 is
// EDX of leaf 1 written over it.
struct limit_case {
    uint32_t max_basic, max_ext;
    uint32_t w0, w4, w16, w1, w6;
};

TEST_F(CpuFeatures, LeafLimits) {
    const limit_case cases[] = {
        {0, 0x80000000, 1, 0, 0, 0, 0},                  // x87 bit only
        {0x10000, 0x80000001, 1, 0, 0x70, 0x81, 0x61},   // leaf 1 skipped, leaf 7 read
        {6, 0x80010000, 0x11, 0x41, 0, 0, 0},            // extended range too high
        {7, 0x7fffffff, 0x11, 0x41, 0x70, 0, 0},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh machine and zeroed words, or a skipped leaf would show the
        // previous row's value.
        SetUp();
        basic(c.max_basic);
        extended(c.max_ext);
        m->set_cpuid(1, {0, 0, 0x41, 0x11});
        m->set_cpuid(7, {0, 0, 0x70, 0});
        m->set_cpuid(0x80000001, {0, 0, 0x61, 0x81});
        cpu_features_load();
        EXPECT_EQ(c.w0, cpu_feature_words[0]) << c.max_basic;
        EXPECT_EQ(c.w4, cpu_feature_words[4]) << c.max_basic;
        EXPECT_EQ(c.w16, cpu_feature_words[16]) << c.max_basic;
        EXPECT_EQ(c.w1, cpu_feature_words[1]) << c.max_ext;
        EXPECT_EQ(c.w6, cpu_feature_words[6]) << c.max_ext;
    }
    // No x87 unit: the probe bit stays clear.
    SetUp();
    sim::x87().present = false;
    cpu_features_load();
    EXPECT_EQ(0u, cpu_feature_words[0]);
}

TEST_F(CpuFeatures, ClearsTaskSwitchedAndEmulation) {
    m->cr0 = 0x80000011 | (1u << 3) | (1u << 2);
    // The answer is ignored: the call is there for the load it triggers, which clears bits 3 and 2
    // and keeps the rest.
    cpu_feature_test(0);
    EXPECT_EQ(0x80000011u, m->cr0);
    // Neither bit set: CR0 is left as it is.
    SetUp();
    m->cr0 = 0x80000033;
    cpu_feature_test(0);
    EXPECT_EQ(0x80000033u, m->cr0);
}

TEST(CpuidRaw, PassesLeafAndSubleaf) {
    auto& m = sim::reset();
    m.set_cpuid(0x21, {1, 2, 3, 4}, 0);
    m.set_cpuid(0x21, {5, 6, 7, 8}, 1);
    uint32_t a, b, c, d;
    cpuid_raw(0x21, 1, &a, &b, &c, &d);
    EXPECT_EQ(5u, a);
    EXPECT_EQ(6u, b);
    EXPECT_EQ(7u, c);
    EXPECT_EQ(8u, d);
}

}  // namespace
