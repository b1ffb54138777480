// CPU feature words driven by CPUID recorded from real processors: this
// build machine's and QEMU's qemu64 and max models (tools/capture-cpuid).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/cpu_features.h"
#include "sim/sim_machine.h"
#include "sim/x87_sim.h"

namespace {

// Replays CPUID recordings on the simulated machine and compares the resulting feature words with
// the recorded registers. load parses a model's text file into a map keyed by leaf and subleaf,
// and install copies that map into a freshly reset machine. The words are then filled by
// cpu_features_load or by the first query, once for each model.
struct regs {
    uint32_t a, b, c, d;
};
using recording = std::map<std::pair<uint32_t, uint32_t>, regs>;

recording load(const std::string& name) {
    std::string dir = __FILE__;
    // The recordings are found relative to this source file, not to the working directory.
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream f(dir + "/data/" + name + ".cpuid");
    recording r;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        uint32_t leaf, sub;
        regs v;
        in >> std::hex >> leaf >> sub >> v.a >> v.b >> v.c >> v.d;
        // A line without six hexadecimal fields is dropped. A file that cannot be opened gives an
        // empty map.
        if (in) r[{leaf, sub}] = v;
    }
    return r;
}

void install(const recording& r) {
    sim::machine& m = sim::reset();
    for (const auto& [key, v] : r) m.set_cpuid(key.first, {v.a, v.b, v.c, v.d}, key.second);
    // Without this the words of the model installed before would count as loaded.
    cpu_features_loaded = 0;
    for (auto& w : cpu_feature_words) w = 0;
}

struct expectation {
    const char* model;
    bool rdrand, la57;
};

class RecordedCpuid : public ::testing::TestWithParam<expectation> {};

TEST_P(RecordedCpuid, WordsAreTheRecordedRegisters) {
    const recording r = load(GetParam().model);
    ASSERT_FALSE(r.empty()) << "no recording for " << GetParam().model;
    install(r);
    cpu_features_load();
    EXPECT_EQ(cpu_feature_words[0], r.at({1, 0}).d);
    EXPECT_EQ(cpu_feature_words[4], r.at({1, 0}).c);
    EXPECT_EQ(cpu_feature_words[1], r.at({0x80000001, 0}).d);
    EXPECT_EQ(cpu_feature_words[6], r.at({0x80000001, 0}).c);
    // Leaf 7 may be absent from a recording; leaves 1 and 0x80000001 may not, since at() throws
    // for a missing key.
    if (r.count({7, 0})) EXPECT_EQ(cpu_feature_words[16], r.at({7, 0}).c);
}

TEST_P(RecordedCpuid, NamedFeatures) {
    install(load(GetParam().model));
    // Every processor that runs the system has a time-stamp counter and
    // long mode (word 1 bit 29).
    EXPECT_TRUE(cpu_feature_test(cpu_feature_tsc));
    EXPECT_TRUE(cpu_feature_test(32 * 1 + 29));
    EXPECT_EQ(cpu_feature_test(cpu_feature_rdrand), GetParam().rdrand);
    EXPECT_EQ(cpu_feature_test(32 * 16 + 16), GetParam().la57);
}

INSTANTIATE_TEST_SUITE_P(models, RecordedCpuid,
                         ::testing::Values(expectation{"qemu64", false, false}, expectation{"max", true, true},
                                           expectation{"host", true, false}),
                         [](const auto& info) { return std::string(info.param.model); });

}  // namespace
