// Video mode selection against a simulated video BIOS: the VGA card's
// text modes, a VBE implementation and the BIOS data area.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_pc.h"

namespace {

using rmsim::pc;

// What 4F01 reports about one mode. The scan's verdict hangs on attributes, model and planes: 0x9B
// differs from 0x1B by bit 7, the linear frame buffer, and 0x07 lacks bit 4, which marks graphics,
// so it stands for a text mode.
struct vbe_mode {
    uint16_t number;
    uint16_t attributes;
    uint16_t x, y;
    uint8_t bpp, model, planes;
};

// The state behind the simulated int 10h. A test changes the fields after start() and before the
// call it checks, since the handler reads them at each call. log receives an entry just for mode
// sets, font loads and successful VBE sets, while trace receives queries and cursor calls too, so
// an empty log with a filled trace means the screen was inspected but not changed.
struct fake_video {
    bool vga = true;           // 1A00 answers: class 2
    bool ega = true;           // 12h BL=10 answers
    uint8_t mode = 3;
    uint8_t cursor_row = 5, cursor_col = 70;
    uint16_t vbe_version = 0x0300;
    uint32_t controller_bytes = 512;  // what 4F00 writes
    uint32_t caps = 0;
    bool dac8 = false;
    std::vector<vbe_mode> modes;     // listed by 4F00
    std::vector<vbe_mode> unlisted;  // answered by 4F01 only
    std::vector<std::string> log;  // mode sets, font loads, VBE sets
    std::vector<std::string> trace;  // every int 10h call: "AX BX CX" in hex
    uint16_t set_vbe = 0;
    uint16_t cursor_shape = 0x0607;     // CX of 03h
    uint8_t page = 0;                   // BH of 0Fh
    bool mode_flag_bit = false;         // 0Fh returns AL with bit 7 set
    bool vbe_fails = false;             // 4F00 answers another AX
    bool signature = true;              // the block begins with "VESA"
    bool set_fails = false;             // 4F02 fails
    bool pm_fails = false;              // 4F0A fails
    uint8_t masks[8] = {5, 11, 6, 5, 5, 0, 1, 15};
    uint16_t list_off = 0x1000;         // the mode list at 0xC000:list_off (it may run past the segment)
    bool terminated = true;             // 0xFFFF after the listed modes

    // Writes the text geometry where a BIOS keeps it: columns at 0x44A, the last row number at
    // 0x484 and the font height at 0x485. The row byte is one less than the count, so 25 rows are
    // stored as 24 and a reader has to add one back.
    void set_bda(uint16_t cols, uint8_t rows, uint16_t font) {
        rmsim::machine& m = pc();
        memcpy(m.mem.data() + 0x44A, &cols, 2);
        m.mem[0x484] = static_cast<uint8_t>(rows - 1);
        memcpy(m.mem.data() + 0x485, &font, 2);
    }

    // Answers one software interrupt by editing the caller's registers in place. The call is
    // traced before it is dispatched, so a function that no case answers still leaves a trace
    // entry. False means that the interrupt was not handled here.
    bool handle(uint8_t n, bios_reg_block& r) {
        if (n != 0x10) return false;
        rmsim::machine& m = pc();
        const uint16_t ax = r.eax & 0xFFFF;
        char e[48];
        // %x writes no leading zeros, so AX 0x0F00 appears as "f00" and AX 0x0200 as "200". The
        // string comparisons in the tests depend on this format.
        std::snprintf(e, sizeof e, "%x %x %x", ax, r.ebx & 0xFFFF, r.ecx & 0xFFFF);
        trace.push_back(e);
        switch (r.ah()) {
        case 0x00:
            // Bit 7 of AL asks the BIOS to leave the screen uncleared and is not part of the mode
            // number, so 0x83 is stored as mode 3.
            mode = r.al() & 0x7F;
            std::snprintf(e, sizeof e, "mode %#x", mode);
            log.push_back(e);
            // A mode set puts back 25 rows and the 16-line font, so a font load has to come after
            // it to last. Video memory is left as it was; a test that needs a cleared screen wraps
            // this handler.
            set_bda(mode <= 1 ? 40 : 80, 25, 16);
            return true;
        case 0x02:
            cursor_row = r.dh();
            cursor_col = r.dl();
            return true;
        case 0x03:
            // Row in DH and column in DL: the default cursor at row 5, column 70 comes back as
            // 0x0546.
            r.edx = (cursor_row << 8) | cursor_col;
            r.ecx = cursor_shape;
            return true;
        case 0x0F:
            // AH is fixed at 0x50, 80 columns, even in modes 0 and 1. The real width of a
            // 40-column mode is found in the BIOS data area alone.
            r.eax = (r.eax & 0xFFFF0000u) | 0x5000 | mode | (mode_flag_bit ? 0x80 : 0);
            r.ebx = (r.ebx & 0xFFFF00FFu) | (page << 8);
            return true;
        case 0x11:
            // The row count follows from 400 scan lines: 400 / 8 = 50 and 400 / 14 = 28 with the
            // remainder dropped. Other font loads are logged but leave the geometry alone.
            if (ax == 0x1112) set_bda(80, 50, 8);
            if (ax == 0x1111) set_bda(80, 28, 14);
            std::snprintf(e, sizeof e, "font %#x", ax);
            log.push_back(e);
            return true;
        case 0x12:
            // Without an EGA, BX keeps the caller's 0x10, and that unchanged value is how the
            // caller learns that nobody answered. Other 12h subfunctions are accepted with the
            // registers untouched.
            if (r.bl() == 0x10 && ega) r.ebx = 0x0003;
            return true;
        case 0x1A:
            // AL becomes 0x1A when a VGA is present. Otherwise it keeps the caller's 0, which
            // reads as an unsupported call.
            if (vga) r.eax = (r.eax & 0xFFFFFF00u) | 0x1A;
            return true;
        case 0x4F:
            return vbe(r, m);
        }
        return false;
    }

