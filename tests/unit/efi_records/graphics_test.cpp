// Graphics output: the "video=efifb:" request, the GOP choice, the mode
// switch, the screen description and the EDID, against the fake firmware in
// both widths.
#include <cstring>
#include <memory>
#include <string>

#include "efi_base/stub_options.h"
#include "efi_services/graphics.h"
#include "fake_gop.h"
#include "unit/efi_core/fixture.h"

namespace {

// The request is a global that outlives each test, and a parse changes only some of its fields, so
// a test that leaves one behind would alter what the next one sees.
void reset_request() { requested_fb_mode = fb_request{}; }

// Request 1 is a mode by number, 2 a resolution, 3 "auto", 4 "list" and 0 none. Order is -1 when a
// resolution names none, 0 for rgb and 1 for bgr. Numbers follow C prefixes, so "010" is 8, and
// depth 280 becomes 280 - 256 = 24. Within one string a later valid token replaces an earlier one,
// while an unknown token leaves it standing: "auto,800x600,bogus" ends as 800x600.
TEST(fb_options, tokens) {
    struct row {
        const char* text;
        uint32_t request, width_or_mode, height;
        int32_t order;
        uint8_t depth;
    } rows[] = {
        {"mode=0x3", 1, 3, 0, 0, 0},
        {"mode=010", 1, 8, 0, 0, 0},
        {"mode=3x", 0, 0, 0, 0, 0},
        {"1024x768", 2, 1024, 768, -1, 0},
        {"1024x768-bgr", 2, 1024, 768, 1, 0},
        {"1024x768-rgb", 2, 1024, 768, 0, 0},
        {"1024x768-16", 2, 1024, 768, -1, 16},
        {"1024x768-280", 2, 1024, 768, -1, 24},  // depth cut to 8 bits
        {"1024x768-", 0, 0, 0, 0, 0},
        {"1024x768-bgrx", 0, 0, 0, 0, 0},
        {"1024x", 0, 0, 0, 0, 0},
        {"1024", 0, 0, 0, 0, 0},
        {"foo,auto", 3, 0, 0, 0, 0},
        {"noauto", 0, 0, 0, 0, 0},   // a token is skipped whole, not read from inside
        {"x800x600", 0, 0, 0, 0, 0},
        {"auto5", 0, 0, 0, 0, 0},
        {"list", 4, 0, 0, 0, 0},
        {"list,", 4, 0, 0, 0, 0},
        {"auto,800x600,bogus", 2, 800, 600, -1, 0},
        {"", 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        // Without this a rejected row would show the previous row's values instead of the defaults
        // it expects.
        reset_request();
        parse_fb_options(r.text);
        const fb_request& q = requested_fb_mode;
        EXPECT_EQ(q.request, r.request) << r.text;
        EXPECT_EQ(q.width_or_mode, r.width_or_mode) << r.text;
        EXPECT_EQ(q.height, r.height) << r.text;
        EXPECT_EQ(q.pixel_order, r.order) << r.text;
        EXPECT_EQ(q.depth, r.depth) << r.text;
    }
    reset_request();
}

// There is no reset between the calls on purpose: each step is checked against what the earlier
// ones left in the global request.
TEST(fb_options, later_values_build_on_earlier_ones) {
    reset_request();
    parse_fb_options("800x600-bgr");
    parse_fb_options("mode=2");  // keeps the resolution fields
    // The mode number and the width share one field, so "mode=2" replaces 800 with 2 while height
    // 600 and order 1 stay from the first call.
    EXPECT_EQ(requested_fb_mode.request, 1u);
    EXPECT_EQ(requested_fb_mode.width_or_mode, 2u);
    EXPECT_EQ(requested_fb_mode.height, 600u);
    EXPECT_EQ(requested_fb_mode.pixel_order, 1);
    parse_fb_options("640x480");  // a resolution resets order and depth
    EXPECT_EQ(requested_fb_mode.pixel_order, -1);
    EXPECT_EQ(requested_fb_mode.depth, 0);
    // Sets depth 16 first, so that the 0 expected after the next call proves it was cleared and
    // not merely never set. The same pairing is repeated below for a resolution without any
    // suffix.
    parse_fb_options("640x480-16");
    parse_fb_options("800x600-rgb");  // a pixel order means any depth
    EXPECT_EQ(requested_fb_mode.pixel_order, 0);
    EXPECT_EQ(requested_fb_mode.depth, 0);
    parse_fb_options("640x480-16");
    parse_fb_options("800x600");
    EXPECT_EQ(requested_fb_mode.depth, 0);
    parse_fb_options("1x");  // rejected: nothing changes
    EXPECT_EQ(requested_fb_mode.width_or_mode, 800u);
    reset_request();
}

// The option parser hands the text after "efifb:" over, quotes removed.
class fb_from_options : public on_firmware {};
ON_BOTH_WIDTHS(fb_from_options);

// The last efifb value decides: mode=7 is parsed first and then replaced by 800x600-bgr. The
// quoted value also has an unknown token, "foo", in front of the one that counts.
TEST_P(fb_from_options, video_option_reaches_the_request) {
    reset_request();
    ASSERT_EQ(parse_stub_options("quiet video=efifb:mode=7 video=vesafb:auto video=\"efifb:foo,800x600-bgr\""),
              EFI_SUCCESS);
    EXPECT_EQ(requested_fb_mode.request, 2u);
    EXPECT_EQ(requested_fb_mode.width_or_mode, 800u);
    EXPECT_EQ(requested_fb_mode.height, 600u);
    EXPECT_EQ(requested_fb_mode.pixel_order, 1);
    reset_request();
    // The log level is a global too, and the string above contains "quiet", so the level goes back
    // to 5 for the tests that compare console text.
    stub_log_level = 5;
}

// Line length is pixels per scan line times bytes per pixel, so padding counts: 1344 * 4 = 5376,
// and 832 * 2 = 1664 for the 16-bit mode. Memory size is height times that. Base 0x120000000
// splits into low 0x20000000 and high 1, and is the row whose flags are 3 instead of 1. In the
// last row 70000 * 4 = 280000 is cut to 17856, and the memory size uses the cut value: 3 * 17856 =
// 53568.
TEST(fb_description, video_state_blocks) {
    struct row {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        uint64_t base;
        uint16_t bpp, line;
        uint32_t mem, flags, base_hi;
        uint8_t chans[8];  // red size/pos, green, blue, pad
    } rows[] = {
        {gop_mode(1920, 1080, PixelRedGreenBlueReserved8BitPerColor), 0x80000000, 32, 7680, 1080 * 7680, 1, 0,
         {8, 0, 8, 8, 8, 16, 8, 24}},
        {gop_mode(1280, 800, PixelBlueGreenRedReserved8BitPerColor, 1344), 0xc0000000, 32, 5376, 800 * 5376, 1, 0,
         {8, 16, 8, 8, 8, 0, 8, 24}},
        {gop_mode(800, 600, PixelBitMask, 832, {0xf800, 0x07e0, 0x001f, 0}), 0x120000000, 16, 1664, 600 * 1664, 3, 1,
         {5, 11, 6, 5, 5, 0, 0, 0}},
        // Width, height and line length are cut to 16 bits.
        {gop_mode(70000, 3, PixelRedGreenBlueReserved8BitPerColor), 0x1000, 32, uint16_t(280000),
         uint32_t(uint16_t(280000)) * 3, 1, 0, {8, 0, 8, 8, 8, 16, 8, 24}},
    };
    for (const auto& r : rows) {
        video_state v;
        // A non-zero fill shows two things: fields that should be set no longer hold 0xee
        // patterns, and fields that should be left alone still match the copy in `before`.
        std::memset(&v, 0xee, sizeof v);
        const video_state before = v;
        fill_video_state(&v, &r.info, r.base);
        EXPECT_EQ(v.display_kind, 0x70);
        EXPECT_EQ(v.frame_width_px, uint16_t(r.info.HorizontalResolution));
        EXPECT_EQ(v.frame_height_px, uint16_t(r.info.VerticalResolution));
        EXPECT_EQ(v.frame_bpp, r.bpp);
        EXPECT_EQ(v.frame_line_bytes, r.line);
        EXPECT_EQ(v.frame_mem_size, r.mem);
        EXPECT_EQ(v.frame_base_lo, uint32_t(r.base));
        EXPECT_EQ(v.frame_base_hi, r.base_hi);
        EXPECT_EQ(v.frame_flags, r.flags);
        EXPECT_EQ(v.image_pages, 1);
        // Collected in the order of the table's channel column. For the bit-mask row, 0xf800 gives
        // red 5 bits at position 11, and the zero reserved mask gives size 0 at position 0.
        const uint8_t got[8] = {v.red_size, v.red_pos, v.green_size, v.green_pos,
                                v.blue_size, v.blue_pos, v.pad_size, v.pad_pos};
        EXPECT_EQ(0, std::memcmp(got, r.chans, 8)) << r.info.HorizontalResolution;
        // Text-mode fields are the caller's.
        EXPECT_EQ(v.cursor_col, before.cursor_col);
        EXPECT_EQ(v.screen_rows, before.screen_rows);
        EXPECT_EQ(v.mode_attributes, before.mode_attributes);
    }
}

TEST(fb_description, depth_and_masks) {
    // Takes the mode by value so that a temporary from gop_mode() has an address to pass on.
    auto bpp = [](EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i) { return mode_bpp(&i); };
    // The masks are all zero here, so the 32 comes from the pixel format alone.
    EXPECT_EQ(bpp(gop_mode(1, 1, PixelBlueGreenRedReserved8BitPerColor)), 32);
    EXPECT_EQ(bpp(gop_mode(1, 1, PixelBitMask, 0, {0xf800, 0x07e0, 0x001f, 0})), 16);
    // Together the three masks cover bits 0 to 29, which makes 30. The next case covers bits 8 to
    // 31 and counts 24, so the depth is the span from the lowest to the highest used bit, not the
    // position of the highest.
    EXPECT_EQ(bpp(gop_mode(1, 1, PixelBitMask, 0, {0x3ff00000, 0xffc00, 0x3ff, 0})), 30);
    EXPECT_EQ(bpp(gop_mode(1, 1, PixelBitMask, 0, {0xff000000, 0xff0000, 0xff00, 0})), 24);  // from bit 8 up
    EXPECT_EQ(bpp(gop_mode(1, 1, PixelBitMask, 0, {0, 0, 0, 0})), 0);
    // Starting at 9 makes sure that a zero mask writes both outputs instead of returning early
    // with them unset.
    uint8_t pos = 9, size = 9;
    mask_pos_size(0, &pos, &size);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(size, 0);
    // A run that reaches bit 31 has no zero bit above it to end it, which is the edge case for
    // measuring its length.
    mask_pos_size(0x80000000, &pos, &size);
    EXPECT_EQ(pos, 31);
    EXPECT_EQ(size, 1);
    // The lowest set bit is 4 and the run goes up to bit 11, hence size 8.
    mask_pos_size(0x0ff0, &pos, &size);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(size, 8);
}

// Modes like the ones std VGA offers under OVMF, plus a Blt-only mode and a
// 16-bit bit-mask mode.
std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> standard_modes() {
    // Tests refer to these modes by index and to their count, so inserting or appending one
    // changes expected results, such as "mode=6" being the first invalid number. Modes 2 and 3
    // share a resolution and differ in depth; mode 4 is the largest usable one, since the larger
    // mode 5 is Blt only.
    return {
        gop_mode(640, 480, PixelBlueGreenRedReserved8BitPerColor),    // 0
        gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),    // 1
        gop_mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor),   // 2
        gop_mode(1024, 768, PixelBitMask, 0, {0xf800, 0x07e0, 0x001f, 0}),  // 3
        gop_mode(1280, 800, PixelBlueGreenRedReserved8BitPerColor),   // 4
        gop_mode(1920, 1080, PixelBltOnly),                           // 5
    };
}

