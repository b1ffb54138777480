// Boot entropy: the mix of banner and hand-off page, the hardware sources
// in their order, the 8254 read-back and the fold.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/cpu_features.h"
#include "base/early_console.h"
#include "base/entropy.h"
#include "handoff.h"
#include "pit8254_sim.h"
#include "sim_machine.h"

namespace {

constexpr uint32_t leaf1_ecx_rdrand = 1u << 30;
constexpr uint32_t leaf1_edx_tsc = 1u << 4;

// An independent model of the mix: rotate right by 7, XOR in each
// little-endian word of the banner's 192 bytes, then of the page.
uint64_t model_mix(const uint8_t* banner, const uint8_t* page) {
    uint64_t h = 0;
    auto step = [&](const uint8_t* p) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; --b) w = w << 8 | p[b];
        h = (h >> 7 | h << 57) ^ w;
    };
    for (int i = 0; i < 24; ++i) step(banner + 8 * i);
    for (int i = 0; i < 512; ++i) step(page + 8 * i);
    return h;
}

struct Entropy : ::testing::Test {
    sim::machine* m = nullptr;
    kernel_handoff_page page{};
    uint8_t banner[192] = {};
    kernel_handoff_page* saved = nullptr;

    void SetUp() override {
        m = &sim::reset();
        std::memset(&active_port_io, 0, sizeof active_port_io);
        saved = active_handoff_page;
        active_handoff_page = &page;
    }
    void TearDown() override { active_handoff_page = saved; }

    // Fresh feature words for a processor with the given sources.
    void cpu(bool rdrand, bool tsc) {
        std::memset(cpu_feature_words, 0, sizeof cpu_feature_words);
        cpu_features_loaded = 0;
        m->set_cpuid(0, {1, 0, 0, 0});
        m->set_cpuid(1, {0, 0, rdrand ? leaf1_ecx_rdrand : 0, tsc ? leaf1_edx_tsc : 0});
    }
    uint64_t mix() { return boot_entropy_mix(banner, &page); }
    uint64_t base() { return model_mix(banner, reinterpret_cast<const uint8_t*>(&page)); }
    size_t pit_accesses() const {
        size_t n = 0;
        for (const auto& a : m->port_log) n += a.port >= 0x40 && a.port <= 0x43;
        return n;
    }
};

TEST_F(Entropy, ReferenceValues) {
    EXPECT_EQ(0x5d6008cbf3848dd3ull, entropy_fold(1));
    EXPECT_EQ(0xffffffffffffffffull, entropy_fold(~0ull));
    EXPECT_EQ(0u, entropy_fold(0));

    cpu(false, true);
    m->tsc = 0;
    m->tsc_step = 1;  // the next read gives 1
    EXPECT_EQ(0x5d6008cbf3848dd3ull, mix());

    std::memset(banner, 'A', sizeof banner);
    m->tsc = 0;
    m->tsc_step = 0x1234;
    EXPECT_EQ(0xb820208cc8e5ab7full, mix());

    // Neither source: the 8254 gives count 0.
    std::memset(banner, 0, sizeof banner);
    reinterpret_cast<uint8_t*>(&page)[0] = 1;
    cpu(false, false);
    sim::add_pit(*m).readings = {{0x00, 0x0000}};
    EXPECT_EQ(0xb00465f9c246e9aeull, mix());
}

TEST_F(Entropy, SourcesMixedInOrder) {
    reinterpret_cast<uint8_t*>(&page)[100] = 0x5a;
    banner[3] = 7;
    auto& pit = sim::add_pit(*m);
    pit.readings = {{0x00, 0xbeef}};
    m->tsc_step = 0x1111;

    // RDRAND succeeds and there is a TSC: both are taken, the timer not.
    cpu(true, true);
    m->tsc = 0;
    m->rdrand_values = {0xabc, 0xdef};
    EXPECT_EQ(entropy_fold(base() ^ 0xabc ^ 0x1111), mix());
    EXPECT_EQ(1u, m->rdrand_values.size());  // one value taken
    EXPECT_EQ(0u, pit_accesses());

    // RDRAND succeeds, no TSC: no timer read either.
    cpu(true, false);
    m->rdrand_values = {0x77};
    EXPECT_EQ(entropy_fold(base() ^ 0x77), mix());
    EXPECT_EQ(0u, pit_accesses());

    // RDRAND always fails, TSC present: the counter alone.
    cpu(true, true);
    m->rdrand_always_fails = true;
    m->tsc = 0;
    EXPECT_EQ(entropy_fold(base() ^ 0x1111), mix());
    EXPECT_EQ(0u, pit_accesses());

    // RDRAND advertised but failing, no TSC: the 8254 after all.
    cpu(true, false);
    EXPECT_EQ(entropy_fold(base() ^ 0xbeef), mix());
    EXPECT_EQ(1, pit.readback_commands);

    // A processor without RDRAND ignores a working RDRAND.
    cpu(false, true);
    m->rdrand_always_fails = false;
    m->rdrand_values = {0x99};
    m->tsc = 0;
    EXPECT_EQ(entropy_fold(base() ^ 0x1111), mix());
    EXPECT_EQ(1u, m->rdrand_values.size());
}

