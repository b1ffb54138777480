// TDX guest support against the simulated TDX module: recognising a TD
// from CPUID, port I/O carried as hypercalls, the register record of a
// TDCALL, acceptance in 1 GiB / 2 MiB / 4 KiB pieces, and a failing module.
#include "confidential/tdx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/early_console.h"
#include "sim/tdx_module.h"

namespace {

constexpr uint64_t K4 = 0x1000, M2 = 0x200000, G1 = 0x40000000;

struct tdx : ::testing::Test {
    sim::machine* m = nullptr;
    std::unique_ptr<sim::tdx_module> td;
    sim::uart16550* uart = nullptr;

    void SetUp() override {
        m = &sim::reset();
        td = std::make_unique<sim::tdx_module>(*m);
        uart = &m->add_uart(0x3f8);
        port_io_install_defaults();
        tdvmcall_failure_seen = 0;
        console_serial_port = 0;
    }
    void TearDown() override {
        td.reset();
        port_io_install_defaults();
        console_serial_port = 0;
        tdvmcall_failure_seen = 0;
    }
    bool hooks_installed() const {
        return active_port_io.read_byte == tdx_port_read_byte && active_port_io.write_byte == tdx_port_write_byte &&
               active_port_io.write_word == tdx_port_write_word;
    }
    bool defaults_in_place() const {
        return active_port_io.read_byte == port_in_byte && active_port_io.write_byte == port_out_byte &&
               active_port_io.write_word == port_out_word;
    }
};

TEST_F(tdx, DetectionNeedsAllTwelveBytes) {
    struct row {
        const char* name;
        uint32_t ebx, ecx, edx;
        bool td;
    };
    const row rows[] = {
        {"IntelTDX and four spaces", 0x65746e49, 0x20202020, 0x5844546c, true},
        {"no trailing spaces", 0x65746e49, 0, 0x5844546c, false},
        {"all zeros (an AMD processor, highest leaf 0x1c)", 0, 0, 0, false},
        // An Intel processor answers a leaf above its highest with that
        // leaf's data: here leaf 0x1f's topology level (EBX 2, ECX 0x100).
        {"highest leaf's data", 2, 0x100, 0x6, false},
        {"one byte of EBX", 0x65746e48, 0x20202020, 0x5844546c, false},
        {"one byte of EDX", 0x65746e49, 0x20202020, 0x5944546c, false},
        {"one byte of ECX", 0x65746e49, 0x20202021, 0x5844546c, false},
        {"EDX and ECX swapped", 0x65746e49, 0x5844546c, 0x20202020, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        port_io_install_defaults();
        m->set_cpuid(0x21, {0, r.ebx, r.ecx, r.edx});
        tdx_detect_install_port_hooks();
        EXPECT_EQ(hooks_installed(), r.td);
        EXPECT_EQ(defaults_in_place(), !r.td);
        EXPECT_EQ(tdx_guest_cpuid(), r.td);
    }
}

TEST_F(tdx, PortOperationsAreHypercalls) {
    td->make_td();
    tdx_detect_install_port_hooks();
    ASSERT_TRUE(hooks_installed());

    // The console, set up and written as on the road after firmware.
    uart_configure(0x3f8, 115200);
    console_write("TD\n");
    EXPECT_EQ(uart->output, "TD\r\n");
    EXPECT_EQ(uart->divisor, 1);

    td->io.clear();
    td->vmcalls.clear();
    tdx_port_write_byte(0x41, 0x3f8);
    tdx_port_write_word(0xbeef, 0x3fa);
    EXPECT_EQ(tdx_port_read_byte(0x3fd), 0x60);  // line status: the host leaves junk above the byte
    ASSERT_EQ(td->vmcalls.size(), 3u);
    const uint64_t want[3][6] = {{1, 1, 0x3f8, 0x41}, {2, 1, 0x3fa, 0xbeef}, {1, 0, 0x3fd, 0}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const hw::tdcall_regs& r = td->vmcalls[i];
        EXPECT_EQ(r.rax, 0u);
        EXPECT_EQ(r.rcx, 0xffccu);
        EXPECT_EQ(r.r10, 0u);
        EXPECT_EQ(r.r11, 30u);
        EXPECT_EQ(r.r12, want[i][0]);
        EXPECT_EQ(r.r13, want[i][1]);
        EXPECT_EQ(r.r14, want[i][2]);
        EXPECT_EQ(r.r15, want[i][3]);
        // Nothing else of the guest's reaches the host.
        EXPECT_EQ(r.rdx | r.r8 | r.r9 | r.rbx | r.rdi | r.rsi, 0u);
    }
    EXPECT_EQ(uart->output.back(), 'A');
    // No port instruction of the guest's own: every access was a hypercall.
    EXPECT_TRUE(m->port_log.empty());
}

TEST_F(tdx, FailedReadGivesAllOnes) {
    td->make_td();
    td->vmcall_status = sim::tdx_module::vmcall_invalid_operand;
    EXPECT_EQ(tdx_port_read_byte(0x3fd), 0xff);
    tdx_port_write_byte(0x41, 0x3f8);  // a write ignores the status
    EXPECT_EQ(td->io.size(), 2u);
}

TEST_F(tdx, RegisterRecordRoundTrip) {
    hw::tdcall_regs seen{};
    m->on_tdcall = [&](hw::tdcall_regs* r) {
        seen = *r;
        r->rcx = 101, r->rdx = 102, r->r8 = 103, r->r9 = 104, r->r10 = 105, r->r11 = 106;
        r->r12 = 107, r->r13 = 108, r->r14 = 109, r->r15 = 110, r->rbx = 111, r->rdi = 112, r->rsi = 113;
        return uint64_t(7);
    };
    const tdx_register_record in{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const tdx_register_record out{101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};
    auto same = [](const tdx_register_record& a, const tdx_register_record& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };

    tdx_register_record r = in;
    EXPECT_EQ(tdcall_all_registers(9, r), 7u);
    EXPECT_EQ(seen.rax, 9u);
    const hw::tdcall_regs want_in{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(std::memcmp(&seen, &want_in, sizeof seen), 0);
    EXPECT_TRUE(same(r, out));

    // The short forms hand over rcx to r11 only; one of them stores them back.
    r = in;
    EXPECT_EQ(tdcall_inputs_only(6, r), 7u);
    const hw::tdcall_regs want_short{6, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&seen, &want_short, sizeof seen), 0);
    EXPECT_TRUE(same(r, in));
    EXPECT_EQ(tdcall_with_outputs(6, r), 7u);
    const tdx_register_record mixed{101, 102, 103, 104, 105, 106, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_TRUE(same(r, mixed));
}

TEST_F(tdx, AcceptInLargestPieces) {
    using acc = std::vector<std::pair<uint64_t, uint32_t>>;
    struct row {
        const char* name;
        uint64_t start, end;
        std::vector<uint64_t> refuse;
        bool ok;
        acc calls;  // (address, level) of each accept tried, in order
        size_t count = 0;  // instead of calls: how many
    };
    acc refused_1g{{G1, 2}, {G1, 1}};
    const row rows[] = {
        {"1 GiB then 4 KiB", G1, 2 * G1 + K4, {}, true, {{G1, 2}, {2 * G1, 0}}},
        {"2 MiB-aligned below 1 GiB", G1 - 2 * M2, G1 + M2, {}, true, {{G1 - 2 * M2, 1}, {G1 - M2, 1}, {G1, 1}}},
        {"4 KiB up to 2 MiB, then 2 MiB, then 4 KiB", M2 - 2 * K4, 2 * M2 + K4, {}, true,
         {{M2 - 2 * K4, 0}, {M2 - K4, 0}, {M2, 1}, {2 * M2, 0}}},
        {"under 2 MiB left at an aligned address", 2 * M2, 3 * M2 - K4, {}, true, {}, 511},
        {"half of 2 MiB in 4 KiB pages", M2, M2 + 0x100000, {}, true, {}, 256},
        {"a gigabyte from a 2 MiB boundary: no 1 GiB try", M2, M2 + G1, {}, true, {}, 512},
        {"1 GiB refused: 2 MiB for the rest of it", G1, 2 * G1, {2}, true, {}, 1 + 512},
        {"empty", M2, M2, {}, true, {}},
        {"inverted", 2 * M2, M2, {}, true, {}},
        {"start not 4 KiB-aligned", 0x1800, 0x10000, {}, false, {}},
        {"length not whole pages", 0, 2 * K4 + 1, {}, false, {{0, 0}, {K4, 0}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        td = std::make_unique<sim::tdx_module>(*m);
        td->make_td();
        for (uint64_t l : r.refuse) td->refuse_level.insert(l);
        EXPECT_EQ(tdx_accept_span(r.start, r.end), r.ok);
        acc got;
        for (const auto& a : td->accepts) got.emplace_back(a.gpa, a.level);
        if (r.count) {
            EXPECT_EQ(got.size(), r.count);
        } else {
            EXPECT_EQ(got, r.calls);
        }
        if (r.ok && r.start < r.end) EXPECT_TRUE(td->is_accepted(r.start, r.end - r.start));
    }
    // The refused gigabyte: the same address again at 2 MiB, then 2 MiB steps.
    td = std::make_unique<sim::tdx_module>(*m);
    td->refuse_level.insert(2);
    ASSERT_TRUE(tdx_accept_span(G1, 2 * G1));
    EXPECT_EQ(td->accepts[0].gpa, G1);
    EXPECT_EQ(td->accepts[0].level, 2u);
    EXPECT_NE(td->accepts[0].status, 0u);
    for (size_t i = 1; i < td->accepts.size(); ++i) {
        EXPECT_EQ(td->accepts[i].gpa, G1 + (i - 1) * M2);
        EXPECT_EQ(td->accepts[i].level, 1u);
    }
}

TEST_F(tdx, AcceptRefusedPageStops) {
    td->make_td();
    ASSERT_TRUE(tdx_accept_span(M2 + K4, M2 + 2 * K4));
    // The module refuses a page accepted before: 2 MiB over it, then the page.
    EXPECT_FALSE(tdx_accept_span(M2, 2 * M2));
    ASSERT_GE(td->accepts.size(), 3u);
    EXPECT_EQ(td->accepts[1].level, 1u);
    EXPECT_EQ(td->accepts.back().gpa, M2 + K4);
    EXPECT_EQ(td->accepts.back().status, sim::tdx_module::page_already_accepted);
}

TEST_F(tdx, FailingTdcallHaltsOnceWithoutRecursion) {
    td->make_td();
    tdx_detect_install_port_hooks();
    uart_configure(0x3f8, 115200);
    td->fail_every_tdcall = true;
    td->tdcalls = 0;
    // The message would go out through the failing hypercalls themselves.
    EXPECT_THROW(tdx_port_write_byte(0x41, 0x3f8), sim::halted);
    EXPECT_EQ(td->tdcalls, 2);
    EXPECT_EQ(tdvmcall_failure_seen, 1);

    // With a working console the message is printed.
    td = std::make_unique<sim::tdx_module>(*m);
    td->make_td();
    tdvmcall_failure_seen = 0;
    port_io_install_defaults();  // the message goes out through plain port writes
    EXPECT_THROW(tdvmcall_failure_halt(), sim::halted);
    EXPECT_NE(uart->output.find("TDVMCALL failed. TDX module bug?"), std::string::npos);
}

}  // namespace