// Fixture for whole runs of setup_framebuffer. A test adds GOPs, parses a request into the global,
// calls run(), then checks the SetMode calls, the console text and the two output blocks.
class screen : public on_firmware {
protected:
    void SetUp() override {
        on_firmware::SetUp();
        reset_request();
        // Both output blocks start as 0xee, so a byte that still reads 0xee was not written. Tests
        // for "nothing touched" rely on this.
        std::memset(&video, 0xee, sizeof video);
        std::memset(edid, 0xee, sizeof edid);
    }
    void TearDown() override {
        reset_request();
        stub_log_level = 5;
        on_firmware::TearDown();
    }
    // GOPs are named Gop0, Gop1 and so on in the order added. That name is the prefix in
    // service(), which tests use to count or fail calls on one particular GOP.
    fake_gop& add_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, uint32_t current, bool console_out) {
        gops.push_back(std::make_unique<fake_gop>(*fw, "Gop" + std::to_string(gops.size()), std::move(modes),
                                                  current, console_out));
        return *gops.back();
    }
    // A new firmware for the next row of a table.
    void fresh_firmware() {
        // The old GOPs go first because each holds a reference to the firmware being replaced;
        // names then start again at Gop0. This does not reset the request, `video` or `edid`, so a
        // test that depends on those must reset them itself.
        gops.clear();
        on_firmware::fresh_firmware();
    }
    // Runs setup_framebuffer and checks that every pool it was handed
    // went back.
    EFI_STATUS run() {
        // The count is compared with the one before the call, so allocations made while setting up
        // the test do not matter.
        const size_t pools = fw->pools_outstanding();
        const EFI_STATUS s = setup_framebuffer(&video, edid);
        EXPECT_EQ(fw->pools_outstanding(), pools) << "a handle buffer or mode record was not freed";
        return s;
    }
    // The frame buffer base tells apart modes of equal size: mode 2 has 0xc2000000 and mode 3 has
    // 0xc3000000. It depends on the mode and not on the GOP, so tests that choose between GOPs
    // give them different current modes.
    void expect_describes(const fake_gop& g, uint32_t mode) {
        EXPECT_EQ(video.display_kind, 0x70);
        EXPECT_EQ(video.frame_width_px, g.modes[mode].HorizontalResolution);
        EXPECT_EQ(video.frame_height_px, g.modes[mode].VerticalResolution);
        EXPECT_EQ(video.frame_base_lo, uint32_t(fake_gop::frame_base_of(mode)));
    }

    // Held by pointer because each GOP's service callbacks capture its `this`, and add_gop()
    // returns references. Growing the vector then moves the pointers and not the objects.
    std::vector<std::unique_ptr<fake_gop>> gops;
    video_state video;
    uint8_t edid[128];
};
ON_BOTH_WIDTHS(screen);

