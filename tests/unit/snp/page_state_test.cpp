// Page-state changes and SVSM calls against the simulated SEV platform:
// the order of the hypervisor's request and the guest's validation, the
// refusals, PVALIDATE's "no change" and size mismatch, 2 MiB entries split
// into 4 KiB ones, and the SVSM call protocol with its "busy" answers.
#include "snp_world.h"

namespace snp_test {
namespace {

constexpr uint64_t mem_at = 0x40000000;  // 4 MiB of guest memory
constexpr uint64_t ghcb_msr = 0xc0010130;
// The fixture puts this value in the GHCB MSR before each test. Requests to the hypervisor go
// through the same register, so finding it there afterwards shows that the caller's value was put
// back.
constexpr uint64_t msr_before = 0xabc000;

// Has to match the platform's trace text exactly, since the tests compare whole strings: lower
// case, no leading zeros. The longest result, 0x and 16 digits with the terminator, takes 19 of
// the 24 bytes.
std::string hexs(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Fixture with fresh guest memory and a known GHCB MSR. Tests with a table of rows call TearDown
// and SetUp by hand, because gtest runs them once per test and a row must not inherit the page
// states, trace or request log of the row before it.
struct page_state : world {
    void SetUp() override {
        world::SetUp();
        m->add_memory(mem_at, 0x400000);
        p->hv.hv_features = 0x21;
        m->msrs[ghcb_msr] = msr_before;
    }
    // Picks the path the code under test takes. At VMPL 0 the calling area stays 0 and the guest
    // runs PVALIDATE itself; at a higher number validation goes through the SVSM. Status 7 has bit
    // 2 (SNP active) set, unlike the 3 in NothingWithoutSnp. Call it after SetUp and before
    // changing page entries.
    void snp(uint8_t vmpl = 0) {
        p->svsm.calling_area = calling_area_at;
        m->add_memory(calling_area_at, 0x1000);
        p->make_guest(kind::snp, vmpl);
        cc_status = 7;
        svsm_vmpl = vmpl;
        svsm_calling_area = vmpl ? calling_area_at : 0;
    }
    // The trace without its rmpadjust entries, so that the expected lists hold just requests,
    // validations and touches. rfind with position 0 is a prefix test.
    std::vector<std::string> actions() const {
        std::vector<std::string> v;
        for (const std::string& t : p->trace)
            if (t.rfind("rmpadjust", 0) != 0) v.push_back(t);
        return v;
    }
};

// A page must belong to the guest while PVALIDATE acts on it. Going shared therefore rescinds
// before the hypervisor takes the page away, and going private validates only after the hypervisor
// has assigned it.
TEST_F(page_state, OrderAtVmpl0) {
    struct row {
        const char* name;
        bool make_private;
        uint8_t touch;
        std::vector<std::string> want;
    };
    const uint64_t a = mem_at + 0x5000;
    // The touch reads the first and the last byte of the page: 0x40005000 and 0x40005fff.
    const std::string h = hexs(a), last = hexs(a + 0xfff);
    const row rows[] = {
        {"shared: rescind, then the request", false, 1, {"pvalidate 4k " + h + " rescind", "psc " + h + " shared"}},
        {"private: the request, validate, touch", true, 1,
         {"psc " + h + " private", "pvalidate 4k " + h + " validate", "touch " + h, "touch " + last}},
        {"private without the touch", true, 0, {"psc " + h + " private", "pvalidate 4k " + h + " validate"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        snp();
        // The private rows start from a page that is neither assigned nor validated. The shared
        // row uses the page as snp() leaves it.
        if (r.make_private) p->rmp_set(a, 0x1000, false, false);
        needs_page_touch_after_validate = r.touch;
        p->trace_memory = true;
        if (r.make_private)
            early_make_page_private(a);
        else
            early_make_page_shared(a);
        EXPECT_EQ(actions(), r.want);
        EXPECT_EQ(p->rmp_at(a).assigned, r.make_private);
        EXPECT_EQ(p->rmp_at(a).validated, r.make_private);
        EXPECT_EQ(m->msrs[ghcb_msr], msr_before);
        // The request holds its code in bits 11:0, the page address above them and the operation
        // from bit 52. Private for 0x40005000 is 0x0010000040005014, shared is 0x0020000040005014.
        EXPECT_EQ(p->hv.request_values(), std::vector<uint64_t>{0x014 | (uint64_t(r.make_private ? 1 : 2) << 52) | a});
    }
}

TEST_F(page_state, RequestCarriesOnlyThePageFrame) {
    // Bits below the page and above the frame field stay out of the
    // request: they would change its code and operation.
    snp();
    needs_page_touch_after_validate = 0;
    const uint64_t a = mem_at + 0x6000;
    p->rmp_set(a, 0x1000, false, false);
    // Unmasked, the stray bits would turn code 0x014 into 0xabc and operation 1 into 0xf. Only the
    // second address carries them; the first stays page aligned.
    change_page_state_msr(a, a | 0xabc | (uint64_t(0xf) << 52), {page_state_private, 0, 0});
    EXPECT_EQ(p->hv.request_values(), std::vector<uint64_t>{0x014 | (uint64_t(1) << 52) | a});
    EXPECT_TRUE(p->rmp_at(a).validated);
}

TEST_F(page_state, NothingWithoutSnp) {
    p->make_guest(kind::sev_es);
    // Bits 0 and 1 without bit 2: encrypted, but not SNP. Both calls have to return before the
    // first MSR write, hence the two empty lists.
    cc_status = 3;
    early_make_page_private(mem_at);
    early_make_page_shared(mem_at);
    EXPECT_TRUE(m->msr_writes.empty());
    EXPECT_TRUE(p->trace.empty());
}

// The stop reason tells which step failed: (1, 1) for the hypervisor's page-state request, (1, 2)
// for the validation. A row without a stop must end with a validated 4 KiB page.
TEST_F(page_state, RefusalsAndFailures) {
    struct row {
        const char* name;
        std::function<void(page_state&)> setup;
        bool make_private;
        std::optional<term> stop;
    };
    const uint64_t a = mem_at + 0x3000;
    const row rows[] = {
        {"response with bits 31:12 set is accepted", [](page_state& t) {
             // The response code 0x015 is in bits 11:0 and the error in bits 63:32. Here the error
             // half is 0, so the set bits between them must not count as a failure.
             t.p->hv.answer_with(sim::sev_hypervisor::psc_req, 0xfffff015);
         }, true, std::nullopt},
        {"error in bits 63:32", [](page_state& t) {
             t.p->hv.answer_with(sim::sev_hypervisor::psc_req, 0x100000015);
         }, true, term{1, 1}},
        {"wrong code", [](page_state& t) { t.p->hv.answer_with(sim::sev_hypervisor::psc_req, 0x013); }, true, term{1, 1}},
        {"hypervisor refuses", [](page_state& t) { t.p->hv.psc_error = 5; }, true, term{1, 1}},
        // Rescinding a page that is not validated changes nothing (carry).
        {"rescind already done", [a](page_state& t) { t.p->rmp_set(a, 0x1000, true, false); }, false, term{1, 2}},
        // The hypervisor leaves the 2 MiB entry whole: 4 KiB PVALIDATE misfits.
        {"size mismatch", [a](page_state& t) {
             // Rounds 0x40003000 down to 0x40000000 and covers it with one assigned, unvalidated 2
             // MiB entry.
             t.p->rmp_set(a & ~0x1fffffull, 0x200000, true, false, true);
             t.p->hv_splits_2m = false;
         }, true, term{1, 2}},
        // The hypervisor splits the 2 MiB entry: the 4 KiB page validates.
        {"2 MiB entry split into 4 KiB ones", [a](page_state& t) {
             t.p->rmp_set(a & ~0x1fffffull, 0x200000, true, false, true);
         }, true, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        snp();
        if (r.make_private) p->rmp_set(a, 0x1000, false, false);
        // Runs last, so that a row can replace the 4 KiB entry set just above with its own.
        r.setup(*this);
        auto run = [&] { r.make_private ? early_make_page_private(a) : early_make_page_shared(a); };
        if (r.stop) {
            EXPECT_EQ(stops(run), *r.stop);
        } else {
            run();
            EXPECT_TRUE(p->rmp_at(a).validated);
            EXPECT_FALSE(p->rmp_at(a).huge);
            EXPECT_TRUE(p->hv.terminations.empty());
        }
    }
}

TEST_F(page_state, AcceptRangeOneRequestPerPageInRisingOrder) {
    snp();
    needs_page_touch_after_validate = 0;
    // The end is exclusive, so an equal start and end is an empty range and sends nothing.
    snp_accept_range_by_psc(mem_at, mem_at);
    EXPECT_TRUE(p->trace.empty());

    // The upper 2 MiB were validated by nobody yet and sit in one 2 MiB entry.
    p->rmp_set(mem_at, 0x200000, false, false);
    p->rmp_set(mem_at + 0x200000, 0x200000, true, false, true);
    snp_accept_range_by_psc(mem_at, mem_at + 0x400000);
    const auto psc = p->traced("psc");
    const auto pv = p->traced("pvalidate");
    // 4 MiB in 4 KiB steps is 1024 pages. The two kinds of action are collected apart, so index i
    // in either list is page i.
    ASSERT_EQ(psc.size(), 1024u);
    ASSERT_EQ(pv.size(), 1024u);
    for (uint64_t i = 0; i < 1024; ++i) {
        EXPECT_EQ(psc[i], "psc " + hexs(mem_at + i * 0x1000) + " private");
        EXPECT_EQ(pv[i], "pvalidate 4k " + hexs(mem_at + i * 0x1000) + " validate");
        EXPECT_TRUE(p->rmp_at(mem_at + i * 0x1000).validated);
    }
}

TEST_F(page_state, ThroughTheSvsmBelowVmpl0) {
    for (bool interrupts_on : {true, false}) {
        SCOPED_TRACE(interrupts_on ? "IF set" : "IF clear");
        TearDown();
        SetUp();
        snp(2);
        needs_page_touch_after_validate = 0;
        // 0x200 is the interrupt flag; 0x2 is the bit that always reads as one in RFLAGS.
        m->flags = interrupts_on ? 0x202 : 0x2;
        const uint64_t a = mem_at + 0x7000;
        p->rmp_set(a, 0x1000, false, false);
        // Interrupts are off while the SVSM runs.
        std::vector<uint64_t> flags_in_call;
        // Keeps the platform's own handler, which the wrapper must still call, or the SVSM would
        // never run and the call would stay pending.
        auto run_vmpl = p->hv.on_run_vmpl;
        p->hv.on_run_vmpl = [&](uint32_t vmpl) {
            flags_in_call.push_back(m->flags);
            run_vmpl(vmpl);
        };
        early_make_page_private(a);
        EXPECT_EQ(flags_in_call, std::vector<uint64_t>{0x2});
        const std::string h = hexs(a);
        EXPECT_EQ(actions(), (std::vector<std::string>{"psc " + h + " private", "svsm pvalidate " + h + " validate",
                                                       "pvalidate 4k " + h + " validate"}));
        ASSERT_EQ(p->svsm.calls.size(), 1u);
        EXPECT_EQ(p->svsm.calls[0].rax, 1u);
        // The request list starts 8 bytes into the calling area, because the first byte is the
        // call-pending flag.
        EXPECT_EQ(p->svsm.calls[0].rcx, calling_area_at + 8);
        EXPECT_TRUE(p->svsm.calls[0].taken);
        EXPECT_EQ(get<uint16_t>(calling_area_at + 8), 1u);  // one entry
        // Bit 2 asks for validation, so the entry for 0x40007000 is 0x40007004. Rescinding leaves
        // the bit clear, as the shared call below shows.
        EXPECT_EQ(get<uint64_t>(calling_area_at + 0x10), a | 4);
        EXPECT_EQ(get<uint8_t>(calling_area_at), 0u);
        EXPECT_EQ(p->rmp_at(a).perms[2], 0xf);
        EXPECT_EQ(m->msrs[ghcb_msr], msr_before);
        EXPECT_EQ(m->flags & 0x200, interrupts_on ? 0x200u : 0u);

        early_make_page_shared(a);
        EXPECT_EQ(p->svsm.calls.size(), 2u);
        EXPECT_EQ(get<uint64_t>(calling_area_at + 0x10), a);
        EXPECT_FALSE(p->rmp_at(a).assigned);

        // An address inside the page names the page (a 4 KiB entry).
        p->rmp_set(a, 0x1000, true, false);
        // Without masking, the offset 0x7f would spill into the entry's low bits, which hold flags
        // and not address.
        svsm_validate_one_page(a + 0x7f, 1, calling_area_at, calling_area_at);
        EXPECT_EQ(get<uint64_t>(calling_area_at + 0x10), a | 4);
        EXPECT_TRUE(p->rmp_at(a).validated);
    }
}

TEST_F(page_state, AcceptRangeThroughTheSvsm) {
    snp(2);
    needs_page_touch_after_validate = 0;
    p->rmp_set(mem_at, 0x2000, false, false);
    snp_accept_range_by_psc(mem_at, mem_at + 0x2000);
    EXPECT_EQ(p->traced("svsm pvalidate"), (std::vector<std::string>{"svsm pvalidate " + hexs(mem_at) + " validate",
                                                                     "svsm pvalidate " + hexs(mem_at + 0x1000) + " validate"}));
    EXPECT_TRUE(p->rmp_at(mem_at + 0x1000).validated);
}

TEST_F(page_state, SvsmBusyAndIncompleteAreAskedAgain) {
    snp(1);
    needs_page_touch_after_validate = 0;
    p->svsm.busy_rounds = 2;
    const uint64_t a = mem_at;
    p->rmp_set(a, 0x1000, false, false);
    early_make_page_private(a);
    // Two busy answers and then the success. The page-state request goes out once; only the
    // run-at-VMPL request is repeated.
    ASSERT_EQ(p->svsm.calls.size(), 3u);
    EXPECT_EQ(p->svsm.calls[0].result, 0x80000007u);
    EXPECT_EQ(p->svsm.calls[2].result, 0u);
    EXPECT_EQ(p->hv.request_codes(), (std::vector<uint16_t>{0x014, 0x016, 0x016, 0x016}));
    EXPECT_TRUE(p->rmp_at(a).validated);

    svsm_request_record rec{};
    for (uint64_t rax : {0ull, 0x80000000ull, 0x80000007ull, 0x80000001ull, 0x80001010ull}) {
        rec.rax_out = rax;
        // Expected: 0 for success, -11 (ask again) for 0x80000000 and 0x80000007, and -22 for
        // 0x80000001 and 0x80001010.
        EXPECT_EQ(svsm_status_to_errno(rec), rax == 0 ? 0 : rax <= 0x80000007 && rax != 0x80000001 ? -11 : -22);
    }
}

// Whatever goes wrong in the SVSM call ends in (1, 2), the same reason as a failed PVALIDATE at
// VMPL 0.
TEST_F(page_state, SvsmFailuresStopTheGuest) {
    struct row {
        const char* name;
        std::function<void(page_state&)> setup;
    };
    const row rows[] = {
        {"call never taken", [](page_state& t) { t.p->svsm.leave_pending = true; }},
        {"run-at-VMPL refused", [](page_state& t) { t.p->hv.run_vmpl_error = 1; }},
        {"size mismatch in the SVSM", [](page_state& t) {
             t.p->rmp_set(mem_at, 0x200000, true, false, true);
             t.p->hv_splits_2m = false;
         }},
        {"SVSM error", [](page_state& t) { t.p->svsm.forced_result = 0x80000005; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        snp(3);
        p->rmp_set(mem_at, 0x1000, false, false);
        r.setup(*this);
        EXPECT_EQ(stops([] { early_make_page_private(mem_at); }), (term{1, 2}));
    }
}

TEST_F(page_state, SvsmExchangeCarriesEveryRegisterAndTheCallersByte) {
    snp(1);
    hw::vmgexit_gprs seen{};
    uint8_t pending_seen = 0;
    // Takes the place of the SVSM and records the registers and the pending byte at the moment of
    // the exit.
    m->on_vmgexit = [&] {
        seen = *m->vmgexit_regs;
        pending_seen = get<uint8_t>(calling_area_at);
        *m->vmgexit_regs = {0xa0, 0xc0, 0xd0, 0x80, 0x90};  // the SVSM leaves the byte set
    };
    svsm_request_record rec{};
    rec.calling_area = calling_area_at;
    rec.rax_in = 1, rec.rcx_in = 2, rec.rdx_in = 3, rec.r8_in = 4, rec.r9_in = 5;
    // 7 differs from both 0 and 1, so the checks below can tell the caller's byte from the pending
    // flag.
    uint8_t byte = 7;
    // Sets the pending byte to 1, exits, then swaps the caller's byte with it. A 1 coming back
    // means that the SVSM did not take the call.
    svsm_vmgexit_exchange(rec, byte);
    EXPECT_EQ((std::vector<uint64_t>{seen.rax, seen.rcx, seen.rdx, seen.r8, seen.r9}),
              (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(pending_seen, 1);
    EXPECT_EQ((std::vector<uint64_t>{rec.rax_out, rec.rcx_out, rec.rdx_out, rec.r8_out, rec.r9_out}),
              (std::vector<uint64_t>{0xa0, 0xc0, 0xd0, 0x80, 0x90}));
    EXPECT_EQ(byte, 1);                              // the old value
    EXPECT_EQ(get<uint8_t>(calling_area_at), 7);     // the caller's value
}

TEST_F(page_state, SvsmCallMechanism) {
    snp(1);
    // Loads the MSR afresh before each call, so that the check after it holds for that call alone,
    // whether it succeeded or failed.
    auto call = [&](uint64_t rax, uint64_t rcx) {
        svsm_request_record rec{};
        rec.calling_area = calling_area_at;
        rec.rax_in = rax;
        rec.rcx_in = rcx;
        m->msrs[ghcb_msr] = msr_before;
        const int32_t rc = svsm_call_over_msr(rec);
        EXPECT_EQ(m->msrs[ghcb_msr], msr_before);  // also when the call failed
        return std::make_pair(rc, rec);
    };
    // Query the core protocol: versions 1 to 1.
    auto [rc, rec] = call(6, 1);
    EXPECT_EQ(rc, 0);
    // The highest version is in the upper 32 bits and the lowest in the lower 32.
    EXPECT_EQ(rec.rcx_out, (1ull << 32) | 1);
    // An unknown call and an unknown protocol.
    EXPECT_EQ(call(9, 0).first, -22);
    EXPECT_EQ(call(1ull << 32, 0).first, -22);
    // Moving the calling area: the SVSM's MSR follows.
    m->add_memory(0x7f008000, 0x1000);
    EXPECT_EQ(call(0, 0x7f008000).first, 0);
    EXPECT_EQ(m->msrs[0xc001f000], 0x7f008000u);
    // The later calls still use the first area, so the simulated SVSM has to be pointed back at
    // it.
    p->svsm.calling_area = calling_area_at;
    // An SVSM that leaves the call pending: a failure even though RAX (left
    // as it was, 0) reads as success.
    p->svsm.leave_pending = true;
    EXPECT_EQ(call(0, calling_area_at).first, -22);
    EXPECT_EQ(get<uint8_t>(calling_area_at), 0u);  // the byte was taken back
    p->svsm.leave_pending = false;
    // A run-at-VMPL response with an error code.
    p->hv.run_vmpl_error = 2;
    EXPECT_EQ(call(6, 1).first, -22);
    // Each call: the run-at-VMPL request for VMPL 0.
    for (const auto& l : p->hv.log) EXPECT_EQ(l.value, 0x016u);
}

}  // namespace
}  // namespace snp_test
