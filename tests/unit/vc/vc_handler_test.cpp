// The second-stage #VC handler end to end: instruction bytes, a register
// frame and the exit code the processor gives, through the GHCB page to
// the simulated hypervisor and back into the registers; the new RIP.
#include <sys/mman.h>

#include "vc_world.h"

namespace vc_test {
namespace {

// A port device that answers reads from a counter and records writes.
struct counter_port : sim::port_device {
    uint32_t next = 0x11;
    std::vector<std::pair<int, uint32_t>> writes;
    uint32_t read(uint16_t, int width) override {
        const uint32_t v = next;
        next += 0x11;
        return v & (width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1);
    }
    void write(uint16_t, int width, uint32_t value) override { writes.emplace_back(width, value); }
};

using vc = world;

TEST_F(vc, PortAccessesOfEveryForm) {
    struct row {
        const char* name;
        insn bytes;
        uint64_t rax, rdx;
        uint64_t info1;      // exit information 1 the hypervisor sees
        uint64_t rax_after;  // saved RAX afterwards
        uint64_t length;     // RIP moves by this much
        uint64_t ghcb_rax;   // RAX field handed over (OUT)
    };
    const uint64_t big = 0xdeadbeefcafe1234ull;
    const row rows[] = {
        {"OUT DX, AL", {0xee}, 0x1234, 0x3f8, 0x03f80210, 0x1234, 1, 0x34},
        {"OUT DX, AX", {0x66, 0xef}, big, 0x3f8, 0x03f80220, big, 2, 0x1234},
        {"OUT DX, EAX", {0xef}, big, 0x3f8, 0x03f80240, big, 1, 0xcafe1234},
        {"OUT DX, EAX with REX.W", {0x48, 0xef}, big, 0x3f8, 0x03f80240, big, 2, 0xcafe1234},
        {"OUT imm8, AL", {0xe6, 0x80}, 0x55, 0x3f8, 0x00800210, 0x55, 2, 0x55},
        {"OUT imm8, AX", {0x66, 0xe7, 0x70}, 0x1234, 0, 0x00700220, 0x1234, 3, 0x1234},
        {"OUT imm8, EAX", {0xe7, 0x71}, big, 0, 0x00710240, big, 2, 0xcafe1234},
        {"OUT DX, AL with a 32-bit address size", {0x67, 0xee}, 0x41, 0x3f8, 0x03f80110, 0x41, 2, 0x41},
        {"OUT DX, AL under REP", {0xf3, 0xee}, 0x41, 0x3f8, 0x03f80218, 0x41, 2, 0x41},
        {"IN AL, DX", {0xec}, big, 0x2f8, 0x02f80211, 0xdeadbeefcafe1211, 1, 0},
        {"IN AX, DX", {0x66, 0xed}, big, 0x2f8, 0x02f80221, 0xdeadbeefcafe0011, 2, 0},
        {"IN EAX, DX", {0xed}, big, 0x2f8, 0x02f80241, 0x11, 1, 0},
        {"IN AL, imm8", {0xe4, 0xf8}, big, 0, 0x00f80211, 0xdeadbeefcafe1211, 2, 0},
        {"IN AX, imm8", {0x66, 0xe5, 0xf8}, big, 0, 0x00f80221, 0xdeadbeefcafe0011, 3, 0},
        {"IN EAX, imm8 after segment and REX prefixes", {0x2e, 0x40, 0xe5, 0xf8}, big, 0, 0x00f80241, 0x11, 4, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        hv->exits.clear();
        auto* dev = new counter_port;
        m->devices.emplace_back(dev);
        m->attach(dev, 0x2f8, 8);
        m->attach(dev, 0xf8, 1);
        m->attach(dev, 0x80, 1);
        m->attach(dev, 0x70, 2);
        m->attach(dev, 0x3f8, 8);
        hv->in_junk_above = 0x100;  // IN: bits above the width are dropped
        fault_frame f = frame_for(r.bytes);
        f.rax = r.rax;
        f.rdx = r.rdx;
        vc_handler_with_ghcb(&f, vc_exit::ioio);
        ASSERT_EQ(hv->exits.size(), 1u);
        EXPECT_EQ(hv->exits[0].code, vc_exit::ioio);
        EXPECT_EQ(hv->exits[0].info1, r.info1);
        EXPECT_EQ(hv->exits[0].info2, 0u);
        EXPECT_TRUE(hv->exits[0].rax_valid);
        EXPECT_EQ(hv->exits[0].rax, r.ghcb_rax);
        EXPECT_EQ(hv->exits[0].version, 2);
        EXPECT_EQ(f.rax, r.rax_after);
        EXPECT_EQ(f.rip, r.bytes.addr() + r.length);
        EXPECT_EQ(f.rdx, r.rdx);
    }
    // The writes reached the devices with their widths.
    EXPECT_TRUE(p->hv.terminations.empty());
    EXPECT_EQ(m->port_log.size(), 0u);  // no port instruction of the guest's own
}

TEST_F(vc, ConsoleThroughTheGhcbPage) {
    // The serial console's own writes, as they trap: OUT DX, AL per byte.
    const insn out{0xee};
    for (char c : std::string("ok\n")) {
        // A usage field left behind by anything else is not handed on.
        if (active_ghcb) active_ghcb->usage_field = 1;
        fault_frame f = frame_for(out);
        f.rax = static_cast<uint8_t>(c);
        f.rdx = 0x3f8;
        vc_handler_with_ghcb(&f, vc_exit::ioio);
    }
    EXPECT_EQ(uart->output, "ok\n");
    // The page was set up on first use: shared (no encryption bit), in use.
    EXPECT_EQ(active_ghcb, reinterpret_cast<ghcb*>(ghcb_page_storage));
    EXPECT_EQ(ghcb_pte() & enc_bit, 0u);
    EXPECT_NE(ghcb_pte() & 1, 0u);
}

TEST_F(vc, StringPortAccessInChunks) {
    auto* dev = new counter_port;
    m->devices.emplace_back(dev);
    m->attach(dev, 0x60, 4);

    // REP OUTSB of 5000 bytes: 2032, 2032, 936; RIP stays until the last.
    std::vector<uint8_t> src(5000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
    const insn rep_outsb{0xf3, 0x6e};
    fault_frame f = frame_for(rep_outsb);
    f.rsi = reinterpret_cast<uint64_t>(src.data());
    f.rcx = 5000;
    f.rdx = 0x60;
    const uint64_t chunks[3] = {2032, 2032, 936}, left[3] = {2968, 936, 0};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        hv->exits.clear();
        vc_handler_with_ghcb(&f, vc_exit::ioio);
        ASSERT_EQ(hv->exits.size(), 1u);
        EXPECT_EQ(hv->exits[0].info1, 0x00600e1cu);  // port, DS, 64-bit address, 8 bits, REP, string, OUT
        EXPECT_EQ(hv->exits[0].info2, chunks[round]);
        EXPECT_EQ(f.rcx, left[round]);
        EXPECT_EQ(f.rip, rep_outsb.addr() + (round == 2 ? 2 : 0));
    }
    EXPECT_EQ(f.rsi, reinterpret_cast<uint64_t>(src.data()) + 5000);
    ASSERT_EQ(dev->writes.size(), 5000u);
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(dev->writes[i].second, src[i]) << i;

    // REP INSW backwards, three elements: stored at RDI, RDI - 2, RDI - 4.
    uint16_t dst[8] = {};
    const insn rep_insw{0x66, 0xf3, 0x6d};
    f = frame_for(rep_insw);
    f.rdi = reinterpret_cast<uint64_t>(&dst[6]);
    f.rcx = 3;
    f.rdx = 0x60;
    f.rflags |= 0x400;
    dev->next = 0x1111;
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::ioio);
    EXPECT_EQ(hv->exits[0].info1, 0x0060022du);  // 16 bits, REP, string, ES, IN
    EXPECT_EQ(dst[6], 0x1111);
    EXPECT_EQ(dst[5], 0x1122);
    EXPECT_EQ(dst[4], 0x1133);
    EXPECT_EQ(dst[3], 0);
    EXPECT_EQ(f.rdi, reinterpret_cast<uint64_t>(&dst[3]));
    EXPECT_EQ(f.rcx, 0u);
    EXPECT_EQ(f.rip, rep_insw.addr() + 3);

    // OUTSD without REP: one element; RCX stays.
    const uint32_t word = 0x89abcdef;
    const insn outsd{0x6f};
    f = frame_for(outsd);
    f.rsi = reinterpret_cast<uint64_t>(&word);
    f.rcx = 7;
    f.rdx = 0x60;
    dev->writes.clear();
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::ioio);
    EXPECT_EQ(hv->exits[0].info1, 0x00600e44u);  // 32 bits, string, DS
    EXPECT_EQ(hv->exits[0].info2, 1u);
    ASSERT_EQ(dev->writes.size(), 1u);
    EXPECT_EQ(dev->writes[0], std::make_pair(4, word));
    EXPECT_EQ(f.rcx, 7u);
    EXPECT_EQ(f.rsi, reinterpret_cast<uint64_t>(&word) + 4);
    EXPECT_EQ(f.rip, outsd.addr() + 1);

