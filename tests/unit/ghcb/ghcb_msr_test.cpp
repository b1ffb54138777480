// The GHCB MSR protocol against the simulated hypervisor.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "confidential/ghcb_msr.h"
#include "sim/sev_hypervisor.h"

namespace {

using term = sim::sev_hypervisor::termination;
// Used to pick the GHCB writes out of the simulator's log, which records each MSR write as a pair
// with the register number first.
constexpr uint32_t msr_ghcb = 0xc0010130;

// The fixture owns the simulated hypervisor that answers the MSR requests. Table-driven tests call
// SetUp again for each row, so a row starts with an empty request log, no canned answers and no
// earlier termination.
class GhcbMsr : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        // The machine state is reset first, then the hypervisor is created on it. On a repeated
        // call the new object is built before the assignment destroys the old one.
        hv = std::make_unique<sim::sev_hypervisor>();
        // The negotiated version is a global that outlives a test, so it is cleared on both sides
        // to keep one test's result out of the next.
        ghcb_protocol_version = 0;
    }
    void TearDown() override { ghcb_protocol_version = 0; }

    // Runs f, which must stop the guest; returns the one termination the
    // hypervisor saw.
    template <typename F>
    term stops(F f) {
        // The simulator models a halt as an exception, which is what lets control come back to the
        // test after a call that would otherwise never return.
        EXPECT_THROW(f(), sim::halted);
        EXPECT_TRUE(sim::current().halted_forever);
        EXPECT_EQ(hv->terminations.size(), 1u);
        // The fallback avoids calling back() on an empty vector. No test here expects set 99, so
        // the caller's comparison fails as well.
        return hv->terminations.empty() ? term{99, 99} : hv->terminations.back();
    }
    size_t ghcb_msr_writes() const {
        size_t n = 0;
        for (auto& w : sim::current().msr_writes) n += w.first == msr_ghcb;
        return n;
    }

    std::unique_ptr<sim::sev_hypervisor> hv;
};

// A row succeeds when the hypervisor's range overlaps versions 1 to 2, and the result is the lower
// of the two maxima: a range of 1 to 3 gives 2, and 1 to 1 gives 1.
TEST_F(GhcbMsr, NegotiationPicksTheHighestCommonVersion) {
    struct row {
        uint64_t response;
        bool ok;
        uint16_t version;
    };
    // Maximum in bits 63:48, minimum in 47:32, the C-bit position in 31:24 and the response code
    // in the low 12 bits. For example, info(2, 1) is 0x0002000133000001.
    auto info = [](uint64_t max, uint64_t min, uint64_t code = 0x001) {
        return (max << 48) | (min << 32) | (51ull << 24) | code;
    };
    const row rows[] = {
        {info(2, 1), true, 2},  {info(3, 1), true, 2},  {info(1, 1), true, 1},
        {info(0xffff, 2), true, 2},
        {info(4, 3), false, 0},  // hypervisor range above ours
        {info(0, 0), false, 0},  // no version at all
        {info(2, 1, 0x003), false, 0},  // wrong response code
        {info(1, 2), false, 0},  // empty range: minimum above maximum
    };
    for (const row& r : rows) {
        SetUp();
        // A value no negotiation produces, so the check below can tell that a failed negotiation
        // leaves the global untouched.
        ghcb_protocol_version = 0x55;
        hv->answer_with(sim::sev_hypervisor::sev_info_req, r.response);
        EXPECT_EQ(ghcb_protocol_negotiate(), r.ok) << std::hex << r.response;
        EXPECT_EQ(ghcb_protocol_version, r.ok ? r.version : 0x55) << std::hex << r.response;
        EXPECT_EQ(hv->request_values(), std::vector<uint64_t>{0x002});
    }
}

TEST_F(GhcbMsr, NegotiationWithTheDefaultHypervisor) {
    EXPECT_TRUE(ghcb_protocol_negotiate());
    EXPECT_EQ(ghcb_protocol_version, 2);
    // The range 3 to 5 has nothing in common with ours. The second call fails, yet version 2 from
    // the first call stays in force.
    hv->protocol_min = 3;
    hv->protocol_max = 5;
    EXPECT_FALSE(ghcb_protocol_negotiate());
    EXPECT_EQ(ghcb_protocol_version, 2);
}

