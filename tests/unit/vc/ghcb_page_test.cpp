// The GHCB page's set-up and teardown against the page tables and the
// simulated SEV platform, and the first-stage #VC handler (CPUID through
// the SNP CPUID table or the GHCB MSR protocol).
#include "vc_world.h"

namespace vc_test {
namespace {

using ghcb_page = world;

uint64_t ghcb_addr() { return paging_test::addr(ghcb_page_storage); }

// The order matters: validation is rescinded while the page is still private, then its state
// changes to shared, and last the address is registered.
TEST_F(ghcb_page, SetUpUnderSnpSharesAndRegistersThePage) {
    guest(kind::snp);
    // A non-zero fill, so the zero check after set-up shows that set-up clears the page and did
    // not find it clear.
    std::memset(ghcb_page_storage, 0xaa, sizeof ghcb_page_storage);
    ASSERT_TRUE(ghcb_page_setup());
    EXPECT_EQ(active_ghcb, reinterpret_cast<ghcb*>(ghcb_page_storage));
    for (uint8_t b : ghcb_page_storage) ASSERT_EQ(b, 0);
    EXPECT_EQ(ghcb_pte() & enc_bit, 0u);
    char h[24];
    std::snprintf(h, sizeof h, "0x%llx", static_cast<unsigned long long>(ghcb_addr()));
    // Comparing the whole trace pins both the order of the two steps and that no other page was
    // touched.
    EXPECT_EQ(p->trace, (std::vector<std::string>{std::string("pvalidate 4k ") + h + " rescind",
                                                  std::string("psc ") + h + " shared"}));
    EXPECT_EQ(p->hv.registered_gpas, std::vector<uint64_t>{ghcb_addr()});
    // The registration came after the page-state change.
    EXPECT_EQ(p->hv.request_codes().back(), sim::sev_hypervisor::register_gpa_req);

    // Teardown: private and validated again, encrypted, not present.
    p->trace.clear();
    ghcb_page_teardown();
    EXPECT_EQ(active_ghcb, nullptr);
    // Bit 0 is the present bit: one comparison demands encryption set and present clear.
    EXPECT_EQ(ghcb_pte() & (enc_bit | 1), enc_bit);
    EXPECT_EQ(p->traced("psc "), std::vector<std::string>{std::string("psc ") + h + " private"});
    EXPECT_TRUE(p->rmp_at(ghcb_addr()).validated);
}

TEST_F(ghcb_page, IdtRemovalTakesThePageDown) {
    ASSERT_TRUE(ghcb_page_setup());
    idt_remove();
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_EQ(ghcb_pte() & (enc_bit | 1), enc_bit);
}

TEST_F(ghcb_page, SevEsNeedsNoRegistration) {
    ASSERT_TRUE(ghcb_page_setup());
    EXPECT_TRUE(p->hv.registered_gpas.empty());
    // An empty log is stronger than no registration: set-up sent the hypervisor no request at all.
    EXPECT_TRUE(p->hv.log.empty());
    EXPECT_EQ(ghcb_pte() & enc_bit, 0u);
}

// With active_ghcb null, teardown must return before it touches the page tables, so no CR3 write,
// no cache flush and no split of the 2 MiB mapping.
TEST_F(ghcb_page, TeardownWithoutAPageDoesNothing) {
    ghcb_page_teardown();
    EXPECT_TRUE(m->cr3_writes.empty());
    EXPECT_TRUE(m->clflush_log.empty());
    const sim::translation t = walker(boot_map_root).translate(ghcb_addr());
    EXPECT_TRUE(t.mapped);
    EXPECT_EQ(t.entry & enc_bit, enc_bit);
    EXPECT_EQ(t.page_size, 2 * paging_test::MiB);  // not even split
}

TEST_F(ghcb_page, TeardownFailures) {
    // No RDRAND: no trusted randomness for the kernel; the page stays.
    m->set_cpuid(1, {0x00a00f11, 0x800, 0, 0x178bfbff});
    // Leaf 1's ECX is 0x800 here, so bit 30 (RDRAND) is clear. Set-up works without it; teardown
    // halts before giving up the page, which leaves active_ghcb set.
    ASSERT_TRUE(ghcb_page_setup());
    EXPECT_THROW(ghcb_page_teardown(), sim::halted);
    EXPECT_EQ(output(),
              "\n\nRDRAND instruction not supported - no trusted source of randomness available\n\n\n -- System halted");
    EXPECT_NE(active_ghcb, nullptr);

    // The page's 2 MiB mapping cannot be split (no table page left).
    TearDown();
    SetUp();
    // Pool size equal to pages used leaves none free, and a split needs one for the 4 KiB entries.
    boot_table_pool.pool_size = boot_table_pool.pool_used;
    // Set by hand, because set-up needs the same split and would fail first, and a null pointer
    // would make teardown return early.
    active_ghcb = reinterpret_cast<ghcb*>(ghcb_page_storage);
    EXPECT_THROW(ghcb_page_teardown(), sim::halted);
    EXPECT_EQ(output(), "\n\nCan't map GHCB page encrypted\n\n -- System halted");
}

TEST_F(ghcb_page, SetUpFailureStopsTheHandler) {
    boot_table_pool.pool_size = boot_table_pool.pool_used;
    // One-byte OUT of AL to the port in DX.
    const insn out{0xee};
    fault_frame f = frame_for(out);
    // The handler calls set-up itself when no page is active, so the exhausted pool surfaces here
    // as a termination.
    EXPECT_EQ(stops([&] { vc_handler_with_ghcb(&f, vc_exit::ioio); }), (term{0, 0}));
    EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(ghcb_page, SetUpOnceForEveryExit) {
    guest(kind::snp);
    const insn out{0xee};
    for (int i = 0; i < 3; ++i) {
        // A fresh frame puts RIP back at the instruction for each pass.
        fault_frame f = frame_for(out);
        f.rdx = 0x3f8;
        vc_handler_with_ghcb(&f, vc_exit::ioio);
    }
    EXPECT_EQ(hv->exits.size(), 3u);
    // Three exits but one registration: the first pass sets the page up, the later two find
    // active_ghcb set.
    EXPECT_EQ(p->hv.registered_gpas, std::vector<uint64_t>{ghcb_addr()});
    EXPECT_TRUE(p->hv.terminations.empty());
}

// The range is half-open: offsets 0 to 0xfff belong to the page, 0x1000 does not.
TEST_F(ghcb_page, AddressTest) {
    const uint64_t a = ghcb_addr();
    EXPECT_TRUE(addr_in_ghcb_page(a));
    EXPECT_TRUE(addr_in_ghcb_page(a + 0xfff));
    EXPECT_FALSE(addr_in_ghcb_page(a + 0x1000));
    EXPECT_FALSE(addr_in_ghcb_page(a - 1));
}

using first_stage = world;

TEST_F(first_stage, CpuidOverTheMsrProtocol) {
    const insn cpuid{0x0f, 0xa2};
    fault_frame f = frame_for(cpuid);
    // The set upper half must be ignored: the leaf is EAX alone, and the full 64-bit comparisons
    // below show the results zero-extended.
    f.rax = 0xffffffff00000000ull;  // leaf 0
    // A non-zero subleaf is tolerated for leaf 0, whereas leaf 7 with subleaf 1 is refused in the
    // Refusals test.
    f.rcx = 5;
    vc_handler_cpuid_msr_only(&f, vc_exit::cpuid);
    EXPECT_EQ(f.rax, 0xdu);
    EXPECT_EQ(f.rbx, 0x68747541u);
    EXPECT_EQ(f.rcx, 0x444d4163u);
    EXPECT_EQ(f.rdx, 0x69746e65u);
    EXPECT_EQ(f.rip, cpuid.addr() + 2);
    // One request per result register, hence four for a single CPUID.
    EXPECT_EQ(p->hv.request_codes(), std::vector<uint16_t>(4, sim::sev_hypervisor::cpuid_req));
    EXPECT_EQ(active_ghcb, nullptr);  // no GHCB page in this stage
}

TEST_F(first_stage, CpuidFromTheTable) {
    // A non-zero entry count makes the handler answer from the table instead of the MSR protocol.
    snp_cpuid_local_copy.entry_count = 1;
    snp_cpuid_local_copy.entries[0] = {0x80000000, 0, 0, 0, 0x80000021, 1, 2, 3, 0};
    cpuid_table_max_ext_leaf = 0x80000021;
    const insn cpuid{0x0f, 0xa2};
    fault_frame f = frame_for(cpuid);
    f.rax = 0x80000000;
    vc_handler_cpuid_msr_only(&f, vc_exit::cpuid);
    EXPECT_EQ(f.rax, 0x80000021u);
    EXPECT_EQ(f.rbx, 1u);
    // No request was logged, so the values came from the table.
    EXPECT_TRUE(p->hv.log.empty());
    // The table and its limit are globals; a count left at 1 would steer later CPUID tests away
    // from the MSR protocol.
    std::memset(&snp_cpuid_local_copy, 0, sizeof snp_cpuid_local_copy);
    cpuid_table_max_ext_leaf = 0;
}

TEST_F(first_stage, Refusals) {
    struct row {
        const char* name;
        insn bytes;
        uint64_t exit_code, leaf, subleaf;
    };
    const row rows[] = {
        {"not CPUID's bytes", {0x0f, 0x31}, vc_exit::cpuid, 0, 0},
        {"not CPUID's exit code", {0x0f, 0xa2}, vc_exit::ioio, 0, 0},
        {"CPUID's second byte after another first", {0x0e, 0xa2}, vc_exit::cpuid, 0, 0},
        {"a subleaf the MSR protocol cannot carry", {0x0f, 0xa2}, vc_exit::cpuid, 7, 1},
        {"highest extended leaf below 0x8000001f", {0x0f, 0xa2}, vc_exit::cpuid, 0x80000000, 0},
        {"leaf 0x8000001f without SEV-ES", {0x0f, 0xa2}, vc_exit::cpuid, 0x8000001f, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row ends in a termination, so the next starts from a rebuilt world.
        TearDown();
        SetUp();
        // The highest extended leaf is one short of 0x8000001f, which is what refuses the leaf
        // 0x80000000 row.
        m->set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
        // EAX is 1, so bit 3 (SEV-ES) is clear, which refuses the last row.
        m->set_cpuid(0x8000001f, {0x1, 0x33, 0, 0});
        fault_frame f = frame_for(r.bytes);
        f.rax = r.leaf;
        f.rcx = r.subleaf;
        EXPECT_EQ(stops([&] { vc_handler_cpuid_msr_only(&f, r.exit_code); }), (term{0, 0}));
        // A refused instruction is not stepped over: RIP still points at its first byte.
        EXPECT_EQ(f.rip, r.bytes.addr());
    }
}

}  // namespace
}  // namespace vc_test
