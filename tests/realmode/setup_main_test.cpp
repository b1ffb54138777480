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

// setup_main is not expected to return: the simulated machine throws `jumped` in place of the far
// jump and `halted` in place of stopping. Catching both here lets a test inspect the machine
// afterwards. The jump fields mean something only when `jumped` is true; any other exception
// passes through and fails the test.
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
    // The handler only notes BX of the long-mode hint and returns false for every call, so
    // watching the hint does not change how the calls are answered.
    m.bios = [&](uint8_t n, bios_reg_block& b) {
        if (n == 0x15 && (b.eax & 0xFFFF) == 0xEC00) hint_bx = b.ebx;
        return false;
    };
    const run_result r = run_setup();
    ASSERT_TRUE(r.jumped) << m.teletype;
    EXPECT_EQ(r.jump.entry, 0x100000u);
    // The kernel is entered in protected mode, so the page must be handed over as a linear
    // address, segment times 16 plus offset, not as a near pointer.
    EXPECT_EQ(r.jump.page_linear, m.seg * 16u + near_off(&RM.page));
    // The header copy, byte for byte.
    EXPECT_EQ(memcmp(&RM.page.header_copy, m.seg_ptr(0x1f1), sizeof(boot_header)), 0);
    EXPECT_EQ(RM.page.stale_copy_marker, 0);
    // The heap ends at the declared end, below the stack's reserve.
    EXPECT_EQ(heap_limit, 0xFFF0u - SETUP_STACK_RESERVE);
    EXPECT_EQ(m.teletype, "Probing EDD (edd=off to disable)... ok\r\n") << "no notice without \"debug\"";
    // 0x3F8 is the base port of ttyS0, taken from the earlyprintk option on the command line
    // above.
    EXPECT_EQ(RM.uart_base, 0x3F8u);
    // The long-mode hint: BX = 2.
    EXPECT_EQ(hint_bx, 2u);
}

// The limit is the smaller of two ends: setup_heap_end + 0x200, and the stack pointer less the
// reserve. For the first row 0x9000 + 0x200 = 0x9200 wins; for the second the sum is 0x9000, the
// stack pointer itself, so the stack's side wins. In the third 0xFE00 + 0x200 = 0x10000, which
// would wrap to 0 if it were added in 16 bits.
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
        // The result is dropped on purpose, as only the heap limit left behind by the run matters
        // here.
        run_setup();
        EXPECT_EQ(heap_limit, w.want) << std::hex << w.heap_end;
    }
    // A loader stack pointer below the reserve leaves no heap at all.
    rmsim::machine& m = rmsim::reset();
    good_cpu(m);
    rmsim::qemu_loader_header(0);
    // Subtracting the reserve from this stack pointer would go 0x10 below zero and, unsigned, wrap
    // to a huge limit. The limit must instead fall back to the end of the setup, where the heap
    // starts, which makes the heap empty.
    m.sp = SETUP_STACK_RESERVE - 0x10;
    run_setup();
    EXPECT_EQ(heap_limit, setup_end_offset());
}

TEST(SetupMain, WithoutHeapFlagWarnsAndKeepsTheHeapEmpty) {
    rmsim::machine& m = rmsim::reset();
    good_cpu(m);
    rmsim::qemu_loader_header(0x20000);
    m.put_cmdline(0x20000, "quiet");
    // Bit 7, the loader's promise that the heap end is valid, is clear; bit 0 stays set. "quiet"
    // silences the EDD message but must not silence the warning, and the boot still reaches its
    // jump.
    m.header().load_mode_flags = 0x01;
    ASSERT_TRUE(run_setup().jumped);
    EXPECT_EQ(m.teletype, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(heap_free(), 0);
}

// The notice appears for the whole word "debug" and also when no command line can be read, that is
// for address 0 or one from 1 MiB up. A readable but empty line gives none: at 0xFFFFF its
// terminating zero just fits into the last reachable byte.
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
        // Only a line that real mode can reach is stored; the rows with 0 and 0x100000 test the
        // address alone.
        if (w.addr && w.addr < 0x100000) m.put_cmdline(w.addr, w.line);
        run_setup();
        // The notice has to be the very first output, hence position 0 and not merely a match;
        // text such as the EDD message may follow it.
        EXPECT_EQ(m.teletype.find("early console in setup code\r\n") == 0, w.notice) << w.addr << " " << w.line;
    }
}