TEST_F(GhcbMsr, CpuidAsksForEachRegisterInTurn) {
    sim::current().set_cpuid(0x8000001f, {0x1b, 0xb3, 0x1fd, 0x1f});
    cpuid_exchange_record rec{0x8000001f, 0, 0, 0, 0, 0};
    ASSERT_EQ(ghcb_msr_cpuid(rec), 0);
    // The leaf sits in bits 63:32, the register number in bits 31:30 and the request code 0x004 in
    // the low bits. EAX is 0, EBX 1 (0x40000000), ECX 2 and EDX 3, and they must be asked in that
    // order.
    EXPECT_EQ(hv->request_values(),
              (std::vector<uint64_t>{0x8000001f00000004, 0x8000001f40000004, 0x8000001f80000004,
                                     0x8000001fc0000004}));
    EXPECT_EQ(rec.eax, 0x1bu);
    EXPECT_EQ(rec.ebx, 0xb3u);
    EXPECT_EQ(rec.ecx, 0x1fdu);
    EXPECT_EQ(rec.edx, 0x1fu);
    // The MSR keeps the last response.
    EXPECT_EQ(hv->ghcb_msr_value(), 0x0000001f00000005u);
}

// A request has no room for a subleaf. A non-zero one is refused with -22 if the leaf depends on
// it, and ignored for other leaves, so leaf 0x25 with subleaf 5 goes through.
TEST_F(GhcbMsr, CpuidRefusesASubleafItCannotPass) {
    struct row {
        uint32_t leaf, subleaf;
        bool sent;
    };
    const row rows[] = {
        {7, 1, false},  {0xd, 1, false}, {0x8000001d, 2, false}, {4, 3, false}, {0x24, 1, false},
        {7, 0, true},   {0x25, 5, true}, {0, 9, true},           {1, 1, true},  {3, 2, true},
        {0x8000001f, 1, true},
    };
    for (const row& r : rows) {
        SetUp();
        cpuid_exchange_record rec{r.leaf, r.subleaf, 0, 0, 0, 0};
        EXPECT_EQ(ghcb_msr_cpuid(rec), r.sent ? 0 : -22) << std::hex << r.leaf;
        // One write per register when sent. Zero writes on refusal shows that the check comes
        // before the first request, not between them.
        EXPECT_EQ(ghcb_msr_writes(), r.sent ? 4u : 0u) << std::hex << r.leaf;
    }
}

TEST_F(GhcbMsr, LeavesThatTakeASubleaf) {
    const std::vector<uint32_t> with = {4,    7,    0xb,  0xd,  0xf,  0x10, 0x12,      0x14,
                                        0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24, 0x8000001d};
    for (uint32_t leaf = 0; leaf < 0x40; ++leaf) {
        bool expected = false;
        for (uint32_t w : with) expected |= w == leaf;
        EXPECT_EQ(cpuid_leaf_takes_subleaf(leaf), expected) << std::hex << leaf;
    }
    // The immediate neighbours of 0x8000001d and the starts of the extended and hypervisor ranges
    // guard against a range comparison or a mask on the leaf number.
    for (uint32_t leaf : {0x8000001cu, 0x8000001du, 0x8000001eu, 0x80000000u, 0x40000000u,
                          0x80000004u, 0xffffffffu})
        EXPECT_EQ(cpuid_leaf_takes_subleaf(leaf), leaf == 0x8000001d) << std::hex << leaf;
}

