// The main sequence end to end on the simulated PC, the A20 line and the
// leaving of real mode.
#include <gtest/gtest.h>

#include "fake_pc.h"

namespace {

using rmsim::pc;

// A processor the setup accepts.
void good_cpu(rmsim::machine& m) { ASSERT_TRUE(m.load_cpuid("qemu64")); }

// Runs setup_main to its far jump (or its halt).
struct run_result {
    bool jumped = false;
    rmsim::jumped jump{};
};

run_result run_setup() {
    run_result r;
    try {
        setup_main();
    } catch (const rmsim::jumped& j) {
        r.jumped = true;
        r.jump = j;
    } catch (const rmsim::halted&) {
    }
    return r;
}

TEST(SetupMain, QemuLoaderRunsToTheJump) {
    rmsim::machine& m = rmsim::reset();
    good_cpu(m);
    rmsim::qemu_loader_header(0x20000);
    m.put_cmdline(0x20000, "console=ttyS0 earlyprintk=serial,ttyS0,115200");
    m.header().rm_switch_hook = 0;
    uint32_t hint_bx = 0;
    m.bios = [&](uint8_t n, bios_reg_block& b) {
        if (n == 0x15 && (b.eax & 0xFFFF) == 0xEC00) hint_bx = b.ebx;
        return false;
    };
    const run_result r = run_setup();
    ASSERT_TRUE(r.jumped) << m.teletype;
    EXPECT_EQ(r.jump.entry, 0x100000u);
    EXPECT_EQ(r.jump.page_linear, m.seg * 16u + near_off(&RM.page));
    // The header copy, byte for byte.
    EXPECT_EQ(memcmp(&RM.page.header_copy, m.seg_ptr(0x1f1), sizeof(boot_header)), 0);
    EXPECT_EQ(RM.page.stale_copy_marker, 0);
    // The heap ends at the declared end, below the stack's reserve.
    EXPECT_EQ(heap_limit, 0xFFF0u - SETUP_STACK_RESERVE);
    EXPECT_EQ(m.teletype, "Probing EDD (edd=off to disable)... ok\r\n") << "no notice without \"debug\"";
    EXPECT_EQ(RM.uart_base, 0x3F8u);
    // The long-mode hint: BX = 2.
    EXPECT_EQ(hint_bx, 2u);
}

TEST(SetupMain, HeapLimitIsTheDeclaredEndOrBelowTheStack) {
    struct row {
        uint16_t heap_end;
        uint32_t sp;
        uint32_t want;
    } rows[] = {
        {0x9000, 0x9E00, 0x9200},                       // the declared end
        {0x8E00, 0x9000, 0x9000 - SETUP_STACK_RESERVE},  // GRUB: the stack decides
        {0xFE00, 0xFFF0, 0xFFF0 - SETUP_STACK_RESERVE},
    };
    for (const row& w : rows) {
        rmsim::machine& m = rmsim::reset();
        good_cpu(m);
        rmsim::qemu_loader_header(0);
        m.header().setup_heap_end = w.heap_end;
        m.sp = w.sp;
        run_setup();
        EXPECT_EQ(heap_limit, w.want) << std::hex << w.heap_end;
    }
    // A loader stack pointer below the reserve leaves no heap at all.
    rmsim::machine& m = rmsim::reset();
    good_cpu(m);
    rmsim::qemu_loader_header(0);
    m.sp = SETUP_STACK_RESERVE - 0x10;
    run_setup();
    EXPECT_EQ(heap_limit, setup_end_offset());
}

TEST(SetupMain, WithoutHeapFlagWarnsAndKeepsTheHeapEmpty) {
    rmsim::machine& m = rmsim::reset();
    good_cpu(m);
    rmsim::qemu_loader_header(0x20000);
    m.put_cmdline(0x20000, "quiet");
    m.header().load_mode_flags = 0x01;
    ASSERT_TRUE(run_setup().jumped);
    EXPECT_EQ(m.teletype, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(heap_free(), 0);
}

TEST(SetupMain, DebugNotice) {
    struct row {
        uint32_t addr;
        const char* line;
        bool notice;
    } rows[] = {
        {0x20000, "debug", true}, {0x20000, "nodebug", false}, {0, "", true}, {0x100000, "", true},
        {0xFFFFF, "", false},  // the last byte below 1 MiB still counts
    };
    for (const row& w : rows) {
        rmsim::machine& m = rmsim::reset();
        good_cpu(m);
        rmsim::qemu_loader_header(w.addr);
        if (w.addr && w.addr < 0x100000) m.put_cmdline(w.addr, w.line);
        run_setup();
        EXPECT_EQ(m.teletype.find("early console in setup code\r\n") == 0, w.notice) << w.addr << " " << w.line;
    }
}

TEST(SetupMain, OldCommandLineProtocol) {
    struct row {
        uint32_t loader_addr;
        uint16_t magic, offset;
        uint32_t want;
    } rows[] = {
        {0x12345, 0xA33F, 0x100, 0x12345},
        {0, 0xA33F, 0x7FF0, 0x17FF0},
        {0, 0xA33F, 0x8000, 0x98000},
        {0, 0x1234, 0x100, 0},
    };
    for (const row& w : rows) {
        rmsim::machine& m = rmsim::reset();
        good_cpu(m);
        rmsim::qemu_loader_header(w.loader_addr);
        memcpy(m.seg_ptr(0x20), &w.magic, 2);
        memcpy(m.seg_ptr(0x22), &w.offset, 2);
        run_setup();
        EXPECT_EQ(RM.page.header_copy.cmdline_addr_lo, w.want) << std::hex << w.offset;
    }
}

TEST(SetupMain, RefusedProcessorStops) {
    rmsim::machine& m = rmsim::reset();
    m.has_cpuid = false;
    rmsim::qemu_loader_header(0x20000);
    m.put_cmdline(0x20000, "quiet");
    EXPECT_FALSE(run_setup().jumped);
    EXPECT_EQ(m.teletype,
              "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    EXPECT_FALSE(m.cli) << "nothing after the refusal";
}

TEST(SetupMain, DeafBiosStillBoots) {
    rmsim::machine& m = rmsim::reset();
    good_cpu(m);
    rmsim::qemu_loader_header(0x20000);
    m.put_cmdline(0x20000, "quiet");
    m.bios = [](uint8_t, bios_reg_block&) { return true; };  // every call ignored, carry stays set
    m.a20 = true;
    ASSERT_TRUE(run_setup().jumped);
    EXPECT_EQ(RM.page.e820_count, 0);
    EXPECT_EQ(RM.page.extended_mem_kib, 0u);
    EXPECT_EQ(RM.page.video.bios88_mem_kib, 0) << "a failed 88h query is no size";
}

TEST(BiosCall, BlockInitPresetsCarry) {
    rmsim::reset();
    pc().fs = 0x1234;
    pc().gs = 0x5678;
    bios_reg_block r;
    memset(&r, 0xAA, sizeof r);
    bios_reg_block_init(&r);
    EXPECT_EQ(r.eflags, 1u);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
    EXPECT_EQ(r.ds, pc().seg);
    EXPECT_EQ(r.es, pc().seg);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0x5678);
}

struct a20_row {
    const char* name;
    bool already_on, bios, kbc_present, kbc_works;
    int32_t result;
};

class A20 : public ::testing::TestWithParam<a20_row> {};

TEST_P(A20, Methods) {
    const a20_row& w = GetParam();
    rmsim::machine& m = rmsim::reset();
    m.a20 = w.already_on;
    m.bios_a20 = w.bios;
    m.kbc_present = w.kbc_present;
    m.kbc_a20 = w.kbc_works;
    m.port92 = 0x01;  // bit 0 (fast reset) reads back set on some chipsets
    const uint32_t marker = 0x12345678;
    memcpy(m.mem.data() + 0x200, &marker, 4);
    EXPECT_EQ(a20_open_gate(), w.result);
    EXPECT_TRUE(m.a20);
    uint32_t after;
    memcpy(&after, m.mem.data() + 0x200, 4);
    EXPECT_EQ(after, marker) << "the probed word is restored";
    bool int15 = false, kbc_written = false, p92_written = false;
    std::vector<std::string> kbc;
    for (auto [n, eax] : m.calls) int15 |= n == 0x15;
    for (const auto& pw : m.writes) {
        kbc_written |= pw.port == 0x64 || pw.port == 0x60;
        p92_written |= pw.port == 0x92;
        if (pw.port == 0x64 || pw.port == 0x60) kbc.push_back(std::to_string(pw.port) + ":" + std::to_string(pw.value));
    }
    if (kbc_written) {
        const std::vector<std::string> want = {"100:209", "96:223", "100:255"};  // D1, DF, FF pulse
        EXPECT_EQ(kbc, want);
    }
    if (w.already_on || w.bios) {
        EXPECT_EQ(m.kbc_status_reads, 0u) << "no controller access once A20 is on";
    }
    EXPECT_EQ(int15, !w.already_on);
    EXPECT_EQ(kbc_written, !w.already_on && !w.bios && w.kbc_present);
    EXPECT_EQ(p92_written, !w.already_on && !w.bios && !(w.kbc_present && w.kbc_works));
    if (!w.kbc_present && !w.already_on && !w.bios) {
        EXPECT_EQ(m.kbc_status_reads, 32u) << "32 reads of 0xFF mean no controller";
        EXPECT_EQ(m.port92, 0x02) << "A20 on, fast reset bit clear";
    }
}

// Every method fails in each of the 255 rounds: the boot stops with the
// message, before anything of the switch.
TEST(A20, EveryMethodFailingStopsTheBoot) {
    rmsim::machine& m = rmsim::reset();
    rmsim::qemu_loader_header(0);
    RM.page.header_copy = m.header();
    m.bios_a20 = false;
    m.kbc_a20 = false;
    m.port92_a20 = false;
    EXPECT_THROW(enter_protected_mode(), rmsim::halted);
    EXPECT_EQ(m.teletype, "A20 gate not responding, unable to boot...\r\n");
    uint32_t rounds = 0;
    for (auto [n, eax] : m.calls) rounds += n == 0x15 && (eax & 0xFFFF) == 0x2401;
    EXPECT_EQ(rounds, 255u);
    EXPECT_TRUE(m.idtr.empty()) << "no descriptor tables loaded";
    for (const auto& pw : m.writes) EXPECT_NE(pw.port, 0x21);
}

TEST(Kbc, DrainReadsWaitingBytesAndWaitsForTheInputBuffer) {
    rmsim::machine& m = rmsim::reset();
    m.kbc_output = {0xAA, 0x55, 0xFA};
    m.kbc_busy = 5;
    EXPECT_EQ(kbc_drain(), 0);
    EXPECT_TRUE(m.kbc_output.empty());
    EXPECT_EQ(m.kbc_busy, 0u) << "the drain ends only once the input buffer is empty";
    m.kbc_busy = 200000;
    EXPECT_EQ(kbc_drain(), -1) << "a controller that never empties";
}

INSTANTIATE_TEST_SUITE_P(Table, A20,
                         ::testing::Values(a20_row{"already_on", true, true, true, true, 0},
                                           a20_row{"bios", false, true, true, true, 0},
                                           a20_row{"kbc", false, false, true, true, 0},
                                           a20_row{"no_kbc_port92", false, false, false, false, 0},
                                           a20_row{"kbc_without_effect", false, false, true, false, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(EnterProtectedMode, Sequence) {
    rmsim::machine& m = rmsim::reset();
    rmsim::qemu_loader_header(0);
    RM.page.header_copy = m.header();
    m.a20 = true;
    try {
        enter_protected_mode();
        FAIL();
    } catch (const rmsim::jumped& j) {
        EXPECT_EQ(j.entry, 0x100000u);
        EXPECT_EQ(j.page_linear, m.seg * 16u + near_off(&RM.page));
    }
    // Each port write is followed by an I/O delay; the A20 probe pauses
    // between its write and its read.
    const std::vector<std::string> want = {"cli",           "out 0x70,0x80", "delay", "delay", "out 0xf0,0",
                                           "delay",         "out 0xf1,0",    "delay", "out 0xa1,0xff",
                                           "delay",         "out 0x21,0xfb", "delay", "lidt",  "lgdt"};
    EXPECT_EQ(m.events, want);
    EXPECT_EQ(m.idtr, std::vector<uint8_t>(6, 0));
    uint16_t limit;
    uint32_t base;
    memcpy(&limit, m.gdtr.data(), 2);
    memcpy(&base, m.gdtr.data() + 2, 4);
    EXPECT_EQ(limit, 0x27);
    EXPECT_EQ(base, m.seg * 16u + near_off(rm_switch_gdt)) << "a linear address";
    EXPECT_EQ(rm_switch_gdt[2], 0x00CF9B000000FFFFull);
    EXPECT_EQ(rm_switch_gdt[3], 0x00CF93000000FFFFull);
    EXPECT_EQ(rm_switch_gdt[4], 0x0000890010000067ull);
}

TEST(EnterProtectedMode, LoaderHookReplacesCli) {
    rmsim::machine& m = rmsim::reset();
    rmsim::qemu_loader_header(0);
    m.header().rm_switch_hook = 0x90000123;
    RM.page.header_copy = m.header();
    m.a20 = true;
    EXPECT_THROW(enter_protected_mode(), rmsim::jumped);
    EXPECT_EQ(m.events.front(), "hook 0x90000123");
    EXPECT_FALSE(m.cli);
    for (const auto& pw : m.writes) EXPECT_NE(pw.port, 0x70);
}

}  // namespace