// The old protocol leaves a magic word at 0x20 and an offset at 0x22 of the setup segment. It
// counts only if the header holds no address, so 0x12345 stays. Offset 0x7FF0 is taken in the
// setup's own segment, 0x10000 + 0x7FF0 = 0x17FF0, while 0x8000 is taken in segment 0x9000, giving
// 0x98000. A wrong magic leaves the address 0.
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
    // Without CPUID the processor counts as an i486, which is below the x86-64 the kernel needs,
    // so the run ends in the halt and not in the jump.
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
    // A20 is on from the start because this BIOS cannot switch it. Everything else depends on
    // carry being set before each call, so that an ignored call reads as a failed one.
    m.a20 = true;
    ASSERT_TRUE(run_setup().jumped);
    EXPECT_EQ(RM.page.e820_count, 0);
    EXPECT_EQ(RM.page.extended_mem_kib, 0u);
    EXPECT_EQ(RM.page.video.bios88_mem_kib, 0) << "a failed 88h query is no size";
}

// --- the whole sequence on a typical PC -------------------------------------

// The BIOS of a typical PC: a memory map of three ranges, the E801 and 88h
// sizes, Num Lock on, an IST answer, one hard disk with EDD and a signed
// first sector, and a VGA whose text modes and fonts change the BIOS data
// area as a real one's do.  Everything else is left unanswered.
struct typical_pc {
    // The ranges are 639 KiB of usable memory, the reserved 1 KiB up to 0xA0000, and usable memory
    // from 1 MiB to 0x100000 + 0x3FF00000 = 0x40000000, which is 1 GiB.
    static constexpr e820_record map[3] = {
        {0, 0x9FC00, e820_usable}, {0x9FC00, 0x400, e820_reserved}, {0x100000, 0x3FF00000, e820_usable}};
    static constexpr uint32_t ist[4] = {0x53474943, 0x000000B2, 0x00000082, 0x00000002};
    static constexpr uint32_t disk_signature = 0x1234ABCD;
    // The screen state lives across calls: the video services below change it and report it back.
    // Row 5 and column 10 are where the cursor stands before the setup runs, and they must turn up
    // in the page.
    uint8_t mode = 3, row = 5, col = 10;
    uint16_t shape = 0x0607;

    // This fills both the BIOS's answer and the expected page, so the two cannot drift apart. The
    // size word says 0x1E = 30 bytes but only the first 26 are written; the last four keep what
    // the buffer held, and the expected page has zeros there.
    static void drive_params(uint8_t* p) {
        const uint16_t size = 0x1E, flags = 2, sector = 512;
        const uint32_t cyls = 0x400, heads = 16, spt = 63;
        const uint64_t total = 0x100000;
        memcpy(p, &size, 2);
        memcpy(p + 2, &flags, 2);
        memcpy(p + 4, &cyls, 4);
        memcpy(p + 8, &heads, 4);
        memcpy(p + 12, &spt, 4);
        memcpy(p + 16, &total, 8);
        memcpy(p + 24, &sector, 2);
    }

    // The BIOS data area keeps the columns at 0x44A, the rows less one at 0x484 and the character
    // height at 0x485, so 25 rows are stored as 24.
    void bda(uint8_t rows, uint16_t font) {
        const uint16_t cols = 80;
        memcpy(pc().mem.data() + 0x44A, &cols, 2);
        pc().mem[0x484] = rows - 1;
        memcpy(pc().mem.data() + 0x485, &font, 2);
    }

    // Carry is bit 0 of the flags and is set before each call, so a service that reports success
    // through it has to clear it here.
    static void done(bios_reg_block& r) { r.eflags &= ~1u; }