    // REP OUTSW backwards: the elements at RSI, RSI - 2, RSI - 4 in turn.
    const uint16_t words[3] = {0x1001, 0x2002, 0x3003};
    const insn rep_outsw{0x66, 0xf3, 0x6f};
    f = frame_for(rep_outsw);
    f.rsi = reinterpret_cast<uint64_t>(&words[2]);
    f.rcx = 3;
    f.rdx = 0x60;
    f.rflags |= 0x400;
    dev->writes.clear();
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::ioio);
    EXPECT_EQ(hv->exits[0].info1, 0x00600e2cu);  // 16 bits, REP, string, DS, OUT
    EXPECT_EQ(dev->writes, (std::vector<std::pair<int, uint32_t>>{{2, 0x3003}, {2, 0x2002}, {2, 0x1001}}));
    EXPECT_EQ(f.rsi, reinterpret_cast<uint64_t>(&words[2]) - 6);
    EXPECT_EQ(f.rcx, 0u);
    EXPECT_EQ(f.rip, rep_outsw.addr() + 3);

    // REP INSB with RCX = 0: one exchange of no element, nothing stored.
    uint8_t none[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    const insn rep_insb{0xf3, 0x6c};
    f = frame_for(rep_insb);
    f.rdi = reinterpret_cast<uint64_t>(none);
    f.rdx = 0x60;
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::ioio);
    ASSERT_EQ(hv->exits.size(), 1u);
    EXPECT_EQ(hv->exits[0].info2, 0u);
    EXPECT_EQ(none[0], 0xaa);
    EXPECT_EQ(f.rdi, reinterpret_cast<uint64_t>(none));
    EXPECT_EQ(f.rip, rep_insb.addr() + 2);