TEST_F(GhcbMsr, CpuidStopsAtTheFirstBadResponse) {
    sim::current().set_cpuid(1, {0x11, 0x22, 0x33, 0x44});
    int n = 0;
    // The first two answers pass unchanged. The third keeps its value but has its low 12 bits
    // replaced by the request code 0x004.
    hv->override_answer(sim::sev_hypervisor::cpuid_req, [&](uint64_t, uint64_t proper) {
        return ++n == 3 ? (proper & ~0xfffull) | 0x004 : proper;
    });
    // Distinct starting values show which registers were written: EAX and EBX take the answers,
    // while ECX and EDX keep 0xcc and 0xdd because the exchange ends at the third request.
    cpuid_exchange_record rec{1, 0, 0xaa, 0xbb, 0xcc, 0xdd};
    EXPECT_EQ(ghcb_msr_cpuid(rec), -5);
    EXPECT_EQ(hv->log.size(), 3u);
    EXPECT_EQ(rec.eax, 0x11u);
    EXPECT_EQ(rec.ebx, 0x22u);
    EXPECT_EQ(rec.ecx, 0xccu);
    EXPECT_EQ(rec.edx, 0xddu);
}

TEST_F(GhcbMsr, CpuidLooksAtTheResponseCodeOnly) {
    // Bits 31:12 of the response are not part of the answer.
    sim::current().set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
    // The mask is an unsigned 32-bit constant, so it widens with zeros and leaves the register
    // value in bits 63:32 and the code in bits 11:0 as they were.
    hv->override_answer(sim::sev_hypervisor::cpuid_req,
                        [](uint64_t, uint64_t proper) { return proper | 0xfffff000; });
    cpuid_exchange_record rec{0x80000000, 0, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_msr_cpuid(rec), 0);
    EXPECT_EQ(rec.eax, 0x80000021u);
}

TEST_F(GhcbMsr, CpuidOrStopTerminatesOnFailure) {
    sim::current().set_cpuid(0xb, {1, 2, 3, 4});
    cpuid_exchange_record rec{0xb, 0, 0, 0, 0, 0};
    ghcb_msr_cpuid_or_stop(nullptr, rec);
    EXPECT_EQ(rec.edx, 4u);
    EXPECT_TRUE(hv->terminations.empty());

    rec = {0xb, 1, 0, 0, 0, 0};  // a subleaf the protocol cannot carry
    EXPECT_EQ(stops([&] { ghcb_msr_cpuid_or_stop(nullptr, rec); }), (term{1, 5}));

    // A fresh hypervisor is needed here because stops() expects exactly one termination and the
    // case above has already logged one.
    SetUp();
    hv->answer_with(sim::sev_hypervisor::cpuid_req, 0x0000000100000001);  // wrong code
    rec = {0xb, 0, 0, 0, 0, 0};
    EXPECT_EQ(stops([&] { ghcb_msr_cpuid_or_stop(nullptr, rec); }), (term{1, 5}));
}

TEST_F(GhcbMsr, TerminateEncodesSetAndCodeThenHalts) {
    struct row {
        uint64_t set, code, request;
        term seen;
    };
    // The code goes to bits 23:16 and the set to bits 15:12, above the request code 0x100. Both
    // are cut to their width: code 0x1ff becomes 0xff, giving 0x00ff1100, and set 0x1f becomes
    // 0xf, giving 0xf100.
    const row rows[] = {
        {1, 0x1ff, 0x00ff1100, {1, 0xff}},
        {0x1f, 0, 0xf100, {0xf, 0}},
        {0, 2, 0x20100, {0, 2}},
        {1, 9, 0x91100, {1, 9}},
    };
    for (const row& r : rows) {
        SetUp();
        EXPECT_EQ(stops([&] { ghcb_msr_terminate(r.set, r.code); }), r.seen);
        EXPECT_EQ(hv->request_values(), std::vector<uint64_t>{r.request});
        EXPECT_EQ(sim::current().vmgexit_count, 1);
    }
}

TEST_F(GhcbMsr, FeatureBitsNeedVersionTwo) {
    // Non-zero features make the 0 returned for versions 0 and 1 a result of the version check
    // rather than of the hypervisor's answer.
    hv->hv_features = 0x21;
    for (uint16_t v : {0, 1}) {
        ghcb_protocol_version = v;
        EXPECT_EQ(query_hypervisor_feature_bits(), 0u);
        EXPECT_EQ(ghcb_msr_writes(), 0u);
    }
    ghcb_protocol_version = 2;
    EXPECT_EQ(query_hypervisor_feature_bits(), 0x21u);
    EXPECT_EQ(hv->request_values(), std::vector<uint64_t>{0x080});

    hv->answer_with(sim::sev_hypervisor::hv_features_req, 0x21082);  // wrong code
    EXPECT_EQ(query_hypervisor_feature_bits(), 0u);
}

