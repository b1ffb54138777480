// The SNP CPUID table lookup against a table built the way the firmware
// builds its CPUID page, with the processor state (CR4, XCR0, IA32_XSS)
// and the hypervisor's answers in the simulated machine.
#include "snp_world.h"

namespace snp_test {
namespace {

constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t cr4_pke = 1u << 22;

struct cpuid_table : world {
    // The hypervisor's answers, by leaf; every fetch is recorded.
    std::vector<cpuid_exchange_record> fetched;
    static void fetch(void* self, cpuid_exchange_record& r) {
        auto* t = static_cast<cpuid_table*>(self);
        t->fetched.push_back(r);
        r.eax = 0xa0000000 | r.leaf;
        r.ebx = 0xb1b2b3b4;
        r.ecx = 0xc1c2c3c4;
        r.edx = 0xd1d2d3d4;
    }

    // Installs a table as the start-up would (entries, then the maxima).
    void table(const std::vector<sim::cpuid_page_entry>& entries) {
        p->place_cpuid_page(cpuid_page_at, entries);
        std::memcpy(&snp_cpuid_local_copy, m->mem(cpuid_page_at), sizeof snp_cpuid_local_copy);
        for (const auto& e : entries) {
            if (e.leaf == 0) cpuid_table_max_std_leaf = e.eax;
            if (e.leaf == 0x40000000) cpuid_table_max_hyp_leaf = e.eax;
            if (e.leaf == 0x80000000) cpuid_table_max_ext_leaf = e.eax;
        }
    }
    int32_t ask(uint32_t leaf, uint32_t subleaf, cpuid_exchange_record* out) {
        *out = {leaf, subleaf, 0x11, 0x22, 0x33, 0x44};
        return snp_cpuid_table_lookup(fetch, this, *out);
    }
};

using regs = std::array<uint32_t, 4>;
regs of(const cpuid_exchange_record& r) { return {r.eax, r.ebx, r.ecx, r.edx}; }

// A table of a processor with AVX (component 2) and AVX-512 state pieces
// and a supervisor component 11, as the firmware would describe it.
std::vector<sim::cpuid_page_entry> firmware_table() {
    return {
        {0x0, 0, 0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65},
        {0x1, 0, 0, 0, 0x00a00f11, 0x00000800, 0x7ed8320b | (1u << 27), 0x178bf9ff},  // APIC enable clear
        {0x7, 0, 0, 0, 0, 0x219c97a9, 0x0040069c | (1u << 4), 0},
        {0x7, 1, 0, 0, 0x1, 0, 0x10, 0},
        {0xb, 0, 0, 0, 1, 2, 0x100, 0},
        {0xd, 0, 7, 0, 0x7, 0x340, 0x9999, 0},  // for XCR0 7: not a header entry
        {0xd, 0, 1, 0, 0x7, 0x240, 0x340, 0},
        {0xd, 1, 1, 0x800, 0xb, 0x240, 0x1234, 0},  // for an XSS: not a header entry
        {0xd, 1, 3, 0, 0xf, 0x240, 0x800, 0},
        {0xd, 2, 0, 0, 0x100, 0x240, 0, 0},
        {0xd, 5, 0, 0, 0x40, 0x340, 0x2, 0},   // 64-byte aligned when compacted
        {0xd, 11, 0, 0, 0x10, 0, 0x1, 0},
        {0x40000000, 0, 0, 0, 0x40000010, 0, 0, 0},
        {0x80000000, 0, 0, 0, 0x80000021, 0x68747541, 0x444d4163, 0x69746e65},
        {0x8000001e, 0, 0, 0, 0x5, 0x0000ff07, 0x0000ff03, 0},
        {0x8000001f, 0, 0, 0, 0x1b, 0xb3, 0x1fd, 0x1},
    };
}

TEST_F(cpuid_table, EmptyTableAsksTheCaller) {
    cpuid_exchange_record r;
    EXPECT_EQ(ask(0, 0, &r), -95);
    EXPECT_EQ(of(r), (regs{0x11, 0x22, 0x33, 0x44}));
    EXPECT_TRUE(fetched.empty());
}

TEST_F(cpuid_table, LookupsRangesAndCorrections) {
    struct row {
        const char* name;
        uint32_t leaf, subleaf;
        uint64_t cr4;
        int32_t rc;
        regs want;
        std::vector<uint32_t> fetched_subleaves;  // hypervisor asks, by subleaf
    };
    const uint32_t leaf1_ecx = 0x7ed8320b & ~(1u << 27);
    const row rows[] = {
        {"leaf 0 as it stands", 0, 5, 0, 0, {0xd, 0x68747541, 0x444d4163, 0x69746e65}, {}},
        // APIC identifier and APIC enable from the hypervisor; OSXSAVE from CR4.
        {"leaf 1, OSXSAVE off", 1, 0, 0, 0, {0x00a00f11, 0xb1000800, leaf1_ecx, 0x178bf9ff | (1u << 9)}, {0}},
        {"leaf 1, OSXSAVE on", 1, 0, cr4_osxsave, 0, {0x00a00f11, 0xb1000800, leaf1_ecx | (1u << 27), 0x178bf9ff | (1u << 9)}, {0}},
        {"leaf 7, PKE off", 7, 0, 0, 0, {0, 0x219c97a9, 0x0040069c & ~(1u << 4), 0}, {}},
        {"leaf 7, PKE on", 7, 0, cr4_pke, 0, {0, 0x219c97a9, 0x0040069c | (1u << 4), 0}, {}},
        {"leaf 7 subleaf 1 by subleaf", 7, 1, cr4_pke, 0, {1, 0, 0x10 | (1u << 4), 0}, {}},
        {"leaf 7 subleaf 2 absent, in range", 7, 2, cr4_pke, 0, {0, 0, 1u << 4, 0}, {}},
        {"leaf 0xb subleaf 1 absent: EDX for subleaf 0", 0xb, 1, 0, 0, {0, 0, 0, 0xd1d2d3d4}, {0}},
        {"std leaf above the maximum", 0xe, 0, cr4_pke, 0, {0, 0, 0, 0}, {}},
        {"hypervisor range, absent", 0x40000001, 0, 0, 0, {0, 0, 0, 0}, {}},
        {"above the hypervisor maximum", 0x40000011, 0, 0, 0, {0, 0, 0, 0}, {}},
        {"0x8000001e merged", 0x8000001e, 0, 0, 0, {0xa000001e, 0x0000ffb4, 0x0000ffc4, 0}, {0}},
        {"0x8000001f as it stands", 0x8000001f, 0, 0, 0, {0x1b, 0xb3, 0x1fd, 0x1}, {}},
        {"above the extended maximum", 0x80000030, 0, 0, 0, {0, 0, 0, 0}, {}},
        {"leaf 0xd subleaf 2 as it stands", 0xd, 2, 0, 0, {0x100, 0x240, 0, 0}, {}},
        // Subleaves 0 and 1 take the entry for XCR0 1 or 3 and no XSS.
        {"leaf 0xd subleaf 0: the x87 entry", 0xd, 0, 0, 0, {0x7, 0x240, 0x340, 0}, {}},
        {"leaf 0xd subleaf 1: the entry without XSS", 0xd, 1, 0, 0, {0xf, 0x240, 0x800, 0}, {}},
    };
    table(firmware_table());
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fetched.clear();
        m->cr4 = r.cr4;
        cpuid_exchange_record out;
        EXPECT_EQ(ask(r.leaf, r.subleaf, &out), r.rc);
        EXPECT_EQ(of(out), r.want);
        std::vector<uint32_t> subs;
        for (auto& f : fetched) {
            EXPECT_EQ(f.leaf, r.leaf);
            subs.push_back(f.subleaf);
        }
        EXPECT_EQ(subs, r.fetched_subleaves);
    }
}

TEST_F(cpuid_table, MaximaBoundTheCorrections) {
    // A leaf with corrections that the table does not hold: above the
    // declared maximum it reads as zeros and the hypervisor is not asked;
    // within it the corrections apply to the zeros.
    struct row {
        const char* name;
        uint32_t std_max, ext_max;
        uint32_t leaf, subleaf;
        regs want;
        size_t fetches;
    };
    const row rows[] = {
        {"0xb above the standard maximum", 0x7, 0x80000021, 0xb, 0, {0, 0, 0, 0}, 0},
        {"0xd above the standard maximum", 0x7, 0x80000021, 0xd, 0, {0, 0, 0, 0}, 0},
        {"0xb within the standard maximum", 0xb, 0x80000021, 0xb, 0, {0, 0, 0, 0xd1d2d3d4}, 1},
        {"0x8000001e above the extended maximum", 0x7, 0x8000001d, 0x8000001e, 0, {0, 0, 0, 0}, 0},
        {"0x8000001e at the extended maximum", 0x7, 0x8000001e, 0x8000001e, 0, {0xa000001e, 0xb4, 0xc4, 0}, 1},
        {"0x8000001e within the extended maximum", 0x7, 0x80000021, 0x8000001e, 0,
         {0xa000001e, 0xb4, 0xc4, 0}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(&snp_cpuid_local_copy, 0, sizeof snp_cpuid_local_copy);
        table({{0x0, 0, 0, 0, r.std_max}, {0x80000000, 0, 0, 0, r.ext_max}});
        fetched.clear();
        cpuid_exchange_record out;
        EXPECT_EQ(ask(r.leaf, r.subleaf, &out), 0);
        EXPECT_EQ(of(out), r.want);
        EXPECT_EQ(fetched.size(), r.fetches);
    }
}

TEST_F(cpuid_table, XsaveAreaSizes) {
    struct row {
        const char* name;
        uint64_t cr4, xcr0, xss;
        uint32_t subleaf;
        uint32_t subleaf1_eax;  // XSAVEC (bit 1) / XSAVES (bit 3)
        bool with_avx_entry;
        int32_t rc;
        uint32_t ebx;
    };
    const row rows[] = {
        {"OSXSAVE off: x87 only", 0, 7, 0, 0, 0xf, true, 0, 0x240},
        {"standard, AVX", cr4_osxsave, 7, 0, 0, 0xf, true, 0, 0x340},
        {"compacted XSAVEC, AVX", cr4_osxsave, 7, 0, 1, 0x2, true, 0, 0x340},
        {"standard, no AVX entry", cr4_osxsave, 7, 0, 0, 0xf, false, -22, 0},
        // Component 5 asks for 64-byte alignment: 0x240 + 0x100 = 0x340,
        // aligned stays 0x340, + 0x40; then component 11 of XSS.
        {"compacted XSAVES with XSS", cr4_osxsave, 0x27, 1u << 11, 1, 0xf, true, 0, 0x390},
        {"XSS component missing", cr4_osxsave, 7, 1u << 12, 1, 0xf, true, -22, 0},
        {"neither XSAVEC nor XSAVES", cr4_osxsave, 7, 0, 1, 0x1, true, -22, 0},
        {"XSAVEC ignores XSS", cr4_osxsave, 7, 1u << 12, 1, 0x2, true, 0, 0x340},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto entries = firmware_table();
        for (auto& e : entries) {
            if (e.leaf == 0xd && e.subleaf == 1) e.eax = r.subleaf1_eax;
            if (e.leaf == 0xd && e.subleaf == 2 && !r.with_avx_entry) e.leaf = 0x6;
        }
        std::memset(&snp_cpuid_local_copy, 0, sizeof snp_cpuid_local_copy);
        table(entries);
        m->cr4 = r.cr4;
        m->xcr0 = r.xcr0;
        m->msrs[0xda0] = r.xss;
        cpuid_exchange_record out;
        EXPECT_EQ(ask(0xd, r.subleaf, &out), r.rc);
        if (r.rc == 0) EXPECT_EQ(out.ebx, r.ebx);
    }
}

TEST_F(cpuid_table, CompactedSizeAlignsOnlyTheComponentsThatAsk) {
    // 0x240 + 0x104 = 0x344; component 5 (aligned) starts at 0x380 and
    // ends at 0x3c0; component 6 (not aligned) adds 0x10 at once, and
    // component 9 0x8 more.
    table({{0x0, 0, 0, 0, 0xd},
           {0xd, 1, 1, 0, 0x2},
           {0xd, 2, 0, 0, 0x104, 0x240, 0},
           {0xd, 5, 0, 0, 0x40, 0x380, 0x2},
           {0xd, 6, 0, 0, 0x10, 0x3c0, 0x0},
           {0xd, 9, 0, 0, 0x8, 0x240, 0x0}});
    m->cr4 = cr4_osxsave;
    m->xcr0 = 0x267;
    cpuid_exchange_record out;
    ASSERT_EQ(ask(0xd, 1, &out), 0);
    EXPECT_EQ(out.ebx, 0x3d8u);
    ASSERT_EQ(ask(0xd, 0, &out), 0);
    EXPECT_EQ(out.ebx, 0x3d0u);  // standard: the furthest end, not the last component's
}

TEST_F(cpuid_table, FirstStageHandlerFallsBackToTheHypervisorWithoutATable) {
    // The MSR-protocol fetch routine through the model: leaf 1 merges the
    // hypervisor's APIC identifier.
    p->make_guest(kind::snp);
    m->set_cpuid(1, {0x00a00f11, 0x07000800, 0x7ed8320b, 0x178bfbff});
    table(firmware_table());
    cpuid_exchange_record r{1, 0, 0, 0, 0, 0};
    ASSERT_EQ(snp_cpuid_table_lookup(ghcb_msr_cpuid_or_stop, nullptr, r), 0);
    EXPECT_EQ(r.ebx >> 24, 0x07u);
    EXPECT_EQ(p->hv.request_codes(), (std::vector<uint16_t>{4, 4, 4, 4}));
    // A hypervisor that answers wrongly stops the guest with (1, 5).
    p->hv.answer_with(sim::sev_hypervisor::cpuid_req, 0x006);
    r = {0xb, 0, 0, 0, 0, 0};
    EXPECT_EQ(stops([&] { snp_cpuid_table_lookup(ghcb_msr_cpuid_or_stop, nullptr, r); }), (term{1, 5}));
}

}  // namespace
}  // namespace snp_test