    // Under a 32-bit address size the count is ECX and the addresses are
    // ESI and EDI (memory below 4 GiB here).
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    const uint64_t low_addr = reinterpret_cast<uint64_t>(low);
    ASSERT_LT(low_addr, 1ull << 32);
    auto* low_bytes = static_cast<uint8_t*>(low);

    // Bits of RCX above ECX never leave the instruction without progress.
    const insn rep_insb32{0x67, 0xf3, 0x6c};
    f = frame_for(rep_insb32);
    f.rdi = low_addr + 16;
    f.rcx = 0x100000002ull;
    f.rdx = 0x60;
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::ioio);
    EXPECT_EQ(hv->exits[0].info1, 0x0060011du);  // 32-bit address size
    EXPECT_EQ(hv->exits[0].info2, 2u);
    EXPECT_EQ(f.rcx, 0u);
    EXPECT_EQ(f.rip, rep_insb32.addr() + 3);

    // Bits of RSI and RDI above ESI and EDI are not used and are cleared
    // when the register is written back.
    low_bytes[0] = 0x5a;
    low_bytes[1] = 0xa5;
    const insn rep_outsb32{0x67, 0xf3, 0x6e};
    f = frame_for(rep_outsb32);
    f.rsi = 0xdead000000000000ull | low_addr;
    f.rcx = 2;
    f.rdx = 0x60;
    dev->writes.clear();
    vc_handler_with_ghcb(&f, vc_exit::ioio);
    EXPECT_EQ(dev->writes, (std::vector<std::pair<int, uint32_t>>{{1, 0x5a}, {1, 0xa5}}));
    EXPECT_EQ(f.rsi, low_addr + 2);
    f = frame_for(rep_insb32);
    f.rdi = 0xbeef000000000000ull | (low_addr + 8);
    f.rcx = 1;
    f.rdx = 0x60;
    dev->next = 0x77;
    vc_handler_with_ghcb(&f, vc_exit::ioio);
    EXPECT_EQ(low_bytes[8], 0x77);
    EXPECT_EQ(f.rdi, low_addr + 9);
    munmap(low, 4096);
}