// The untagged GOP is added first and has an EDID as well, so a choice by order alone would show
// up as mode 1 and first byte 0x10.
TEST_P(screen, prefers_the_console_out_handle) {
    add_gop(standard_modes(), 1, false).add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, 128, false, 0x10);
    fake_gop& tagged = add_gop(standard_modes(), 4, true);
    tagged.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, 128, false, 0x80);
    EXPECT_EQ(run(), EFI_SUCCESS);
    expect_describes(tagged, 4);
    EXPECT_EQ(edid[0], 0x80);  // the EDID of the chosen handle
    EXPECT_EQ(video.frame_bpp, 32);
    // In the blue-green-red format blue is the lowest byte, so red sits at bit 16.
    EXPECT_EQ(video.red_pos, 16);
}

// Three tagged GOPs in modes 5, 1 and 4: the first is unusable, and the third would win if a later
// match replaced an earlier one.
TEST_P(screen, of_two_console_out_handles_the_first_wins) {
    add_gop(standard_modes(), 5, true);  // Blt only: passed over
    fake_gop& first = add_gop(standard_modes(), 1, true);
    add_gop(standard_modes(), 4, true);
    EXPECT_EQ(run(), EFI_SUCCESS);
    expect_describes(first, 1);
}

TEST_P(screen, without_a_tagged_handle_the_first_usable_one) {
    add_gop(standard_modes(), 5, false);  // Blt only
    fake_gop& first = add_gop(standard_modes(), 1, false);
    first.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, 128, false, 0x10);
    add_gop(standard_modes(), 4, false).add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, 128, false, 0x80);
    EXPECT_EQ(run(), EFI_SUCCESS);
    expect_describes(first, 1);
    EXPECT_EQ(edid[0], 0x10);
}

