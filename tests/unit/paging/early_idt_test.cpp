// The early IDT stages, the page-fault handler with its reports, and the
// NMI counter.
#include "paging_support.h"

// The GHCB page, as the page-fault handler asks after it (0: none).
uint64_t test_ghcb_page = 0;
bool addr_in_ghcb_page(uint64_t addr) { return test_ghcb_page && (addr & ~0xfffull) == test_ghcb_page; }

namespace paging_test {
namespace {

using early_idt = paging_fixture;

std::vector<uint8_t> gate_bytes(unsigned vector) {
    const auto* p = reinterpret_cast<const uint8_t*>(&idt64_table[vector]);
    return {p, p + 16};
}

std::vector<uint8_t> gate_to(uint64_t handler) {
    std::vector<uint8_t> g(16, 0);
    g[0] = handler & 0xff;
    g[1] = (handler >> 8) & 0xff;
    g[2] = 0x10;  // selector 0x10
    g[5] = 0x8f;  // present 64-bit trap gate, privilege 0
    for (int i = 0; i < 2; ++i) g[6 + i] = (handler >> (16 + 8 * i)) & 0xff;
    for (int i = 0; i < 4; ++i) g[8 + i] = (handler >> (32 + 8 * i)) & 0xff;
    return g;
}

uint64_t fn(void (*f)()) { return reinterpret_cast<uint64_t>(f); }

TEST_F(early_idt, GateBytes) {
    idt_set_gate(7, 0x123456789abcdef0);
    const std::vector<uint8_t> expected = {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a,
                                           0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(expected, gate_bytes(7));
    idt_clear_gate(7);
    EXPECT_EQ(std::vector<uint8_t>(16, 0), gate_bytes(7));
}

// Stage 1 has the #VC gate only; stage 2 adds page fault and NMI, and
// without SEV-ES leaves gate 29 absent (not a present gate to address 0);
// the removal leaves no IDT.
TEST_F(early_idt, Stages) {
    idt_install_early();
    EXPECT_EQ(gate_to(fn(vc_stub_early)), gate_bytes(29));
    for (unsigned v = 0; v < 32; ++v)
        if (v != 29) EXPECT_EQ(std::vector<uint8_t>(16, 0), gate_bytes(v)) << v;
    EXPECT_EQ(0x1ff, sim::current().idt.limit);
    EXPECT_EQ(addr(idt64_table), sim::current().idt.base);

    for (bool sev_es : {false, true}) {
        SCOPED_TRACE(sev_es ? "SEV-ES" : "no SEV-ES");
        idt_install_early();
        cc_status = sev_es ? 0x7 : 0x1;
        sim::current().idt = {0, 0};
        idt_install_full();
        EXPECT_EQ(gate_to(fn(pf_stub)), gate_bytes(14));
        EXPECT_EQ(gate_to(fn(nmi_stub)), gate_bytes(2));
        EXPECT_EQ(sev_es ? gate_to(fn(vc_stub_full)) : std::vector<uint8_t>(16, 0), gate_bytes(29));
        EXPECT_EQ(0x1ff, sim::current().idt.limit);
        EXPECT_EQ(addr(idt64_table), sim::current().idt.base);
        for (unsigned v = 0; v < 32; ++v)
            if (v != 2 && v != 14 && v != 29) EXPECT_EQ(std::vector<uint8_t>(16, 0), gate_bytes(v)) << v;
    }

    idt_remove();
    EXPECT_EQ(0, sim::current().idt.limit);
    EXPECT_EQ(0u, sim::current().idt.base);
}

TEST_F(early_idt, NmisAreCounted) {
    fault_frame f{};
    count_nmi(&f, 0);
    count_nmi(&f, 0);
    EXPECT_EQ(2u, ignored_nmi_count);
}

// The page-fault handler with the extraction tables in force.
struct page_fault : paging_fixture {
    std::unique_ptr<host_pages> pages;
    fault_frame frame{};
    void SetUp() override {
        paging_fixture::SetUp();
        pages = std::make_unique<host_pages>(8);
        use_boot_tree(*pages, 8 * 4096);
        sim::current().cr3 = boot_map_root;
        frame.rip = addr(_head) + 0x500;
    }
    void fault(uint64_t cr2, uint64_t error_code) {
        sim::current().cr2 = cr2;
        frame.error_code = error_code;
        page_fault_map_handler(&frame, error_code);
    }
};

TEST_F(page_fault, MapsTheFaultingTwoMegabytes) {
    for (uint64_t error_code : {0x0, 0x2, 0x10, 0x12}) {
        SCOPED_TRACE(error_code);
        const uint64_t cr2 = (4 + error_code) * GiB + 0x1234;
        fault(cr2, error_code);
        const sim::page_walker w = walker(boot_map_root);
        const uint64_t region = cr2 & ~(2 * MiB - 1);
        const sim::translation t = w.translate(cr2);
        ASSERT_TRUE(t.mapped);
        EXPECT_EQ(cr2, t.phys);
        EXPECT_EQ(2 * MiB, t.page_size);
        EXPECT_EQ(0x1e3u, t.entry & 0xfff);  // writable whatever the access was
        EXPECT_FALSE(w.translate(region - 1).mapped);
        EXPECT_FALSE(w.translate(region + 2 * MiB).mapped);
    }
    // A second fault in a mapped region takes no page; CR3 is not reloaded.
    const uint64_t used = boot_table_pool.pool_used;
    fault(4 * GiB + 0x100000, 0);
    EXPECT_EQ(used, boot_table_pool.pool_used);
    EXPECT_TRUE(sim::current().cr3_writes.empty());
    EXPECT_EQ("", output());
}

TEST_F(page_fault, UnexpectedFaultsAreReported) {
    for (uint64_t error_code : {0x1, 0x4, 0x8, 0x9, 0x3}) {
        SCOPED_TRACE(error_code);
        uart->output.clear();
        const uint64_t used = boot_table_pool.pool_used;
        EXPECT_THROW(fault(0x100001234, error_code), sim::halted);
        char code[17];
        std::snprintf(code, sizeof code, "%016llx", static_cast<unsigned long long>(error_code));
        EXPECT_EQ(std::string("Unexpected page-fault:\nError Code: ") + code +
                      "\nCR2: 0x0000000100000000\nRIP relative to _head: 0x0000000000000500\n"
                      "\n\nStopping.\n\n\n -- System halted",
                  output());
        EXPECT_EQ(used, boot_table_pool.pool_used);
    }
}

// A fault on the GHCB page is reported, never mapped; the error code is
// tested first, so a protection or reserved-bit fault there is reported as
// unexpected.
TEST_F(page_fault, FaultOnTheGhcbPageIsReportedAfterTheErrorCode) {
    struct ghcb_case {
        uint64_t error_code;
        const char* message;
    };
    test_ghcb_page = 0x100003000;
    for (const ghcb_case c : {ghcb_case{0x0, "Page-fault on GHCB page:"}, ghcb_case{0x2, "Page-fault on GHCB page:"},
                              ghcb_case{0x1, "Unexpected page-fault:"}, ghcb_case{0x8, "Unexpected page-fault:"}}) {
        SCOPED_TRACE(c.error_code);
        uart->output.clear();
        const uint64_t used = boot_table_pool.pool_used;
        EXPECT_THROW(fault(0x100003010, c.error_code), sim::halted);
        char code[17];
        std::snprintf(code, sizeof code, "%016llx", static_cast<unsigned long long>(c.error_code));
        EXPECT_EQ(std::string(c.message) + "\nError Code: " + code +
                      "\nCR2: 0x0000000100000000\nRIP relative to _head: 0x0000000000000500\n"
                      "\n\nStopping.\n\n\n -- System halted",
                  output());
        EXPECT_EQ(used, boot_table_pool.pool_used);
    }
    // Next to the GHCB page the fault is served.
    uart->output.clear();
    fault(0x100004010, 0x2);
    EXPECT_TRUE(walker(boot_map_root).translate(0x100004010).mapped);
    test_ghcb_page = 0;
}

TEST_F(page_fault, ExhaustedPoolHalts) {
    boot_table_pool.pool_size = boot_table_pool.pool_used;
    EXPECT_THROW(fault(64 * GiB, 0x2), sim::halted);
    EXPECT_EQ("\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted", output());
}

// A fault while the tables in force are not the builder's (before they
// exist, or between abandoning the old root and loading the new one) is
// reported and halts instead of mapping into tables the processor does not
// use (which would fault again for ever).
TEST_F(page_fault, FaultOutsideTheBuilderTablesIsReported) {
    const std::string report =
        "Page-fault before the identity map is in force:\nError Code: 0000000000000000\n"
        "CR2: 0x0000000000200000\nRIP relative to _head: 0x0000000000000500\n"
        "\n\nStopping.\n\n\n -- System halted";
    const uint64_t root = boot_map_root;

    sim::current().cr3 = root + 0x1000;  // another root in force
    EXPECT_THROW(fault(0x201000, 0), sim::halted);
    EXPECT_EQ(report, output());
    EXPECT_FALSE(walker(root).translate(0x201000).mapped);

    uart->output.clear();
    boot_map_root = 0;  // before the builder has run
    boot_map_params = {};
    EXPECT_THROW(fault(0x201000, 0), sim::halted);
    EXPECT_EQ(report, output());
}

}  // namespace
}  // namespace paging_test