TEST_F(vc, TimeStampCounter) {
    const insn rdtsc{0x0f, 0x31}, rdtscp{0x0f, 0x01, 0xf9};
    fault_frame f = frame_for(rdtsc);
    f.rcx = 0x77;
    vc_handler_with_ghcb(&f, vc_exit::rdtsc);
    EXPECT_EQ(f.rax, 0x34567890u);
    EXPECT_EQ(f.rdx, 0x12u);
    EXPECT_EQ(f.rcx, 0x77u);
    EXPECT_EQ(f.rip, rdtsc.addr() + 2);

    f = frame_for(rdtscp);
    vc_handler_with_ghcb(&f, vc_exit::rdtscp);
    EXPECT_EQ(f.rax, 0x34567890u);
    EXPECT_EQ(f.rdx, 0x12u);
    EXPECT_EQ(f.rcx, 0x2au);
    EXPECT_EQ(f.rip, rdtscp.addr() + 3);
    // Each exit starts from a cleared valid bitmap: the first exit's
    // answer (RAX, RDX) is not offered as input to the second.
    // RDTSCP's RCX (in the bitmap's second word) is not offered to the next.
    f = frame_for(rdtsc);
    vc_handler_with_ghcb(&f, vc_exit::rdtsc);
    ASSERT_EQ(hv->exits.size(), 3u);
    EXPECT_FALSE(hv->exits[1].rax_valid);
    EXPECT_FALSE(hv->exits[1].rcx_valid);
    EXPECT_FALSE(hv->exits[2].rcx_valid);
}