    // Returns true when the call was dealt with and false to leave it unanswered. Input and output
    // share the one register block, so a case must read what it needs before it overwrites a
    // register.
    bool answer(uint8_t n, bios_reg_block& r) {
        rmsim::machine& m = pc();
        const uint16_t ax = r.eax & 0xFFFF;
        if (n == 0x15 && ax == 0xE820) {
            memcpy(m.mem.data() + r.es * 16u + (r.edi & 0xFFFF), &map[r.ebx], sizeof map[0]);
            r.eax = 0x534D4150;
            // The continuation value is simply the index of the next range: 0 gives 1, 1 gives 2,
            // and after the third range 0 ends the list. The setup has to hand the value back
            // unchanged, since it indexes the map directly.
            r.ebx = r.ebx + 1 < 3 ? r.ebx + 1 : 0;
            return done(r), true;
        }
        if (n == 0x15 && ax == 0xE801) {
            // Both register pairs carry the same sizes, so the total is the same whichever pair
            // the setup takes.
            r.eax = r.ecx = 0x3C00;
            r.ebx = r.edx = 0x3FF0;
            return done(r), true;
        }
        if (n == 0x15 && r.ah() == 0x88) return r.eax = 0xFC00, done(r), true;
        if (n == 0x15 && ax == 0xE980) {
            r.eax = ist[0], r.ebx = ist[1], r.ecx = ist[2], r.edx = ist[3];
            return done(r), true;
        }
        if (n == 0x16 && ax == 0x0200) return r.eax = 0x0220, done(r), true;
        if (n == 0x16 && ax == 0x0305) return done(r), true;
        // Just one drive answers. Calls for the other numbers fall through to the final return and
        // stay unanswered.
        if (n == 0x13 && r.dl() == 0x80) {
            uint8_t* es_bx = m.mem.data() + r.es * 16u + (r.ebx & 0xFFFF);
            switch (r.ah()) {
            case 0x41:
                r.eax = 0x3000, r.ebx = 0xAA55, r.ecx = 0x0007;
                return done(r), true;
            case 0x48:
                drive_params(m.mem.data() + r.ds * 16u + (r.esi & 0xFFFF));
                return done(r), true;
            case 0x08:  // cylinders 0..0x3FF, heads 0..15, 63 sectors, one drive
                // CL = 0xFF packs two values: its low six bits are the 63 sectors and its top two
                // are bits 8 and 9 of the cylinder, which with CH = 0xFF make 0x3FF. DH = 0x0F is
                // the highest head and DL = 1 the number of drives.
                r.ecx = 0xFFFF, r.edx = 0x0F01, r.eax = 0;
                return done(r), true;
            case 0x02:
                memset(es_bx, 0xF6, 512);
                memcpy(es_bx + 0x1B8, &disk_signature, 4);
                es_bx[0x1FE] = 0x55, es_bx[0x1FF] = 0xAA;
                return done(r), true;
            }
        }
        // The video services below do not go through done, so carry is still set when they return.
        // The setup must use their results all the same.
        if (n != 0x10) return false;
        switch (r.ah()) {
        case 0x00:
            mode = r.al() & 0x7F;
            // Setting a mode brings back 25 rows and the 16-line font, so the setup must load the
            // 8-line font after the mode and not before it.
            bda(25, 16);
            return true;
        case 0x01:
            shape = r.ecx & 0xFFFF;
            return true;
        case 0x02:
            row = r.dh(), col = r.dl();
            return true;
        case 0x03:
            r.edx = (row << 8) | col, r.ecx = shape;
            return true;
        case 0x0F:
            // AH = 0x50 is the 80 columns and AL the mode; the mask clears BH, so the active page
            // is 0.
            r.eax = 0x5000 | mode, r.ebx &= 0xFFFF00FF;
            return true;
        case 0x11:
            // 8-line characters on the usual 400 lines make 50 rows, which is what the BIOS
            // records even if the setup has programmed 480 lines.
            if (ax == 0x1112) bda(50, 8);
            return true;
        case 0x12:
            // Only the EGA information query changes BX. The other subfunctions of 12h are
            // accepted without effect.
            if (r.bl() == 0x10) r.ebx = 0x0003;
            return true;
        case 0x1A:
            r.eax = 0x1A, r.ebx = 0x08;
            return true;
        }
        return false;
    }
};

// Called through a slot of the port table that setup_main left as the
// entry's clearing made it.
uint8_t unfilled_in8(uint16_t) { throw std::logic_error("the port table's read-byte slot is empty"); }
void unfilled_out8(uint8_t, uint16_t) { throw std::logic_error("the port table's write-byte slot is empty"); }
void unfilled_out16(uint16_t, uint16_t) { throw std::logic_error("the port table's write-word slot is empty"); }