// The console-out tag only ranks usable GOPs. An untagged usable one still beats a tagged one
// whose current mode is Blt only.
TEST_P(screen, never_picks_a_blt_only_gop) {
    fake_gop& first = add_gop(standard_modes(), 2, false);
    add_gop(standard_modes(), 5, true);  // tagged, but Blt only
    EXPECT_EQ(run(), EFI_SUCCESS);
    expect_describes(first, 2);
}

TEST_P(screen, no_usable_gop_touches_nothing) {
    add_gop(standard_modes(), 5, true);
    // Keeps the whole block for a byte comparison, so a partly filled description would be noticed
    // too.
    video_state before = video;
    EXPECT_EQ(run(), EFI_NOT_FOUND);
    EXPECT_EQ(0, std::memcmp(&video, &before, sizeof video));
    EXPECT_EQ(edid[0], 0xee);
}

TEST_P(screen, no_gop_handles_at_all) {
    EXPECT_EQ(run(), EFI_NOT_FOUND);
    EXPECT_EQ(video.display_kind, 0xee);
}

TEST_P(screen, failed_handle_lookup_is_returned) {
    add_gop(standard_modes(), 4, true);
    // A status other than EFI_NOT_FOUND, so that the result shows the lookup's own error coming
    // back and not the "no usable GOP" answer.
    fw->fail_service("LocateHandleBuffer", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(video.display_kind, 0xee);
    EXPECT_EQ(edid[0], 0xee);

    // A failure that still hands out a buffer: it goes back (run() counts
    // the pools) and no handle in it is used.
    fw->handle_buffer_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(run(), EFI_DEVICE_ERROR);
    EXPECT_EQ(video.display_kind, 0xee);
    EXPECT_EQ(fw->call_count("HandleProtocol"), 0u);
}

// The GOP starts in mode 4. SetMode moves the mode information and the frame buffer, so a
// description read before the switch would show base 0xc4000000 instead of 0xc2000000.
TEST_P(screen, mode_by_number) {
    fake_gop& g = add_gop(standard_modes(), 4, true);
    parse_fb_options("mode=0x2");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, std::vector<uint32_t>{2});
    expect_describes(g, 2);
    EXPECT_EQ(fw->console_text(), "");
}