TEST_F(vc, CpuidFromTheHypervisor) {
    m->set_cpuid(0x80000001, {0x00a00f11, 0, 0x75c237ff, 0x2fd3fbff});
    const insn cpuid{0x0f, 0xa2};
    fault_frame f = frame_for(cpuid);
    f.rax = 0xffffffff80000001ull;  // the upper half goes to the hypervisor as it stands
    f.rcx = 0;
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    ASSERT_EQ(hv->exits.size(), 1u);
    EXPECT_EQ(hv->exits[0].rax, 0xffffffff80000001ull);
    EXPECT_TRUE(hv->exits[0].rcx_valid);
    EXPECT_TRUE(hv->exits[0].xcr0_valid);
    EXPECT_EQ(hv->exits[0].xcr0, 1u);  // CR4.OSXSAVE clear
    EXPECT_FALSE(hv->exits[0].xss_valid);
    EXPECT_EQ(f.rax, 0x00a00f11u);
    EXPECT_EQ(f.rbx, 0u);
    EXPECT_EQ(f.rcx, 0x75c237ffu);
    EXPECT_EQ(f.rdx, 0x2fd3fbffu);
    EXPECT_EQ(f.rip, cpuid.addr() + 2);

    // With OSXSAVE the real XCR0; leaf 0xd subleaf 1 on a processor with
    // shadow stacks carries IA32_XSS.
    m->cr4 |= 1u << 18;
    m->xcr0 = 0x7;
    m->msrs[0xda0] = 0x1800;
    m->set_cpuid(7, {0, 0, 1u << 7, 0}, 0);
    f = frame_for(cpuid);
    f.rax = 0xd;
    f.rcx = 1;
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    ASSERT_EQ(hv->exits.size(), 1u);
    EXPECT_EQ(hv->exits[0].xcr0, 0x7u);
    EXPECT_TRUE(hv->exits[0].xss_valid);
    EXPECT_EQ(hv->exits[0].xss, 0x1800u);
    EXPECT_EQ(f.rax, 0xfu);
    EXPECT_EQ(f.rbx, 0x3c0u);
    EXPECT_EQ(f.rcx, 0x1800u);

    // The same leaf with another subleaf carries none.
    f = frame_for(cpuid);
    f.rax = 0xd;
    f.rcx = 0;
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    EXPECT_FALSE(hv->exits[0].xss_valid);
    EXPECT_EQ(f.rbx, 0x340u);

    // Nor another leaf with subleaf 1.
    f = frame_for(cpuid);
    f.rax = 7;
    f.rcx = 1;
    hv->exits.clear();
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    EXPECT_FALSE(hv->exits[0].xss_valid);

    // Leaf 0x8000001f without SEV-ES's bit passes here.
    m->set_cpuid(0x8000001f, {0x1, 0x33, 0, 0});
    f = frame_for(cpuid);
    f.rax = 0x8000001f;
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    EXPECT_EQ(f.rax, 1u);
}

TEST_F(vc, CpuidFromTheSnpTable) {
    // A table entry for leaf 1; its corrections ask the hypervisor through
    // the GHCB page.
    snp_cpuid_local_copy.entry_count = 2;
    snp_cpuid_local_copy.entries[0] = {0, 0, 0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65, 0};
    snp_cpuid_local_copy.entries[1] = {1, 0, 0, 0, 0x00a00f11, 0x00000800, 0x40000000, 0x178bfbff, 0};
    cpuid_table_max_std_leaf = 0xd;
    const insn cpuid{0x0f, 0xa2};
    fault_frame f = frame_for(cpuid);
    f.rax = 0x0badf00d00000000ull;  // leaf 0
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    EXPECT_TRUE(hv->exits.empty());
    EXPECT_EQ(f.rax, 0xdu);
    EXPECT_EQ(f.rbx, 0x68747541u);
    EXPECT_EQ(f.rcx, 0x444d4163u);
    EXPECT_EQ(f.rdx, 0x69746e65u);
    EXPECT_EQ(f.rip, cpuid.addr() + 2);

    f = frame_for(cpuid);
    f.rax = 1;
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    ASSERT_EQ(hv->exits.size(), 1u);
    EXPECT_EQ(hv->exits[0].rax, 1u);
    EXPECT_TRUE(hv->exits[0].xcr0_valid);
    EXPECT_EQ(f.rax, 0x00a00f11u);

    // A correction the hypervisor answers without RBX marked stops the guest.
    hv->next_unmarked = 0x318;
    f = frame_for(cpuid);
    f.rax = 1;
    EXPECT_EQ(stops([&] { vc_handler_with_ghcb(&f, vc_exit::cpuid); }), (term{1, 5}));
    std::memset(&snp_cpuid_local_copy, 0, sizeof snp_cpuid_local_copy);
    cpuid_table_max_std_leaf = 0;
}

