// Shared set-up of the unaccepted-memory tests: a fresh simulated machine,
// the acceptance globals at their image values, a serial console that
// shows fatal messages, and table builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/early_console.h"
#include "confidential/tdx.h"
#include "confidential/unaccepted_memory.h"
#include "sim/tdx_module.h"

namespace accept_test {

constexpr uint64_t K4 = 0x1000, M1 = 0x100000, M2 = 0x200000, G1 = 0x40000000;

inline void reset_accept_globals() {
    unaccepted_memory_table_in_use = nullptr;
    accept_platform_probed = 0;
    accept_platform_is_tdx = 0;
}

// The numbers of the set bits of a table's bitmap.
inline std::vector<uint64_t> set_bits(const unaccepted_memory_table* t) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < t->bitmap_bytes * 8; ++i)
        if ((t->bitmap[i / 8] >> (i % 8)) & 1) v.push_back(i);
    return v;
}

// The 4 KiB frames the TDX module accepted, as [start, end) runs.
inline std::vector<std::pair<uint64_t, uint64_t>> accepted_runs(const sim::tdx_module& td) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (uint64_t a : td.accepted) {
        if (!v.empty() && v.back().second == a)
            v.back().second += K4;
        else
            v.emplace_back(a, a + K4);
    }
    return v;
}

// A table in an exact-size allocation followed by a canary word (so a run
// past the bitmap shows).
struct table_buffer {
    explicit table_buffer(uint64_t bitmap_bytes, uint64_t base = 0, uint32_t unit = M2) {
        bytes.assign(sizeof(unaccepted_memory_table) + bitmap_bytes + 8, 0);
        std::memcpy(bytes.data() + bytes.size() - 8, &canary_value, 8);
        t()->format_version = 1;
        t()->unit_bytes = unit;
        t()->first_addr = base;
        t()->bitmap_bytes = bitmap_bytes;
    }
    unaccepted_memory_table* t() { return reinterpret_cast<unaccepted_memory_table*>(bytes.data()); }
    bool canary_intact() const { return std::memcmp(bytes.data() + bytes.size() - 8, &canary_value, 8) == 0; }
    bool bit(uint64_t i) { return (t()->bitmap[i / 8] >> (i % 8)) & 1; }
    std::vector<uint64_t> set_bits() { return accept_test::set_bits(t()); }
    static constexpr uint64_t canary_value = 0xc0ffee00c0ffee00ull;
    std::vector<uint8_t> bytes;
};

struct world : ::testing::Test {
    sim::machine* m = nullptr;
    std::unique_ptr<sim::tdx_module> td;
    sim::uart16550* uart = nullptr;

    void SetUp() override {
        m = &sim::reset();
        reset_accept_globals();
        uart = &m->add_uart(0x3f8);
        port_io_install_defaults();
        uart_configure(0x3f8, 115200);
        uart->output.clear();
    }
    void TearDown() override {
        td.reset();
        reset_accept_globals();
        console_serial_port = 0;
    }
    void make_td() {
        td = std::make_unique<sim::tdx_module>(*m);
        td->make_td();
    }
    std::vector<std::pair<uint64_t, uint64_t>> accepted_runs() const { return accept_test::accepted_runs(*td); }
    std::string console() const {
        std::string s;
        for (char c : uart->output)
            if (c != '\r') s.push_back(c);
        return s;
    }
};

}  // namespace accept_test