// A refused request is not fatal: the run still succeeds, SetMode is not called, and the current
// mode 4 is described. Each kind of refusal has its own message.
TEST_P(screen, mode_by_number_refusals) {
    struct row {
        const char* option;
        const char* message;  // "" none
        bool query_fails;
    } rows[] = {
        {"mode=6", "EFI stub: ERROR: Requested mode is invalid\r\n", false},  // = MaxMode
        {"mode=5", "EFI stub: ERROR: Invalid PixelFormat\r\n", false},        // Blt only
        {"mode=1", "EFI stub: ERROR: Couldn't get mode information\r\n", true},
        {"mode=4", "", false},  // the current mode: no query at all
    };
    for (const auto& r : rows) {
        // Each row needs empty console text and zero call counts, since both are compared exactly
        // below.
        fresh_firmware();
        fake_gop& g = add_gop(standard_modes(), 4, true);
        if (r.query_fails) g.query_status[1] = EFI_DEVICE_ERROR;
        reset_request();
        parse_fb_options(r.option);
        EXPECT_EQ(run(), EFI_SUCCESS);
        EXPECT_TRUE(g.set_calls.empty()) << r.option;
        EXPECT_EQ(fw->console_text(), r.message) << r.option;
        expect_describes(g, 4);
        // Only the row asking for the current mode has no message, so this check applies to it
        // alone.
        if (!*r.message) EXPECT_EQ(fw->call_count(g.service("QueryMode")), 0u);
    }
}