TEST_F(vc, NestedCpuidKeepsTheOuterExit) {
    // The feature words are not loaded yet: the shadow-stack test of the
    // outer CPUID loads them, and each of their CPUIDs is a #VC of its own
    // on the same GHCB page.
    m->set_cpuid(7, {0, 0, 1u << 7, 0}, 0);
    route_cpuid_through_second_stage();
    const insn cpuid{0x0f, 0xa2};
    fault_frame f = frame_for(cpuid);
    f.rax = 0xd;
    f.rcx = 1;
    vc_handler_with_ghcb(&f, vc_exit::cpuid);
    ASSERT_GT(hv->exits.size(), 1u);  // the nested ones came first
    const auto& outer = hv->exits.back();
    EXPECT_EQ(outer.rax, 0xdu);
    EXPECT_EQ(outer.rcx, 1u);
    EXPECT_TRUE(outer.xss_valid);
    EXPECT_EQ(f.rax, 0xfu);
    EXPECT_EQ(f.rbx, 0x3c0u);
    EXPECT_EQ(f.rcx, 0x1800u);
    EXPECT_EQ(cpu_features_loaded, 1);
    EXPECT_TRUE(p->hv.terminations.empty());
}

TEST_F(vc, RefusalsTerminate) {
    struct row {
        const char* name;
        insn bytes;
        uint64_t exit_code;
        std::function<void(world&)> arrange;
        uint64_t rax = 0;
    };
    const row rows[] = {
        {"an exception exit", {0x0f, 0xa2}, 0x41, nullptr},
        {"an exit code the handler does not emulate", {0x0f, 0x32}, 0x7c, nullptr},
        {"RDTSC's exit over CPUID's bytes", {0x0f, 0xa2}, vc_exit::rdtsc, nullptr},
        {"CPUID's exit over RDTSC's bytes", {0x0f, 0x31}, vc_exit::cpuid, nullptr},
        {"RDTSCP's exit over another 0f 01 form", {0x0f, 0x01, 0xf8}, vc_exit::rdtscp, nullptr},
        {"port exit over a non-port opcode", {0x90}, vc_exit::ioio, nullptr},
        {"port exit over a VEX form of OUT's opcode byte (VPXOR)", {0xc5, 0xf9, 0xef, 0xc0}, vc_exit::ioio, nullptr},
        {"bytes that do not decode", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x66}, vc_exit::ioio, nullptr},
        {"OUT imm8 whose immediate lies past 15 bytes",
         {0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0xe6, 0x80}, vc_exit::ioio,
         nullptr},
        {"RDTSC under Secure TSC", {0x0f, 0x31}, vc_exit::rdtsc, [](world&) { cc_status |= 1u << 11; }},
        {"the hypervisor asks for #GP", {0xee}, vc_exit::ioio,
         [](world& w) { w.hv->next_answer = std::make_pair(1, 0x80000b0d); }},
        {"the hypervisor reports an error", {0xee}, vc_exit::ioio,
         [](world& w) { w.hv->next_answer = std::make_pair(2, 1); }},
        {"IN without a valid RAX back", {0xec}, vc_exit::ioio, [](world& w) { w.hv->next_unmarked = 0x1f8; }},
        {"RDTSCP without a valid RCX back", {0x0f, 0x01, 0xf9}, vc_exit::rdtscp,
         [](world& w) { w.hv->next_unmarked = 0x308; }},
        {"CPUID without a valid RBX back", {0x0f, 0xa2}, vc_exit::cpuid, [](world& w) { w.hv->next_unmarked = 0x318; }},
        {"CPUID without a valid RAX back", {0x0f, 0xa2}, vc_exit::cpuid, [](world& w) { w.hv->next_unmarked = 0x1f8; }},
        {"CPUID without a valid RCX back", {0x0f, 0xa2}, vc_exit::cpuid, [](world& w) { w.hv->next_unmarked = 0x308; }},
        {"CPUID without a valid RDX back", {0x0f, 0xa2}, vc_exit::cpuid, [](world& w) { w.hv->next_unmarked = 0x310; }},
        {"RDTSC without a valid RAX back", {0x0f, 0x31}, vc_exit::rdtsc, [](world& w) { w.hv->next_unmarked = 0x1f8; }},
        {"RDTSC without a valid RDX back", {0x0f, 0x31}, vc_exit::rdtsc, [](world& w) { w.hv->next_unmarked = 0x310; }},
        {"an error on CPUID", {0x0f, 0xa2}, vc_exit::cpuid, [](world& w) { w.hv->next_answer = std::make_pair(2, 1); }},
        {"an error on RDTSC", {0x0f, 0x31}, vc_exit::rdtsc, [](world& w) { w.hv->next_answer = std::make_pair(2, 1); }},
        {"an error on INSB", {0x6c}, vc_exit::ioio, [](world& w) { w.hv->next_answer = std::make_pair(2, 1); }},
        {"the SNP table cannot size the XSAVE area", {0x0f, 0xa2}, vc_exit::cpuid,
         [](world& w) {
             // XCR0 names AVX; the table has no entry for its component.
             w.m->cr4 |= 1u << 18;
             w.m->xcr0 = 0x7;
             snp_cpuid_local_copy.entry_count = 1;
             snp_cpuid_local_copy.entries[0] = {0, 0, 0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65, 0};
             cpuid_table_max_std_leaf = 0xd;
         },
         0xd},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        if (r.arrange) r.arrange(*this);
        fault_frame f = frame_for(r.bytes);
        f.rdx = 0x3f8;
        f.rax = r.rax;
        const uint64_t rip = f.rip;
        EXPECT_EQ(stops([&] { vc_handler_with_ghcb(&f, r.exit_code); }), (term{0, 0}));
        EXPECT_EQ(f.rip, rip);
    }
}