// setup_main from a QEMU-like loader's header to the jump, with mode 0x0F07
// (480-line timing and the 8-line font: VGA registers written as words):
// the BIOS calls in their order and the whole page, byte for byte.
TEST(SetupMain, TypicalPcGivesTheWholePage) {
    rmsim::machine& m = rmsim::reset();
    good_cpu(m);
    rmsim::qemu_loader_header(0x20000);
    m.header().requested_video_mode = 0x0F07;
    m.put_cmdline(0x20000, "earlyprintk=serial,ttyS0,115200 debug");
    // Naming the entry is enough to put a UART at this port; its output is compared with the
    // screen's at the end.
    m.uarts[0x3F8];
    // The stubs throw an exception that run_setup does not catch, so port I/O through the table
    // before the setup has filled it fails the test.
    RM.port_ops = {unfilled_in8, unfilled_out8, unfilled_out16};
    typical_pc bios;
    bios.bda(25, 16);
    m.bios = [&](uint8_t n, bios_reg_block& r) { return bios.answer(n, r); };
    // The header is saved before the run, so the expected page does not depend on anything the run
    // may do to the segment.
    boot_header loader_header;
    memcpy(&loader_header, m.seg_ptr(0x1f1), sizeof loader_header);

    const run_result r = run_setup();
    ASSERT_TRUE(r.jumped) << m.teletype;
    EXPECT_EQ(r.jump.entry, 0x100000u);
    EXPECT_EQ(r.jump.page_linear, m.seg * 16u + near_off(&RM.page));

    // Every BIOS call but the teletype's, in order.
    std::vector<std::string> order;
    for (auto [n, eax] : m.calls) {
        // The teletype makes one call per character and would bury the order; its text is checked
        // separately below.
        if (n == 0x10 && (eax & 0xFF00) == 0x0E00) continue;
        char e[16];
        std::snprintf(e, sizeof e, "%02x:%04x", n, eax & 0xFFFF);
        order.push_back(e);
    }
    std::vector<std::string> want_order = {
        "15:ec00",                                             // long-mode hint
        "15:e820", "15:e820", "15:e820", "15:e801", "15:8800",  // memory
        "16:0200", "16:0305",                                  // keyboard
        "15:e980",                                             // IST
    };
    // All sixteen drive numbers are probed, and the first sector is read even where the EDD probe
    // failed. Drive 0x80 therefore makes four calls and each of the other fifteen makes two.
    for (int d = 0x80; d <= 0x8F; ++d) {  // disks: only 0x80 answers
        want_order.push_back("13:4100");
        if (d == 0x80) want_order.insert(want_order.end(), {"13:4800", "13:0800"});
        want_order.push_back("13:0201");
    }
    want_order.insert(want_order.end(), {
        "10:0300", "10:0f00",                        // the screen before
        "10:1200", "10:1a00", "10:4f00",             // VGA and VESA probes
        "10:0f00", "10:0003",                        // 0x0F07: text mode 3,
        "10:1112", "10:1200", "10:1201", "10:0100",  // the 8-line font
        "10:0300", "10:0f00",                        // the screen after
        "10:0200", "10:0300",                        // the cursor put back
        "15:2401",                                   // A20
    });
    EXPECT_EQ(order, want_order);

    // The page as the BIOS's answers make it.
    kernel_handoff_page want{};
    video_state& v = want.video;
    v.cursor_col = 10;
    v.cursor_row = 5;
    v.bios88_mem_kib = 0xFC00;
    v.text_mode = 3;
    v.screen_cols = 80;
    v.ega_query_bx = 0x0003;
    // 480 lines divided by 8-line characters make 60 rows. The BIOS data area says 50 at this
    // point, so the value cannot simply be copied from there.
    v.screen_rows = 60;
    v.display_kind = 1;
    v.char_height = 8;
    memcpy(want.ist_query_result, typical_pc::ist, sizeof typical_pc::ist);
    // AX is exactly 0x3C00 KiB, meaning memory is unbroken up to 16 MiB, so the blocks of 64 KiB
    // above it are added: 15360 + 1047552 = 1062912 KiB.
    want.extended_mem_kib = 0x3C00 + 64 * 0x3FF0;
    want.e820_count = 3;
    want.edd_record_count = 1;
    want.disk_sig_count = 1;
    want.keyboard_flags = 0x20;
    want.header_copy = loader_header;
    want.disk_sig_table[0] = typical_pc::disk_signature;
    memcpy(want.e820_ranges, typical_pc::map, sizeof typical_pc::map);
    edd_record& d = want.disk_param_records[0];
    d.drive_number = 0x80;
    d.edd_version = 0x30;
    d.feature_bits = 0x0007;
    d.chs_max_cyl = 0x3FF;
    d.chs_max_head = 15;
    d.chs_sectors = 63;
    typical_pc::drive_params(d.drive_params);
    const auto* got = reinterpret_cast<const uint8_t*>(&RM.page);
    const auto* exp = reinterpret_cast<const uint8_t*>(&want);
    // Comparing byte by byte, and going on after a mismatch, shows the offset of each wrong byte
    // and so the field it belongs to.
    for (size_t i = 0; i < sizeof want; ++i)
        EXPECT_EQ(got[i], exp[i]) << "page byte " << std::hex << i;

    // The port table is filled before the serial console needs it, and the
    // VGA registers are written as words.
    EXPECT_EQ(RM.port_ops.in8, port_in8);
    EXPECT_EQ(RM.port_ops.out8, port_out8);
    EXPECT_EQ(RM.port_ops.out16, port_out16);
    const std::string said = "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n";
    EXPECT_EQ(m.teletype, said);
    EXPECT_EQ(m.uarts[0x3F8].out, said);
    std::vector<uint16_t> crtc;
    // A word written to 0x3D4 holds the CRTC register number in its low byte and the value in its
    // high byte. A byte write is recorded as 0, which is not in the expected list, so splitting a
    // word into two byte writes fails the test.
    for (const rmsim::port_write& w : m.writes)
        if (w.port == 0x3D4) crtc.push_back(w.word ? w.value : 0);
    const std::vector<uint16_t> want_crtc = {0x0C11, 0x0B06, 0x3E07, 0xEA10, 0xDF12, 0xE715, 0x0416,  // 480 lines
                                             0x3E07, 0xDF12};                                        // display end
    // Register 0x11 comes first because its bit 7 write-protects registers 0 to 7, and 0x0C clears
    // it. The last two writes set the display end to 60 * 8 - 1 = 479 = 0x1DF: 0xDF goes to
    // register 0x12, and bit 8 is bit 1 of the 0x3E in register 0x07.
    EXPECT_EQ(crtc, want_crtc);
}