// Without a suffix any order and depth match, so "1024x768" fits modes 2 and 3 and the lower
// number is taken. With "-16" mode 2 fails at 32 bits, and mode 3 matches because its masks cover
// bits 0 to 15.
TEST_P(screen, mode_by_resolution) {
    struct row {
        const char* option;
        uint32_t current;
        std::vector<uint32_t> set;
    } rows[] = {
        {"1024x768", 0, {2}},
        {"1024x768-bgr", 0, {2}},
        {"1024x768-16", 0, {3}},     // only the bit-mask mode spans 16 bits
        {"1024x768-rgb", 0, {}},     // no such mode: stays, silently
        {"1024x768-rgb", 4, {}},     // ... in whatever mode is current
        {"1024x600", 0, {}},         // the height counts too
        {"1024x768-32", 3, {2}},
        {"1920x1080", 0, {}},        // Blt only: never matched
        {"1024x768", 2, {}},         // already there: no scan
    };
    for (const auto& r : rows) {
        fresh_firmware();
        fake_gop& g = add_gop(standard_modes(), r.current, true);
        reset_request();
        parse_fb_options(r.option);
        EXPECT_EQ(run(), EFI_SUCCESS);
        EXPECT_EQ(g.set_calls, r.set) << r.option;
        EXPECT_EQ(fw->console_text(), "") << r.option;
        // This condition selects just the last row. The other rows that set nothing have to query
        // the modes before finding that none fits.
        if (r.set.empty() && r.current == 2) EXPECT_EQ(fw->call_count(g.service("QueryMode")), 0u);
    }
}

// Mode 4 has the most pixels but is Blt only. Modes 0, 2 and 3 tie at 1280x800; mode 0 loses on
// depth, and mode 3 does not displace the earlier mode 2.
TEST_P(screen, auto_picks_the_largest_then_deepest_then_lowest) {
    const EFI_PIXEL_BITMASK rgb565 = {0xf800, 0x07e0, 0x001f, 0};
    const EFI_PIXEL_BITMASK xrgb = {0xff0000, 0xff00, 0xff, 0xff000000};
    fake_gop& g = add_gop({gop_mode(1280, 800, PixelBitMask, 0, rgb565),                 // 0: largest, 16 bits
                           gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),    // 1
                           gop_mode(1280, 800, PixelBlueGreenRedReserved8BitPerColor),   // 2: largest, 32 bits
                           gop_mode(1280, 800, PixelBitMask, 0, xrgb),                   // 3: the same, later
                           gop_mode(1920, 1080, PixelBltOnly),                           // 4: not usable
                           gop_mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor)},  // 5
                          1, true);
    parse_fb_options("auto");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, std::vector<uint32_t>{2});
    expect_describes(g, 2);
}

TEST_P(screen, auto_with_no_usable_mode_keeps_the_current_one) {
    fake_gop& g = add_gop(standard_modes(), 2, true);
    // Every query fails, yet the run can still describe mode 2, because the current mode is read
    // from the Mode record and not through QueryMode.
    for (auto& s : g.query_status) s = EFI_DEVICE_ERROR;
    g.record_on_failure = true;  // the records must still be freed
    parse_fb_options("auto");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_TRUE(g.set_calls.empty());
    expect_describes(g, 2);
}