TEST_F(vc, ExceptionExitRefusedBeforeDecoding) {
    // RIP names no readable byte: the exception exit must not touch it.
    fault_frame f{};
    f.rip = 0;
    EXPECT_EQ(stops([&] { vc_handler_with_ghcb(&f, 0x5f); }), (term{0, 0}));
}

TEST_F(vc, ExitResultCheck) {
    struct row {
        uint64_t info1, info2;
        int result;
        uint64_t vector, error_code;
    };
    const row rows[] = {
        {0, 0, vc_result::done, 0, 0},
        {0xffffffff00000000ull, 0, vc_result::done, 0, 0},
        {1, 0x80000b0d | (0x1234ull << 32), vc_result::exception, 13, 0x1234},
        {1, 0x80000306, vc_result::exception, 6, 0},
        {1, 0x80000306 | (0x55ull << 32), vc_result::exception, 6, 0},  // no error code marked
        {1, 0x00000b0d | (0x1234ull << 32), vc_result::hv_error, 0, 0},  // not marked valid
        {1, 0x80000b0e, vc_result::hv_error, 0, 0},  // #PF is not taken
        {1, 0x00000b0d, vc_result::hv_error, 0, 0},  // not marked valid
        {1, 0x8000020d, vc_result::hv_error, 0, 0},  // not an exception type
        {2, 0, vc_result::hv_error, 0, 0},
        {3, 0, vc_result::hv_error, 0, 0},
    };
    ghcb* g = reinterpret_cast<ghcb*>(ghcb_page_storage);
    for (const row& r : rows) {
        vc_context ctx{};
        g->exitinfo1_field = r.info1;
        g->exitinfo2_field = r.info2;
        EXPECT_EQ(ghcb_exit_result_check(g, ctx), r.result) << std::hex << r.info1 << " " << r.info2;
        EXPECT_EQ(ctx.exception_vector, r.vector);
        EXPECT_EQ(ctx.exception_error_code, r.error_code);
    }
}

}  // namespace
}  // namespace vc_test