TEST(BiosCall, BlockInitPresetsCarry) {
    rmsim::reset();
    pc().fs = 0x1234;
    pc().gs = 0x5678;
    bios_reg_block r;
    // The block starts as garbage so that a field the initialiser forgets shows up instead of
    // passing as zero.
    memset(&r, 0xAA, sizeof r);
    bios_reg_block_init(&r);
    EXPECT_EQ(r.eflags, 1u);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
    // DS and ES default to the setup's own segment, so near pointers to its buffers work in BIOS
    // calls without further setting up.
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

// The methods are tried in a fixed order, each only if A20 is still off: the BIOS, the keyboard
// controller, then port 0x92. A controller that is present but has no effect is therefore written
// to first, and port 0x92 follows.
TEST_P(A20, Methods) {
    const a20_row& w = GetParam();
    rmsim::machine& m = rmsim::reset();
    m.a20 = w.already_on;
    m.bios_a20 = w.bios;
    m.kbc_present = w.kbc_present;
    m.kbc_a20 = w.kbc_works;
    m.port92 = 0x01;  // bit 0 (fast reset) reads back set on some chipsets
    const uint32_t marker = 0x12345678;
    // The A20 probe writes to this word and looks for the change 1 MiB higher, where the address
    // wraps back if the line is off. The marker reveals a probe that does not put the old value
    // back.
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
        // Ports and values are logged in decimal: 0x64 is 100, 0x60 is 96, and 0xD1, 0xDF and 0xFF
        // are 209, 223 and 255.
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
    // Each round asks the BIOS once, so counting function 2401h counts the rounds.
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
    // A short busy spell of 5 is waited out, but this one outlasts the drain's bounded loop, which
    // must give up with -1 and not hang the boot.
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
        // Reached only if the switch returns. FAIL records the failure and leaves the test without
        // throwing, so the handler below cannot swallow it.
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
    // Interrupts go off first, then NMI through bit 7 of port 0x70. The second delay is all that
    // shows of the A20 probe, as the line is already on. The coprocessor is reset next, and the
    // interrupt controllers are masked; 0xFB leaves only the cascade, IRQ 2, open. The descriptor
    // tables are loaded last.
    EXPECT_EQ(m.events, want);
    // Limit and base are both 0, so no interrupt could be served from here on, which is why all of
    // them are shut off before the table is loaded.
    EXPECT_EQ(m.idtr, std::vector<uint8_t>(6, 0));
    uint16_t limit;
    uint32_t base;
    memcpy(&limit, m.gdtr.data(), 2);
    memcpy(&base, m.gdtr.data() + 2, 4);
    // Five descriptors of 8 bytes take 40 bytes, and the limit is the last valid offset, 39 =
    // 0x27.
    EXPECT_EQ(limit, 0x27);
    EXPECT_EQ(base, m.seg * 16u + near_off(rm_switch_gdt)) << "a linear address";
    // Entries 2 and 3 are flat code and data segments: base 0 and limit 0xFFFFF in 4 KiB units,
    // which covers 4 GiB. Entry 4 is a task state segment at 0x1000 with limit 0x67, the 104 bytes
    // of a 32-bit TSS.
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
    // The hook takes the place of both the cli and the NMI mask. The simulated one does neither,
    // so interrupts are still on here and port 0x70 is untouched.
    EXPECT_FALSE(m.cli);
    for (const auto& pw : m.writes) EXPECT_NE(pw.port, 0x70);
}

}  // namespace