TEST_P(screen, failed_set_mode_describes_the_current_mode) {
    fake_gop& g = add_gop(standard_modes(), 4, true);
    // With the call failing, the Mode record stays at mode 4, and that is what must be described,
    // not the 800x600 mode that was asked for.
    fw->fail_service(g.service("SetMode"), EFI_DEVICE_ERROR);
    parse_fb_options("800x600");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    expect_describes(g, 4);
}

TEST_P(screen, list_prints_every_mode_and_waits) {
    // One mode for each way a line can end: a named order, "blt", a depth for bit masks, and "xxx"
    // for a format value outside the known ones. Mode 3 is the one whose query fails, yet the
    // header still counts it in the range 0-4.
    fake_gop& g = add_gop({gop_mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor),
                           gop_mode(800, 600, PixelBltOnly),
                           gop_mode(640, 480, PixelBitMask, 0, {0xf800, 0x07e0, 0x001f, 0}),
                           gop_mode(320, 200, PixelRedGreenBlueReserved8BitPerColor),
                           gop_mode(320, 240, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(4))},
                          0, true);
    g.query_status[3] = EFI_DEVICE_ERROR;  // no line for it
    parse_fb_options("list");
    // The fake clock counts units of 100 ns, so the 10-second wait is 10 * 10,000,000 =
    // 100,000,000 units.
    const uint64_t t0 = fw->now_100ns;
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw->console_text(),
              "Available graphics modes are 0-4\r\n"
              "  * = current mode\r\n"
              "  - = unusable mode\r\n"
              "Mode   0 * : Resolution 1024x768-bgr\r\n"
              "Mode   1  -: Resolution 800x600-blt\r\n"
              "Mode   2   : Resolution 640x480-16\r\n"
              "Mode   4  -: Resolution 320x240-xxx\r\n"
              "\r\nPress any key to continue (or wait 10 seconds)\r\n");
    EXPECT_TRUE(g.set_calls.empty());
    EXPECT_EQ(fw->now_100ns - t0, 100000000u);  // the 10-second timer, no Stall
    EXPECT_EQ(fw->call_count("Stall"), 0u);
}

TEST_P(screen, list_goes_on_at_a_key) {
    add_gop(standard_modes(), 0, true);
    // The key arrives at 10000 units, which is 1 ms. The clock must stand exactly there
    // afterwards, far short of the full 10 seconds.
    fw->push_key({0, u'x'}, 10000);
    parse_fb_options("list");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw->now_100ns, 10000u);
    EXPECT_EQ(fw->call_count("Stall"), 0u);
}