    // The 4Fxx functions. Success is AX 0x004F; a failure either sets a nonzero AH or leaves AX as
    // the caller loaded it, so a caller has to compare the whole of AX.
    bool vbe(bios_reg_block& r, rmsim::machine& m) {
        // ES:DI as a flat address, segment times 16 plus offset, since the machine's memory is one
        // array.
        uint8_t* es_di = m.mem.data() + r.es * 16u + (r.edi & 0xFFFF);
        switch (r.eax & 0xFF) {
        case 0x00: {
            // Clears the full size that the BIOS claims, whatever the caller set aside, so a
            // buffer that is too small has its neighbours overwritten.
            memset(es_di, 0, controller_bytes);
            memcpy(es_di, signature ? "VESA" : "VBE2", 4);
            memcpy(es_di + 4, &vbe_version, 2);
            memcpy(es_di + 0x0A, &caps, 4);
            // Counted in blocks of 64 KiB: 0x100 blocks are 16 MiB. The graphics test finds the
            // same 0x100 in frame_mem_size.
            const uint16_t mem64k = 0x100;
            memcpy(es_di + 0x12, &mem64k, 2);
            // The mode list in the BIOS's own memory at 0xC000:0x1000.
            const uint16_t list_seg = 0xC000;
            memcpy(es_di + 14, &list_off, 2);
            memcpy(es_di + 16, &list_seg, 2);
            // The flat address does not wrap at 64 KiB, so a list at offset 0xFFF8 goes on into
            // 0xD0000 after four entries.
            uint8_t* list = m.mem.data() + list_seg * 16u + list_off;
            for (const vbe_mode& v : modes) {
                memcpy(list, &v.number, 2);
                list += 2;
            }
            const uint16_t end = 0xFFFF;
            if (terminated) memcpy(list, &end, 2);
            // The block is complete even when the call reports failure, so a caller that looks at
            // the signature without checking AX would accept it.
            r.eax = vbe_fails ? 0x014F : 0x004F;
            return true;
        }
        case 0x01: {
            // Listed and unlisted modes are answered alike. The difference lies in 4F00, which
            // writes the listed ones alone, so an unlisted mode can be reached just by its number.
            std::vector<vbe_mode> all = modes;
            all.insert(all.end(), unlisted.begin(), unlisted.end());
            for (const vbe_mode& v : all) {
                // The flag bits above bit 8 are dropped from the request before the comparison, so
                // asking about 0x300 is answered with the data of mode 0x100 if there is one.
                if (v.number != (r.ecx & 0x1FF)) continue;
                memcpy(es_di, &v.attributes, 2);
                // Bytes per pixel are rounded up: 1024 pixels at 16 bits give 1024 * 2 = 2048. A
                // text mode with bpp 0 gets 7 / 8 = 0 and so a line length of 0.
                const uint16_t line = v.x * ((v.bpp + 7) / 8);
                memcpy(es_di + 0x10, &line, 2);
                memcpy(es_di + 0x12, &v.x, 2);
                memcpy(es_di + 0x14, &v.y, 2);
                es_di[0x18] = v.planes;
                es_di[0x19] = v.bpp;
                es_di[0x1B] = v.model;
                es_di[0x1D] = 3;
                // Pairs of size and position for red, green, blue and the reserved bits: with the
                // defaults 5 at 11, 6 at 5, 5 at 0 and 1 at 15.
                memcpy(es_di + 0x1F, masks, 8);
                const uint32_t lfb = 0xFD000000;
                // The address is filled in for modes without attribute bit 7 too, so a nonzero
                // address does not prove that a linear frame buffer is available.
                memcpy(es_di + 0x28, &lfb, 4);
                r.eax = 0x004F;
                return true;
            }
            r.eax = 0x014F;
            return true;
        }
        case 0x02:
            // A refused set leaves no log entry and set_vbe at its old value, so a test can tell a
            // refusal from a set.
            if (set_fails) {
                r.eax = 0x024F;
                return true;
            }
            // BX is kept with its flags. Bit 14 asks for the linear frame buffer, so graphics mode
            // 0x117 is recorded as 0x4117 and text mode 0x108 as plain 0x108.
            set_vbe = r.ebx & 0xFFFF;
            log.push_back("vbe " + std::to_string(set_vbe));
            r.eax = 0x004F;
            return true;
        case 0x08:
            // BH returns the width now in use, 8 bits. When the switch is not possible AX stays as
            // it was, and the caller has to fall back to 6 bits.
            if (dac8) {
                r.eax = 0x004F;
                r.ebx = 0x0800;
            }
            return true;
        case 0x0A:
            if (pm_fails) return true;
            r.eax = 0x004F;
            r.es = 0xC000;
            r.edi = 0x2000;
            return true;
        }
        return false;
    }
};

// Global because the BIOS callback set up in start() captures nothing and reaches the current card
// through it. The next start() deletes this object, so a reference returned by an earlier start()
// must not be used after that.
fake_video* video;

// A machine with the screen 80x25 in text mode 3 and the header asking for
// `mode`.
fake_video& start(uint16_t mode, const std::string& cmdline = "quiet") {
    rmsim::machine& m = rmsim::reset();
    delete video;
    video = new fake_video;
    video->set_bda(80, 25, 16);
    m.bios = [](uint8_t n, bios_reg_block& r) { return video->handle(n, r); };
    rmsim::qemu_loader_header(0x20000);
    m.put_cmdline(0x20000, cmdline);
    // The mode has to be in the header before the next line copies it, or the copy that the tests
    // check would carry another number.
    m.header().requested_video_mode = mode;
    RM.page.header_copy = m.header();
    // Leaves a roomy heap up to the stack reserve. Tests about lack of room lower heap_limit after
    // calling start().
    heap_limit = 0xFFF0 - SETUP_STACK_RESERVE;
    m.ticks_per_poll = 1;  // a menu that nobody answers times out
    return *video;
}

// In the scan's records each number gains 0x200, giving 0x301, 0x308 and 0x317. In the menu they
// follow the seven VGA modes, so their positions are 7, 8 and 9.
const std::vector<vbe_mode> three_vesa = {
    {0x101, 0x9B, 640, 480, 8, 4, 1},    // graphics, packed pixel
    {0x108, 0x07, 80, 60, 0, 0, 1},      // text
    {0x117, 0x9B, 1024, 768, 16, 6, 1},  // graphics, direct colour
};

TEST(Video, ResolutionTable) {
    // One row for each way to name a mode. 0x3250 is a size, 0x32 = 50 rows by 0x50 = 80 columns;
    // 0x0003 is menu position 3, the 28-row VGA mode; 0x0150 is BIOS mode 0x50 plus 0x100; 0x0311
    // is VBE mode 0x111 plus 0x200, set as 0x4111 = 16657. Zero columns mean that the size is not
    // checked.
    struct row {
        uint16_t request;
        const char* set;  // the first mode-setting action
        uint32_t cols, rows;
    } rows[] = {
        {0xFFFF, "mode 0x3", 80, 25},         {0xFFFE, "mode 0x3", 80, 50},
        {0x0000, "mode 0x3", 80, 25},         {0x3250, "mode 0x3", 80, 50},
        {0x0F01, "mode 0x3", 80, 50},         {0x0003, "mode 0x3", 80, 28},
        {0x0311, "vbe 16657", 0, 0},          {0x0308, "vbe 264", 80, 60},
        {0x0150, "mode 0x50", 0, 0},
    };
    for (const row& w : rows) {
        fake_video& v = start(w.request);
        v.modes = three_vesa;
        // Mode 0x111 is missing from the BIOS's list, so 0x0311 has no scanned record and succeeds
        // just because 4F01 answers for it.
        v.unlisted = {{0x111, 0x9B, 640, 480, 16, 6, 1}};
        video_configure();
        // Asserted, not expected, because the next line reads log[0].
        ASSERT_FALSE(v.log.empty()) << std::hex << w.request;
        EXPECT_EQ(v.log[0], w.set) << std::hex << w.request;
        if (w.cols) {
            EXPECT_EQ(RM.page.video.screen_cols, w.cols) << std::hex << w.request;
            EXPECT_EQ(RM.page.video.screen_rows, w.rows) << std::hex << w.request;
        }
        // The number as requested is written back.
        EXPECT_EQ(RM.page.header_copy.requested_video_mode, w.request);
    }
}

// 0x0F04 means keep the current mode. The state must still be recorded from queries, with the
// cursor left at the fake's default column 70.
TEST(Video, CurrentModeSetsNothing) {
    fake_video& v = start(0x0F04);
    video_configure();
    EXPECT_TRUE(v.log.empty());
    EXPECT_EQ(RM.page.video.screen_cols, 80);
    EXPECT_EQ(RM.page.video.screen_rows, 25);
    EXPECT_EQ(RM.page.video.display_kind, 1);
    EXPECT_EQ(RM.page.video.cursor_col, 70);
    for (const std::string& t : v.trace) EXPECT_NE(t.substr(0, 2), "20") << "no screen restore: " << t;
}

TEST(Video, UndefinedModeGoesToTheMenu) {
    // 0x180 lies past the BIOS card's range (0x100..0x17F).
    fake_video& b = start(0x0180);
    video_configure();
    EXPECT_NE(pc().teletype.find("Undefined video mode number: 180\r\n"), std::string::npos);
    EXPECT_TRUE(b.log.empty());
    fake_video& v = start(0x0500);
    pc().ticks_per_poll = 1;  // the menu times out
    video_configure();
    EXPECT_NE(pc().teletype.find("Undefined video mode number: 500\r\n"
                                 "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"),
              std::string::npos);
    EXPECT_TRUE(v.log.empty());
    // A request that could not be met is replaced by the outcome of the menu, here the current
    // mode after the timeout. A request that worked is written back unchanged.
    EXPECT_EQ(RM.page.header_copy.requested_video_mode, 0x0F04);
}

TEST(Video, VerticalRecalculation) {
    // Bit 15 on top of 0x0F01 asks for the vertical end to be recalculated after the mode is set.
    start(0x8F01);
    video_configure();
    // 50 rows of the 8-line font end at line 399 = 0x18F.
    std::vector<uint16_t> crtc;
    // The CRTC index port is 0x3B4 on a monochrome setup and 0x3D4 on a colour one. A word write
    // carries the index in its low byte and the data in its high byte.
    for (const auto& w : pc().writes)
        if (w.word && (w.port == 0x3B4 || w.port == 0x3D4)) crtc.push_back(w.value);
    ASSERT_GE(crtc.size(), 2u);
    // Register 0x12 takes the low eight bits of 0x18F, which makes the word 0x8F12. It comes just
    // before the write of register 7, which holds the two upper bits.
    EXPECT_EQ(crtc[crtc.size() - 2], 0x8F12);
    // Register 7: bit 1 from end bit 8 (set), bit 6 from end bit 9 (clear).
    EXPECT_EQ(crtc.back() & 0xFF, 0x07);
    EXPECT_EQ((crtc.back() >> 8) & 0x42, 0x02);
}

TEST(Video, VerticalRecalculationKeepsOtherBits) {
    // A VESA text mode of 60 rows with the 16-line font: end 959 = 0x3BF.
    fake_video& v = start(0x8308);
    v.modes = three_vesa;
    // Reads of the CRTC data port return all ones, so a bit that is clear in a later write was
    // cleared on purpose.
    pc().port_values[0x3D5] = 0xFF;
    video_configure();
    std::vector<uint16_t> crtc;
    for (const auto& w : pc().writes)
        if (w.word && w.port == 0x3D4) crtc.push_back(w.value);
    // Bit 7 of register 0x11 is cleared first because it write-protects registers 0 to 7, and
    // register 7 is changed last. End 0x3BF has bits 8 and 9 set, so register 7 gets both 0x02 and
    // 0x40 and stays 0xFF.
    const std::vector<uint16_t> want = {0x7F11, 0xBF12, (0xBD | 0x02 | 0x40) << 8 | 0x07};
    EXPECT_EQ(crtc, want);
    // 15 rows: end 239, so bits 1 and 6 of register 7 are cleared.
    fake_video& w = start(0x830A);
    w.modes = {{0x10A, 0x07, 80, 15, 0, 0, 1}};
    pc().port_values[0x3D5] = 0xFF;
    video_configure();
    crtc.clear();
    for (const auto& pw : pc().writes)
        if (pw.word && pw.port == 0x3D4) crtc.push_back(pw.value);
    // End 239 is 0xEF with bits 8 and 9 clear, so register 7 becomes 0xFF without 0x42, that is
    // 0xBD.
    const std::vector<uint16_t> want15 = {0x7F11, 0xEF12, 0xBD07};
    EXPECT_EQ(crtc, want15);
}

// Follows one mode from 4F01 to the recorded state. The expected values are the fake's: masks for
// the colour fields, 1024 * 2 for the line length and the 4F0A pointer for the protected-mode
// interface.
TEST(Video, GraphicsModeDescribesTheFrameBuffer) {
    fake_video& v = start(0x0317);
    v.modes = three_vesa;
    video_configure();
    EXPECT_EQ(v.set_vbe, 0x4117);
    const video_state& s = RM.page.video;
    EXPECT_EQ(s.display_kind, 0x23);
    EXPECT_EQ(s.frame_width_px, 1024);
    EXPECT_EQ(s.frame_height_px, 768);
    EXPECT_EQ(s.frame_bpp, 16);
    EXPECT_EQ(s.frame_line_bytes, 2048);
    EXPECT_EQ(s.frame_base_lo, 0xFD000000u);
    EXPECT_EQ(s.frame_mem_size, 0x100u);
    EXPECT_EQ(s.red_size, 5);
    EXPECT_EQ(s.red_pos, 11);
    EXPECT_EQ(s.green_size, 6);
    EXPECT_EQ(s.pm_iface_segment, 0xC000);
    EXPECT_EQ(s.pm_iface_offset, 0x2000);
    EXPECT_EQ(s.image_pages, 3);
    EXPECT_EQ(s.mode_attributes, 0x9B);
    EXPECT_EQ(s.pad_size, 1);
    EXPECT_EQ(s.pad_pos, 15);
    // The number written back is the request itself, without the 0x4000 flag that was added for
    // the BIOS.
    EXPECT_EQ(RM.page.header_copy.requested_video_mode, 0x0317);
    // The text screen is neither read again nor put back in a graphics mode.
    const size_t set = std::find(v.trace.begin(), v.trace.end(), "4f02 4117 0") - v.trace.begin();
    for (size_t i = set; i < v.trace.size(); ++i) {
        EXPECT_NE(v.trace[i].substr(0, 2), "f0") << v.trace[i];
        EXPECT_NE(v.trace[i].substr(0, 2), "20") << v.trace[i];
    }
}

TEST(Video, VesaFailures) {
    // set tells whether the graphics mode ends up active. When it does not, the request has to
    // reach the menu's "Undefined video mode number" message; a failing 4F0A costs just the
    // interface pointer, not the mode.
    struct row {
        const char* name;
        uint16_t request;
        void (*setup)(fake_video&);
        bool set;
    } rows[] = {
        {"4F02 fails", 0x0317, [](fake_video& v) { v.set_fails = true; }, false},
        {"unlisted mode without a linear frame buffer", 0x0312,
         [](fake_video& v) { v.unlisted = {{0x112, 0x1B, 640, 480, 16, 6, 1}}; }, false},
        {"4F0A fails", 0x0317, [](fake_video& v) { v.pm_fails = true; }, true},
    };
    for (const row& w : rows) {
        fake_video& v = start(w.request);
        v.modes = three_vesa;
        // Runs after modes is filled, so a row can change what the card offers.
        w.setup(v);
        video_configure();
        EXPECT_EQ(RM.page.video.display_kind == 0x23, w.set) << w.name;
        EXPECT_EQ(pc().teletype.find("Undefined video mode number") == std::string::npos, w.set) << w.name;
        EXPECT_EQ(RM.page.video.pm_iface_segment, 0) << w.name;
    }
}

// A text set that failed asks for the screen back; a graphics mode chosen
// after it at the menu must not get text written into it.
TEST(Video, NoRestoreIntoAGraphicsMode) {
    fake_video& v = start(0x0150);
    v.modes = three_vesa;
    auto inner = pc().bios;
    pc().bios = [inner](uint8_t n, bios_reg_block& r) {
        // Turning 0x50 into 3 before the fake sees it makes the BIOS land in another mode than the
        // one asked for, so the set counts as failed.
        if (n == 0x10 && r.ah() == 0x00 && r.al() == 0x50) r.eax = (r.eax & ~0xFFu) | 3;
        return inner(n, r);
    };
    // ENTER opens the list, then "9" and ENTER pick position 9, VBE mode 0x117. The keys are late
    // ones because the menu throws away what was typed before it started.
    for (char c : std::string("\r9\r")) pc().late_keys.push_back(static_cast<uint8_t>(c));
    pc().rtc = {1, 2, 3};
    video_configure();
    ASSERT_EQ(v.set_vbe, 0x4117);
    // The request for a restore is still standing, so the graphics mode itself must be what holds
    // it back.
    EXPECT_TRUE(RM.video.restore_pending);
    // No cursor placement (the restore's last act) after the VBE set.
    const auto set = std::find(v.trace.begin(), v.trace.end(), "4f02 4117 0");
    for (auto t = set; t != v.trace.end(); ++t) EXPECT_NE(t->substr(0, 3), "200") << *t;
}

TEST(Video, VesaTextModeTakesItsSize) {
    fake_video& v = start(0x0309);
    // The fake's 4F02 does not update the BIOS data area, which still says 80x25, so 132x43 can
    // come from the 4F01 data alone.
    v.modes = {{0x109, 0x07, 132, 43, 0, 0, 1}};
    for (uint32_t i = 0; i < 80 * 25; ++i) pc().mem[0xB8000 + 2 * i] = 'k';
    video_configure();
    EXPECT_EQ(v.set_vbe, 0x109);
    EXPECT_EQ(RM.page.video.screen_cols, 132);
    EXPECT_EQ(RM.page.video.screen_rows, 43);
    EXPECT_EQ(pc().mem[0xB8000 + 2 * 79], 'k') << "the screen is put back";
    // Cell 80 is still in row 0 of a 132-column screen but lies beyond the 80 saved columns, so it
    // is filled with a blank.
    EXPECT_EQ(pc().mem[0xB8000 + 2 * 80], 0x20);
}

TEST(Video, PaletteModeDacWidth) {
    for (bool dac8 : {false, true}) {
        fake_video& v = start(0x0301);
        v.modes = three_vesa;
        // Bit 0 of the capabilities says that the DAC width can be switched. In a palette mode all
        // colour fields get the DAC width and position 0, so the masks from 4F01 are not used.
        v.caps = 1;
        v.dac8 = dac8;
        video_configure();
        const video_state& s = RM.page.video;
        EXPECT_EQ(s.red_size, dac8 ? 8 : 6);
        EXPECT_EQ(s.pad_size, dac8 ? 8 : 6);
        EXPECT_EQ(s.blue_pos, 0);
    }
    // A DAC that is not switchable is not asked.
    fake_video& v = start(0x0301);
    v.modes = three_vesa;
    v.dac8 = true;
    video_configure();
    EXPECT_EQ(RM.page.video.red_size, 6);
}

TEST(Video, VbeScanClassifiesModes) {
    fake_video& v = start(0x0F04);
    v.modes = {
        {0x100, 0x9B, 640, 400, 8, 4, 1},   // taken
        {0x102, 0x9B, 800, 600, 4, 3, 4},   // planar: skipped
        {0x103, 0x1B, 800, 600, 8, 4, 1},   // no linear frame buffer: skipped
        {0x109, 0x07, 132, 25, 0, 0, 1},    // text: taken
        {0x120, 0x9B, 640, 480, 32, 6, 1},  // taken
        {0x121, 0x9B, 640, 480, 8, 4, 4},   // packed pixel in 4 planes: skipped
        {0x122, 0x1F, 640, 480, 8, 4, 1},   // graphics with BIOS output, no frame buffer: skipped
        {0x300, 0x9B, 640, 480, 8, 4, 1},   // a number above 0x1FF: skipped
    };
    // The entry 0x300 needs the scan's own range check: the fake would answer 4F01 for it with the
    // data of mode 0x100, and a fourth record would appear.
    video_configure();
    EXPECT_EQ(RM.video.card_count[1], 3);
    // Records keep the order of the BIOS's list and store the number plus 0x200. Depth 0 marks a
    // text mode.
    EXPECT_EQ(RM.video.card_records[1][0].mode, 0x300);
    EXPECT_EQ(RM.video.card_records[1][1].mode, 0x309);
    EXPECT_EQ(RM.video.card_records[1][1].depth, 0);
    EXPECT_EQ(RM.video.card_records[1][2].depth, 32);
    // VBE 1.1 or older: no records.
    fake_video& old = start(0x0F04);
    old.modes = three_vesa;
    old.vbe_version = 0x0101;
    video_configure();
    EXPECT_EQ(RM.video.card_count[1], 0);
    // 4F00 failing, or a block without the "VESA" signature: no records.
    for (int i = 0; i < 2; ++i) {
        fake_video& bad = start(0x0F04);
        bad.modes = three_vesa;
        (i ? bad.signature : bad.vbe_fails) = !i;
        video_configure();
        EXPECT_EQ(RM.video.card_count[1], 0) << i;
    }
}

// A list without its end marker is read to the end of its segment, never
// past it (an offset above 0xFFFF faults in real mode).
TEST(Video, VbeListEndsWithItsSegment) {
    fake_video& v = start(0x0F04);
    v.list_off = 0xFFF8;
    // Four entries of two bytes fill offsets 0xFFF8 to 0xFFFF. Their numbers are above 0x1FF and
    // are skipped, so a nonzero count would have to come from beyond the segment.
    for (uint16_t i = 0; i < 4; ++i) v.modes.push_back({static_cast<uint16_t>(0x300 + i), 0x9B, 640, 480, 8, 4, 1});
    v.modes.push_back({0x101, 0x9B, 640, 480, 8, 4, 1});  // at offset 0x10000
    v.terminated = false;
    // Two bytes of 0x01 read as the word 0x0101. Starting at 0xD0002 leaves the fifth entry alone,
    // which the fake writes at 0xD0000.
    for (uint32_t a = 0xD0002; a < 0xD0100; ++a) pc().mem[a] = 0x01;  // more "modes" 0x101 after it
    video_configure();
    EXPECT_EQ(RM.video.card_count[1], 0);
    // Whatever follows the end marker is not read.
    fake_video& t = start(0x0F04);
    t.modes = {{0x101, 0x9B, 640, 480, 8, 4, 1}};
    t.unlisted = {{0x103, 0x9B, 800, 600, 8, 4, 1}};
    const uint16_t after_end = 0x103;
    // The list is 0x101 at +0 and the end marker at +2, so this word is the first one after it.
    // Mode 0x103 is answered by 4F01, so reading on would give a second record.
    memcpy(pc().mem.data() + 0xC1000 + 4, &after_end, 2);
    video_configure();
    EXPECT_EQ(RM.video.card_count[1], 1);
}

TEST(Video, VbeListStopsWhereTheHeapEnds) {
    fake_video& v = start(0x0F04);
    for (uint16_t i = 0; i < 100; ++i) v.modes.push_back({static_cast<uint16_t>(0x100 + i), 0x9B, 640, 480, 8, 4, 1});
    // Room for 10 records (and so none for the saved screen).
    heap_limit = setup_end_offset() + 80 + 1;
    video_configure();
    EXPECT_EQ(RM.screen_snapshot.saved, 0u);
    // A record takes 8 bytes, so ten use 80 and the one spare byte cannot hold an eleventh. The
    // scan keeps what fitted and does not drop the whole list.
    EXPECT_EQ(RM.video.card_count[1], 10);
    EXPECT_LE(heap_next, heap_limit);
}

// SeaBIOS's VBE fills 512 bytes on 4F00 (VBE 2.0 and later): nothing after
// the controller block may suffer, least of all the saved screen.
TEST(Video, ControllerBlockTakes512Bytes) {
    fake_video& v = start(0x0F01);
    v.modes = three_vesa;
    v.controller_bytes = 512;
    for (uint32_t i = 0; i < 80 * 25; ++i) {
        pc().mem[0xB8000 + 2 * i] = static_cast<uint8_t>('A' + i % 26);
        pc().mem[0xB8000 + 2 * i + 1] = 0x1E;
    }
    // The buffer serves as a witness: its bytes are compared before and after, so a controller
    // block that spills into it is noticed.
    const std::string before(RM.printf_buf, sizeof RM.printf_buf);
    video_configure();
    EXPECT_EQ(std::string(RM.printf_buf, sizeof RM.printf_buf), before);
    EXPECT_EQ(pc().mem[0xB8000], 'A');
    // Cell 127 shows that the saved text is intact further in, not just at its start: 127 % 26 =
    // 23, the letter X.
    EXPECT_EQ(pc().mem[0xB8000 + 2 * 127], 'A' + 127 % 26);
}

TEST(Video, ScreenRestoredAfterMoreRows) {
    fake_video& v = start(0x0F01);
    for (uint32_t i = 0; i < 80 * 25; ++i) {
        pc().mem[0xB8000 + 2 * i] = static_cast<uint8_t>('a' + i % 26);
        pc().mem[0xB8000 + 2 * i + 1] = 0x1E;
    }
    // The mode set clears the screen.
    auto inner = pc().bios;
    pc().bios = [inner](uint8_t n, bios_reg_block& r) {
        if (n == 0x10 && r.ah() == 0x00) memset(pc().mem.data() + 0xB8000, 0, 0x8000);
        return inner(n, r);
    };
    video_configure();
    for (uint32_t i = 0; i < 80 * 25; ++i) {
        // The width stays 80, so a saved cell keeps its linear index although the screen grew from
        // 25 to 50 rows.
        ASSERT_EQ(pc().mem[0xB8000 + 2 * i], 'a' + i % 26) << i;
        ASSERT_EQ(pc().mem[0xB8000 + 2 * i + 1], 0x1E) << i;
    }
    // The 25 new rows have no saved text and are filled with blanks in attribute 0x07, not with
    // the old text's 0x1E.
    for (uint32_t i = 80 * 25; i < 80 * 50; ++i) {
        ASSERT_EQ(pc().mem[0xB8000 + 2 * i], 0x20) << i;
        ASSERT_EQ(pc().mem[0xB8000 + 2 * i + 1], 0x07) << i;
    }
    EXPECT_EQ(v.cursor_row, 5);
    EXPECT_EQ(v.cursor_col, 70);
}

TEST(Video, ScreenRestoreClipsToFewerColumns) {
    // BIOS mode 1 is 40x25: the saved 80-column rows are cut to 40 cells
    // and the cursor at column 70 moves to 39.
    fake_video& v = start(0x0101);
    // Each cell holds its own column number, so the value read back tells which saved column it
    // came from.
    for (uint32_t i = 0; i < 80 * 25; ++i) pc().mem[0xB8000 + 2 * i] = static_cast<uint8_t>(i % 80);
    video_configure();
    EXPECT_EQ(RM.page.video.screen_cols, 40);
    EXPECT_EQ(pc().mem[0xB8000 + 2 * 39], 39);
    EXPECT_EQ(pc().mem[0xB8000 + 2 * 40], 0) << "row 1 starts with the saved row 1's first cell";
    EXPECT_EQ(v.cursor_col, 39);
    EXPECT_EQ(v.cursor_row, 5);
    // The clipped column must also reach the recorded state, or it would describe a cursor outside
    // the 40-column screen.
    EXPECT_EQ(RM.page.video.cursor_col, 39);
}

TEST(Video, NoHeapNoSaveAndNoRestore) {
    start(0x0F01);
    // No free byte is left, so the screen cannot be saved; the mode set itself must still go
    // ahead.
    heap_limit = heap_next;
    memset(pc().mem.data() + 0xB8000, 0x55, 0x8000);
    video_configure();
    EXPECT_EQ(RM.screen_snapshot.saved, 0u);
    // Row 30 lies below the old 25 rows, where a restore would have written blanks. The fill value
    // 0x55 shows that it did not run.
    EXPECT_EQ(pc().mem[0xB8000 + 2 * 80 * 30], 0x55) << "no restore writes";
}

// --- the menu -------------------------------------------------------------

uint16_t menu_with(const std::string& keys, std::string* screen = nullptr) {
    fake_video& v = start(0xFFFD);
    v.modes = three_vesa;
    for (char c : keys) pc().late_keys.push_back(static_cast<uint8_t>(c));
    // If these were not discarded, the space would end the menu at once with 0x0F04 and every
    // entry in the tests would be lost.
    pc().keys = {'x', ' '};  // typed before the menu: drained
    pc().rtc = {1, 2, 3};
    // Fills the VGA and VBE records that the menu lists. The output is cleared afterwards so that
    // screen holds the menu's text alone.
    video_run_card_probes(0);
    pc().teletype.clear();
    const uint16_t m = video_menu();
    if (screen) *screen = pc().teletype;
    return m;
}

TEST(Menu, Entries) {
    // Each character shifts the value left by four bits and adds its digit, with letters going on
    // past f. "21x" gives 0x21, then 0x210 + 33 = 0x231, as x counts 33. A fifth character is
    // ignored, punctuation is dropped, and an empty entry or a space keeps the current mode.
    struct row {
        const char* keys;
        uint16_t mode;
    } rows[] = {
        {"\r0\r", 0},        {"\rF00\r", 0xF00},  {"\r21x\r", 0x231},  {"\r12345\r", 0x1234},
        {"\r1\b2\r", 2},     {"\r\r", 0x0F04},    {"\r!?1\r", 1},      {" ", 0x0F04},
        {"q \r", 0x0F04},   {"\r\b1\r", 1},
    };
    for (const row& w : rows) EXPECT_EQ(menu_with(w.keys), w.mode) << w.keys;
    std::string screen;
    menu_with("\r1\b2\r", &screen);
    // The erased digit is removed on screen by stepping back, writing a space and stepping back
    // again, before the 2 is echoed.
    EXPECT_NE(screen.find("modes: 1\b \b2\r\n"), std::string::npos);
    menu_with("\r\b1\r", &screen);
    EXPECT_EQ(screen.find("\b \b"), std::string::npos) << "a backspace on an empty entry writes nothing";
    menu_with("q \r", &screen);
    EXPECT_NE(screen.find("\a"), std::string::npos) << "other keys ring the bell";
}

TEST(Menu, TimesOutWithoutKeys) {
    start(0xFFFD);
    pc().rtc.clear();
    // Forty readings that go up by one each, more than the 30 seconds that the prompt promises.
    for (int i = 0; i < 40; ++i) pc().rtc.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(video_menu(), 0x0F04);
}

TEST(Menu, ScanRunsTheUnsafeProbeAndListsAgain) {
    // The word is accepted in either case. After the scan the prompt returns without a second
    // ENTER, so "0" goes straight into the new entry.
    for (const char* keys : {"\rscan\r0\r", "\rSCAN\r0\r"}) {
        std::string screen;
        menu_with(keys, &screen);
        EXPECT_TRUE(RM.video.probed[1]) << keys;
        size_t n = 0;
        // Moves on one character after each match, so both prompts are counted and the loop ends
        // at npos.
        for (size_t p = 0; (p = screen.find("Enter a video mode", p)) != std::string::npos; ++p) ++n;
        EXPECT_EQ(n, 2u) << keys;
    }
}

TEST(Menu, ListOfVgaOnly) {
    start(0xFFFD);
    video_run_card_probes(0);
    pc().teletype.clear();
    video_list_modes();
    // 81 characters are three lines of 27, the heading and two entries, each with its CR and LF.
    EXPECT_EQ(pc().teletype.substr(0, 81),
              "Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n1 F01   80x50      VGA   \r\n");
}

TEST(Menu, ListInThreeColumns) {
    fake_video& v = start(0xFFFD);
    for (uint16_t i = 0; i < 15; ++i) v.modes.push_back({static_cast<uint16_t>(0x110 + i), 0x9B, 640, 480, 16, 6, 1});
    video_run_card_probes(0);
    pc().teletype.clear();
    video_list_modes();
    const std::string& t = pc().teletype;
    EXPECT_EQ(t.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"), 0u);
    EXPECT_NE(t.find("0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
              std::string::npos);
    // Letter l stands for 10 + 11 = 21. Seven VGA entries come first, so this is the VESA mode
    // with index 14: 0x110 + 14 + 0x200 = 0x31E.
    EXPECT_NE(t.find("l 31E  640x480x16  VESA  "), std::string::npos);
    // 22 entries in rows of 3: the last row holds one and is closed.
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
}

TEST(BiosCard, ScanKeepsModesThatStickAndRestoresTheMode) {
    fake_video& v = start(0x0F04);
    video_configure();
    // Only BIOS mode 0x55 sticks as a text mode; the others fall back.
    auto inner = pc().bios;
    pc().bios = [inner](uint8_t n, bios_reg_block& r) {
        // Without this wrapper the fake accepts any mode number and the scan would keep far more
        // than one.
        if (n == 0x10 && r.ah() == 0x00 && r.al() != 0x55 && r.al() != 3) r.eax = (r.eax & ~0xFFu) | 3;
        return inner(n, r);
    };
    v.log.clear();
    // The records are taken from the heap, so it is rewound to give the scan a known amount of
    // room.
    heap_next = setup_end_offset();
    RM.video.adapter_class = 2;
    EXPECT_EQ(bios_mode_scan(), 1);
    EXPECT_EQ(RM.video.card_records[2][0].mode, 0x155);
    EXPECT_EQ(v.log.back(), "mode 0x3") << "the kept mode is set again";
    // Mode 0x20 is turned into 3 by the wrapper, so the mode read back differs from the request
    // and the set reports failure.
    EXPECT_EQ(bios_text_mode_set(0x20), -1);
}


// The VGA card's modes: the BIOS calls and CRTC writes of each.
TEST(VgaCard, ModeSequences) {
    const std::string font8 = "1112 0 0,1200 20 0,1201 34 0,100 0 607";
    const std::string font14 = "1111 0 0,1201 34 0,100 0 b0c";
    // CRTC words hold data then index without leading zeros, so "416" is 0x04 for register 0x16.
    // The last item goes to port 0x3C2: the 0x77 read from 0x3CC is written as 0xE7, with bit 4
    // dropped and bit 7 set.
    const std::string t480 = "3d4:c11,3d4:b06,3d4:3e07,3d4:ea10,3d4:df12,3d4:e715,3d4:416,3c2:e7";
    // A current mode 7 is set again as 7, not as 3. 0x0F02 sets the mode twice because the
    // scan-line choice made by 1201 takes effect at the next mode set. The 480-line modes end with
    // the last used line: 34 * 14 - 1 = 475 = 0x1DB gives db12, and 479 = 0x1DF gives df12.
    struct row {
        uint16_t mode;
        uint8_t current;
        std::string calls, ports;
    } rows[] = {
        {0x0F00, 3, "f00 0 0,3 0 0", ""},
        {0x0F00, 7, "f00 0 0,7 0 0", ""},
        {0x0F01, 3, "f00 0 0,3 0 0," + font8, ""},
        {0x0F02, 3, "f00 0 0,3 0 0,1201 30 0,3 0 0," + font8, ""},
        {0x0F03, 3, "f00 0 0,3 0 0," + font14, ""},
        {0x0F05, 3, "f00 0 0,3 0 0", t480 + ",3d4:3e07,3d4:df12"},
        {0x0F06, 3, "f00 0 0,3 0 0," + font14, t480 + ",3d4:3e07,3d4:db12"},
        {0x0F07, 3, "f00 0 0,3 0 0," + font8, t480 + ",3d4:3e07,3d4:df12"},
    };
    for (const row& w : rows) {
        fake_video& v = start(0x0F04);
        v.mode = w.current;
        pc().port_values[0x3CC] = 0x77;  // colour CRTC, and a bit the 480-line write keeps clear
        video_run_card_probes(0);
        // Drops what the probes did, so both lists hold the work of vga_mode_apply alone.
        v.trace.clear();
        pc().writes.clear();
        const video_mode_record rec = {w.mode, 80, 25, 0};
        EXPECT_EQ(vga_mode_apply(&rec), 0);
        std::string calls, ports;
        for (const std::string& t : v.trace) calls += (calls.empty() ? "" : ",") + t;
        for (const auto& pw : pc().writes) {
            char e[24];
            std::snprintf(e, sizeof e, "%x:%x", pw.port, pw.value);
            ports += (ports.empty() ? "" : ",") + std::string(e);
        }
        EXPECT_EQ(calls, w.calls) << std::hex << w.mode;
        EXPECT_EQ(ports, w.ports) << std::hex << w.mode;
        // Setting the mode may clear the screen, so each of these sequences asks for the saved
        // text to be put back.
        EXPECT_EQ(RM.video.restore_pending, 1u);
    }
}

TEST(VgaCard, AdapterClasses) {
    // The class decides how many VGA-card modes are offered: 1, 2 or 7. bx is the recorded answer
    // to the EGA query, and 0x10 is the query value coming back untouched.
    struct row {
        bool ega, vga;
        uint32_t cls;
        int32_t count;
        uint8_t kind;
        uint16_t bx;
    } rows[] = {{false, false, 0, 1, 0, 0x10}, {true, false, 1, 2, 0, 3}, {true, true, 2, 7, 1, 3}};
    for (const row& w : rows) {
        fake_video& v = start(0x0F04);
        v.ega = w.ega;
        v.vga = w.vga;
        EXPECT_EQ(vga_adapter_detect(), w.count) << w.cls;
        EXPECT_EQ(RM.video.adapter_class, w.cls);
        EXPECT_EQ(RM.page.video.display_kind, w.kind);
        EXPECT_EQ(RM.page.video.ega_query_bx, w.bx);
    }
    // The safe probes run once.
    fake_video& v = start(0x0F04);
    video_run_card_probes(0);
    video_run_card_probes(0);
    // The second run finds the probe done and repeats no query; doing it again would also take
    // heap for the same records once more.
    EXPECT_EQ(std::count(v.trace.begin(), v.trace.end(), "1200 10 0"), 1);
}

TEST(Video, RecordedState) {
    // Each row bends one input. Row one returns AL as 0x83 and must still record mode 3; mode 7
    // moves the text segment to 0xB000; a nonzero force_cols wins over the 80 columns in the BIOS
    // data area. flags is the bit for an invisible cursor.
    struct row {
        uint8_t mode;
        bool flag_bit;
        uint8_t page;
        uint16_t shape;
        uint32_t cls, force_cols;
        uint16_t segment;
        uint8_t cols, rows, flags;
    } rows[] = {
        {3, true, 2, 0x0607, 2, 0, 0xB800, 80, 50, 0},
        {7, false, 0, 0x2607, 2, 0, 0xB000, 80, 50, 1},   // cursor off (CH bit 5)
        {3, false, 0, 0x0706, 0, 0, 0xB800, 80, 25, 1},   // end above start; class 0: 25 rows
        {3, false, 0, 0x0607, 2, 132, 0xB800, 132, 50, 0},
    };
    for (const row& w : rows) {
        fake_video& v = start(0x0F04);
        // Fifty rows are put in the BIOS data area, so the class 0 row shows that this byte is
        // ignored there in favour of 25.
        v.set_bda(80, 50, 8);
        v.mode = w.mode;
        v.mode_flag_bit = w.flag_bit;
        v.page = w.page;
        v.cursor_shape = w.shape;
        RM.video.adapter_class = w.cls;
        RM.video.force_cols = w.force_cols;
        record_video_state();
        const video_state& s = RM.page.video;
        EXPECT_EQ(s.text_mode, w.mode);
        EXPECT_EQ(s.display_page, w.page);
        EXPECT_EQ(RM.video.text_segment, w.segment);
        EXPECT_EQ(s.char_height, 8);
        EXPECT_EQ(s.screen_cols, w.cols);
        EXPECT_EQ(s.screen_rows, w.rows);
        EXPECT_EQ(s.display_flags & 1, w.flags) << std::hex << w.shape;
    }
}

TEST(Video, SaveNeedsRoomBeyondTheScreen) {
    // The saved screen takes 80 * 25 * 2 = 4000 bytes and 512 more must stay free. With 511 spare
    // bytes the save is skipped.
    for (uint32_t spare : {511u, 512u}) {
        start(0x0F04);
        heap_limit = setup_end_offset() + 80 * 25 * 2 + spare;
        heap_next = heap_limit;  // full before: the step starts a new heap
        video_configure();
        EXPECT_EQ(RM.screen_snapshot.saved != 0, spare == 512) << spare;
    }
}

TEST(Video, RestoredCursorRowIsCut) {
    fake_video& v = start(0x0F00);
    v.set_bda(80, 50, 8);
    // Row 40 exists on the 50-row screen but not after the set to 25 rows, so it is cut to the
    // last row, 24.
    v.cursor_row = 40;
    video_configure();
    EXPECT_EQ(RM.page.video.screen_rows, 25);
    EXPECT_EQ(v.cursor_row, 24);
}

// Menu positions count visible records only; invisible ones are not listed.
TEST(Video, PositionsSkipInvisibleRecords) {
    fake_video& v = start(0x0007);
    v.modes = {{0x108, 0x07, 0, 0, 0, 0, 1}, {0x101, 0x9B, 640, 480, 8, 4, 1}};
    video_configure();
    // Positions 0 to 6 are the VGA modes. Mode 0x108 has no size and takes no position, so 7 names
    // 0x101; if it were counted, 7 would pick the text mode.
    EXPECT_EQ(v.set_vbe, 0x4101);
    video_list_modes();
    EXPECT_EQ(pc().teletype.find("308"), std::string::npos);
}

TEST(Menu, ColumnsAndPositionCharacters) {
    // 12 and 13 lie on either side of the switch to three columns: 7 + 12 = 19 entries still use
    // one, 20 use three. 30 runs past the 36 position characters.
    for (uint16_t vesa : {12, 13, 30}) {
        fake_video& v = start(0xFFFD);
        for (uint16_t i = 0; i < vesa; ++i)
            v.modes.push_back({static_cast<uint16_t>(0x110 + i), 0x9B, 640, 480, 16, 6, 1});
        video_run_card_probes(0);
        pc().teletype.clear();
        video_list_modes();
        const std::string& t = pc().teletype;
        const bool three = 7 + vesa > 19;
        EXPECT_EQ(t.find("Type: Mode:") != std::string::npos, three) << vesa;
        if (vesa == 30) {
            // z is position 35, the VESA mode with index 28: 0x110 + 28 + 0x200 = 0x32C. The next
            // entry has blanks in place of the character and has to be entered by its number.
            EXPECT_NE(t.find("z 32C"), std::string::npos);
            EXPECT_NE(t.find("  32D"), std::string::npos) << "no character past z";
        }
    }
}

TEST(BiosCard, ScanChecksTheModeRegisters) {
    // Port 0 is the plain case in which mode 0x55 is kept. In the other rows a single register
    // reads back 1, and that is enough to reject a mode that did stick.
    struct row {
        uint16_t port;
        uint8_t value;
        int32_t count;
    } rows[] = {{0, 0, 1}, {0x3C1, 0x01, 0}, {0x3CF, 0x01, 0}, {0x3D5, 0x01, 0}};
    for (const row& w : rows) {
        fake_video& v = start(0x0F04);
        video_configure();
        auto inner = pc().bios;
        pc().bios = [inner](uint8_t n, bios_reg_block& r) {
            if (n == 0x10 && r.ah() == 0x00 && r.al() != 0x55 && r.al() != 3) r.eax = (r.eax & ~0xFFu) | 1;
            return inner(n, r);
        };
        if (w.port) pc().port_values[w.port] = w.value;
        pc().writes.clear();
        heap_next = setup_end_offset();
        RM.video.adapter_class = 2;
        EXPECT_EQ(bios_mode_scan(), w.count) << std::hex << w.port;
        bool palette_index = false;
        for (const auto& pw : pc().writes) palette_index |= pw.port == 0x3C0 && pw.value == 0x30;
        // Bit 5 of the index, 0x20, keeps the palette connected to the display. An index of 0x10
        // without it would blank the screen.
        EXPECT_TRUE(palette_index) << "index 0x10 with the palette bit";
        EXPECT_EQ(v.log.back(), "mode 0x3");
    }
    // Without at least an EGA, no scan; without heap room, no records.
    start(0x0F04);
    RM.video.adapter_class = 0;
    EXPECT_EQ(bios_mode_scan(), 0);
    // The class is checked before anything else, so the scan makes no BIOS call at all.
    EXPECT_TRUE(pc().calls.empty());
    start(0x0F04);
    RM.video.adapter_class = 2;
    // One byte less than a record needs.
    heap_limit = heap_next + 7;
    EXPECT_EQ(bios_mode_scan(), 0);
}

TEST(BiosCard, FailedSetGoesBackToTheTextMode) {
    fake_video& v = start(0x0F04);
    video_configure();
    auto inner = pc().bios;
    // The mode does not stick: the BIOS lands in mode 1.
    pc().bios = [inner](uint8_t n, bios_reg_block& r) {
        if (n == 0x10 && r.ah() == 0x00 && r.al() == 0x20) r.eax = (r.eax & ~0xFFu) | 1;
        return inner(n, r);
    };
    // The failed attempt reports -1 and sets the earlier text mode again, so the caller is not
    // left in mode 1.
    EXPECT_EQ(bios_text_mode_set(0x20), -1);
    EXPECT_EQ(v.log.back(), "mode 0x3");
    // The mode read back may carry bit 7 (the screen was not cleared).
    v.mode_flag_bit = true;
    // The mode now reads back as 0x83. The comparison has to ignore bit 7, or a successful set
    // would be taken for a failure.
    EXPECT_EQ(bios_text_mode_set(0x03), 0);
    v.mode_flag_bit = false;
    // The last mode of a scan sticks: the kept mode is set again after it.
    pc().bios = [inner](uint8_t n, bios_reg_block& r) { return inner(n, r); };
    heap_next = setup_end_offset();
    RM.video.adapter_class = 2;
    v.log.clear();
    // Every number sticks now, so the last attempt leaves its own mode active, and the return to
    // mode 3 cannot come from handling a failed set.
    bios_mode_scan();
    EXPECT_EQ(v.log.back(), "mode 0x3");
}

}  // namespace