TEST_F(GhcbMsr, GhcbRegistrationMustBeEchoed) {
    ghcb_register_gpa_msr(0x12345abc);  // the offset within the page is dropped
    EXPECT_EQ(hv->request_values(), std::vector<uint64_t>{0x12345012});
    EXPECT_EQ(hv->registered_gpas, std::vector<uint64_t>{0x12345000});
    EXPECT_TRUE(hv->terminations.empty());

    // The one accepted answer for this page is 0x12345013. The last entry differs from it only in
    // bit 48, so the comparison has to cover the whole frame field.
    const uint64_t bad_answers[] = {
        0x12346013,            // another frame
        0x12345012,            // the request itself: the hypervisor did nothing
        0x12345015,            // wrong code
        0x1000012345013,       // frame with extra high bits
    };
    for (uint64_t bad : bad_answers) {
        SetUp();
        hv->answer_with(sim::sev_hypervisor::register_gpa_req, bad);
        EXPECT_EQ(stops([] { ghcb_register_gpa_msr(0x12345000); }), (term{1, 0})) << std::hex << bad;
    }

    SetUp();
    hv->refuse_gpa_registration = true;
    EXPECT_EQ(stops([] { ghcb_register_gpa_msr(0x7654000); }), (term{1, 0}));
}

}  // namespace

namespace {

// The simulated hypervisor's other requests, which later layers build on.
TEST_F(GhcbMsr, SimulatedHypervisorServesTheOtherRequests) {
    uint32_t vmpl_seen = 99;
    hv->on_run_vmpl = [&](uint32_t vmpl) { vmpl_seen = vmpl; };
    uint64_t page_seen = 0;
    hv->ghcb_page_handler = [&](uint64_t gpa) { page_seen = gpa; };

    // Operation 2 in bits 55:52, frame 0x123456 in bits 51:12 and request code 0x014. The
    // simulator stores the operation as the state of that frame.
    EXPECT_EQ(ghcb_msr_exchange(0x0020000123456014), 0x015u);  // make shared
    EXPECT_EQ(hv->page_state.at(0x123456), 2u);
    EXPECT_EQ(ghcb_msr_exchange(0x0000000300000016), 0x017u);
    EXPECT_EQ(vmpl_seen, 3u);
    hv->psc_error = 7;
    // With an error set, the answer carries it in bits 63:32 and the operation 1 asked for is not
    // applied, so the frame keeps state 2.
    EXPECT_EQ(ghcb_msr_exchange(0x0010000123456014), 0x700000015u);
    EXPECT_EQ(hv->page_state.at(0x123456), 2u);
    EXPECT_EQ(ghcb_msr_exchange(0x0f0), 0x0f0u);  // unknown: left as it is
    EXPECT_FALSE(hv->log.back().handled);
    // A value whose low 12 bits are zero is taken as a page address and goes to the page handler.
    // The log records it as code 0x000.
    EXPECT_EQ(ghcb_msr_exchange(0x7000), 0x7000u);  // a GHCB page address
    EXPECT_EQ(page_seen, 0x7000u);
    EXPECT_EQ(hv->request_codes(), (std::vector<uint16_t>{0x014, 0x016, 0x014, 0x0f0, 0x000}));

    hv->cbit_position = 47;
    hv->set_sev_guest(0x7);
    // Maximum 2, minimum 1 and C-bit position 47, which is 0x2f in bits 31:24.
    EXPECT_EQ(ghcb_msr_exchange(0x002), 0x00020001'2f000001u);
    EXPECT_EQ(hw::rdmsr(0xc0010131), 0x7u);
    EXPECT_EQ(hw::cpuid(0x80000000).eax, 0x8000001fu);
    EXPECT_EQ(hw::cpuid(0x8000001f).eax & 0x1a, 0x1au);  // SEV, SEV-ES, SNP
    EXPECT_EQ(hw::cpuid(0x8000001f).ebx & 0x3f, 47u);
}

}  // namespace