TEST_P(screen, list_without_console_input_stalls) {
    add_gop(standard_modes(), 0, true);
    fw->remove_con_in();
    parse_fb_options("list");
    EXPECT_EQ(run(), EFI_SUCCESS);
    // Searched for and not compared whole, because the mode list is printed to the same console.
    EXPECT_NE(fw->console_text().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    ASSERT_EQ(fw->call_count("Stall"), 1u);
    // Stall takes microseconds, so 10 seconds is 10,000,000 here, against 100,000,000 in the
    // timer's 100 ns units.
    EXPECT_EQ(fw->last_call("Stall")->raw[0], 10000000u);
}

// The value 0xee can stand for "zeros expected" because the EDIDs here start at 0x10 or 0x80. The
// limit is 128 bytes: 256 is cut to the first 128, and 127 is refused. An Active protocol that is
// present but unusable still rules out Discovered.
TEST_P(screen, edid_sources) {
    struct row {
        bool active, discovered;
        uint32_t active_size;
        bool active_null;
        uint8_t expect_first;  // 0xee: zeros expected
    } rows[] = {
        {true, true, 256, false, 0x10},   // Active wins, its first 128 bytes
        {false, true, 0, false, 0x80},    // Discovered when Active is absent
        {true, true, 127, false, 0xee},   // too short: zeros, Discovered not tried
        {true, false, 128, true, 0xee},   // no data: zeros
        {false, false, 0, false, 0xee},   // none: zeros
    };
    for (const auto& r : rows) {
        fresh_firmware();
        fake_gop& g = add_gop(standard_modes(), 0, true);
        if (r.active) g.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, r.active_size, r.active_null, 0x10);
        if (r.discovered) g.add_edid(EFI_EDID_DISCOVERED_PROTOCOL_GUID, 128, false, 0x80);
        // Filled again for each row, as otherwise zeros or EDID bytes from the row before could
        // make this one pass.
        std::memset(edid, 0xee, sizeof edid);
        EXPECT_EQ(run(), EFI_SUCCESS);
        for (int i = 0; i < 128; ++i) {
            const uint8_t want = r.expect_first == 0xee ? 0 : uint8_t(r.expect_first + i);
            ASSERT_EQ(edid[i], want) << "byte " << i << " active=" << r.active << " size=" << r.active_size;
        }
    }
}

TEST_P(screen, modes_whose_information_is_shorter_than_the_structure_are_skipped) {
    // One byte short is the closest failing size, so it tests the limit itself.
    constexpr uint64_t short_info = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) - 1;
    // The console-out GOP's current mode cannot be read: the other one.
    fake_gop& tagged = add_gop(standard_modes(), 4, true);
    tagged.record_info_size[4] = short_info;
    // The constructor has already written the full size into the Mode record; select() writes the
    // changed one. It is called directly and so adds nothing to set_calls.
    tagged.select(4);
    fake_gop& other = add_gop(standard_modes(), 1, false);
    EXPECT_EQ(run(), EFI_SUCCESS);
    expect_describes(other, 1);

    // A mode asked for by number: not set.
    fresh_firmware();
    fake_gop& g = add_gop(standard_modes(), 4, true);
    // QueryMode itself still succeeds here. The reported size alone makes the mode unreadable, and
    // the message is the same as for a failed query.
    g.info_size[2] = 16;
    parse_fb_options("mode=2");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_TRUE(g.set_calls.empty());
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    expect_describes(g, 4);

    // The largest mode is passed over.
    fresh_firmware();
    fake_gop& largest = add_gop(standard_modes(), 0, true);
    // Mode 4, at 1280x800, would win otherwise. Next in size are modes 2 and 3 at 1024x768, and
    // mode 2 wins with 32 bits against 16.
    largest.info_size[4] = short_info;
    reset_request();
    parse_fb_options("auto");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(largest.set_calls, std::vector<uint32_t>{2});

    // A mode set whose record then turns out short: nothing is described.
    fresh_firmware();
    fake_gop& lying = add_gop(standard_modes(), 4, true);
    // Only the Mode record is short. QueryMode still reports the full size for mode 2, so the
    // request passes its checks and SetMode is called before the problem can show.
    lying.record_info_size[2] = 16;
    // The earlier runs in this test have filled the block, so it needs the 0xee pattern again for
    // the last check to mean anything.
    std::memset(&video, 0xee, sizeof video);
    reset_request();
    parse_fb_options("mode=2");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(lying.set_calls, std::vector<uint32_t>{2});
    EXPECT_EQ(video.display_kind, 0xee);
}

// Calls setup_framebuffer directly because run() passes the fixture's own blocks. An EDID is
// present so that there is data with nowhere to go, and the requested mode switch must still
// happen.
TEST_P(screen, null_blocks_are_left_alone) {
    fake_gop& g = add_gop(standard_modes(), 0, true);
    g.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, 128);
    parse_fb_options("mode=1");
    EXPECT_EQ(setup_framebuffer(nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, std::vector<uint32_t>{1});
}

}  // namespace