TEST_F(Entropy, TimerReadBackRetriesNullCount) {
    cpu(false, false);
    auto& pit = sim::add_pit(*m);
    pit.readings = {{0x40, 0x1111}, {0x40, 0x2222}, {0x06, 0x3456}};
    EXPECT_EQ(entropy_fold(base() ^ 0x3456), mix());
    // Command then three reads, three times over.
    ASSERT_EQ(12u, m->port_log.size());
    for (size_t i = 0; i < 12; i += 4) {
        EXPECT_TRUE(m->port_log[i].is_write);
        EXPECT_EQ(0x43, m->port_log[i].port);
        EXPECT_EQ(0xc2u, m->port_log[i].value);
        for (size_t k = 1; k < 4; ++k) {
            EXPECT_FALSE(m->port_log[i + k].is_write);
            EXPECT_EQ(0x40, m->port_log[i + k].port);
        }
    }
}

TEST_F(Entropy, AbsentTimerDoesNotHang) {
    // No device: every read floats to 0xff, so the null-count bit never
    // clears.  The read gives up after its bound and takes the last count.
    cpu(false, false);
    EXPECT_EQ(entropy_fold(base() ^ 0xffff), mix());
    EXPECT_EQ(size_t(4 * pit_read_attempts), m->port_log.size());
}

std::vector<std::pair<uint16_t, uint8_t>>* g_trace;
uint8_t traced_in(uint16_t port) {
    g_trace->push_back({port, 0});
    return 0x21;
}
void traced_out(uint8_t v, uint16_t port) { g_trace->push_back({port, v}); }

TEST_F(Entropy, TimerGoesThroughThePortTable) {
    cpu(false, false);
    std::vector<std::pair<uint16_t, uint8_t>> trace;
    g_trace = &trace;
    active_port_io.read_byte = traced_in;
    active_port_io.write_byte = traced_out;
    EXPECT_EQ(entropy_fold(base() ^ 0x2121), mix());
    ASSERT_EQ(4u, trace.size());
    EXPECT_EQ((std::pair<uint16_t, uint8_t>{0x43, 0xc2}), trace[0]);
    EXPECT_TRUE(m->port_log.empty());
}

TEST_F(Entropy, EveryPageByteCountsAndPurposeDoesNot) {
    cpu(false, true);
    m->tsc_step = 0;
    m->tsc = 42;
    const uint64_t v0 = boot_entropy_u64("Physical");
    EXPECT_EQ(v0, boot_entropy_u64("Virtual"));
    EXPECT_EQ(v0, boot_entropy_u64("EFI"));
    auto* bytes = reinterpret_cast<uint8_t*>(&page);
    for (size_t off : {size_t(0), size_t(0x70), size_t(0x1ef), size_t(0x801), size_t(0xff8), size_t(0xfff)}) {
        bytes[off] ^= 0x80;
        EXPECT_NE(v0, boot_entropy_u64("Physical")) << off;
        bytes[off] ^= 0x80;
    }
    // The build banner is the one in the image: its first 192 bytes count.
    ASSERT_GE(std::strlen(build_banner), build_banner_used_bytes);
    EXPECT_EQ(v0, boot_entropy_mix(reinterpret_cast<const uint8_t*>(build_banner), &page));
    EXPECT_EQ(entropy_fold(model_mix(reinterpret_cast<const uint8_t*>(build_banner), bytes) ^ 42), v0);
}

}  // namespace
