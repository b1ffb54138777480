// The extraction driver on the simulated machine with a small synthetic
// kernel: the memory-encryption request, the scrub, the screen set-up, the
// RSDP step, the address checks with their exact fatal texts, the NMI
// report and the unpacked kernel's entry address.
#include "driver_world.h"

namespace {

// The nokaslr path from end to end: the kernel stays at the address passed in, and the return
// value is that address plus the ELF entry offset.
TEST_F(Driver, UnpacksAndReturnsTheEntry) {
    set_cmdline(console);
    // All bits start set, so the later comparison shows that the run clears load_mode_randomised
    // and leaves the other seven alone.
    page->header_copy.load_mode_flags = 0xff;
    EXPECT_EQ(run(), output() + k.entry_offset);
    EXPECT_EQ(active_handoff_page, page);
    EXPECT_EQ(page->header_copy.load_mode_flags, 0xff & ~load_mode_randomised);
    EXPECT_EQ(std::memcmp(out, k.elf.data() + 0x1000, 0x10), 0);  // segment 0 in place
    EXPECT_EQ(bump_heap_start, reinterpret_cast<uintptr_t>(bump_heap_area));
    EXPECT_EQ(bump_heap_end, bump_heap_start + 0x30000);
    EXPECT_EQ(m->idt.limit, 0);  // handlers removed
    EXPECT_EQ(uart->output, "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
}

// The page is zeroed and has no e820 ranges, so the physical choice falls back to the given
// output. The flag starts at 0, so finding it set shows that the driver set it.
TEST_F(Driver, RandomisedVirtualPositionRelocates) {
    set_cmdline("earlyprintk=serial,ttyS0,115200");
    EXPECT_EQ(run(), output() + k.entry_offset);  // no usable memory: output kept
    EXPECT_EQ(page->header_copy.load_mode_flags & load_mode_randomised, load_mode_randomised);
    EXPECT_NE(uart->output.find("Physical KASLR disabled: no suitable memory region!"), std::string::npos);
}

TEST_F(Driver, MemEncryptRequest) {
    struct row {
        const char* line;  // null: no command line
        bool set;
    };
    // The rows fit a comparison of where each word first appears: the request is set when "on"
    // first appears after "off", or without it. In the fifth row "on" first appears before "off",
    // so the repeated "on" at the end changes nothing. The "xmem_encrypt=on" row requires a
    // whole-word match.
    const row rows[] = {
        {"mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on mem_encrypt=off", false},
        {"mem_encrypt=on", true},
        {"mem_encrypt=off", false},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
        {"xmem_encrypt=on", false},
        {nullptr, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line ? r.line : "(none)");
        // Each row needs a zeroed page, because a capability bit set by one row would otherwise
        // carry into the next.
        SetUp();
        if (r.line) set_cmdline(std::string(r.line) + " nokaslr");
        run();
        EXPECT_EQ((page->header_copy.capability_flags & capability_mem_encrypt) != 0, r.set);
        TearDown();
    }
    SetUp();
}

TEST_F(Driver, AddressChecks) {
    set_cmdline(console);
    // The buffer is aligned to 2 MiB, so adding 1 MiB breaks the alignment. The KASLR line comes
    // first in the expected text because the check runs after the address choice.
    EXPECT_EQ(run_fatal(output() + 0x100000),
              "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n" +
                  fatal_text("Destination physical address inappropriately aligned"));

    SetUp();
    set_cmdline(console);
    // The limit is exclusive: a heap at 2^46 stops the run, and one byte lower passes.
    heap_address_for_test = 1ull << 46;
    EXPECT_NE(run_fatal(output()).find(fatal_text("Destination address too large")), std::string::npos);
    SetUp();
    set_cmdline(console);
    heap_address_for_test = (1ull << 46) - 1;
    EXPECT_EQ(run(), output() + k.entry_offset);

    // Kernel extent exactly up to the end of the 1 GiB window: accepted;
    // 2 MiB more: stopped.
    SetUp();
    set_cmdline(console);
    // With nokaslr the virtual address stays 0x1000000, and 0x1000000 + 0x3f000000 = 0x40000000,
    // exactly 1 GiB. One byte more rounds up to 0x3f200000 and ends past the window.
    kernel_mem_extent = 0x3f000000;
    EXPECT_EQ(run(), output() + k.entry_offset);
    SetUp();
    set_cmdline(console);
    kernel_mem_extent = 0x3f000001;
    EXPECT_NE(run_fatal(output()).find(fatal_text("Destination virtual address is beyond the kernel mapping area")),
              std::string::npos);
}

// First the decompressed length is the larger and 0x47de61c rounds up to 0x4800000. Then the
// memory extent is: 0x200000 is already a multiple and stays, while 0x200001 takes another 2 MiB.
TEST_F(Driver, NeededIsTheLargerSizeRoundedTo2MiB) {
    payload_decompressed_length = 0x47de61c;
    kernel_mem_extent = 0x3e30000;
    EXPECT_EQ(kernel_bytes_needed(), 0x4800000u);
    payload_decompressed_length = 0x1000;
    kernel_mem_extent = 0x200000;
    EXPECT_EQ(kernel_bytes_needed(), 0x200000u);
    kernel_mem_extent = 0x200001;
    EXPECT_EQ(kernel_bytes_needed(), 0x400000u);
}

TEST_F(Driver, MonochromeTextScreen) {
    set_cmdline(console);
    page->video.text_mode = 7;
    page->video.screen_cols = 80;
    page->video.screen_rows = 25;
    run();
    EXPECT_EQ(text_video_base, 0xb0000u);
    // "KASLR disabled..." on the third row (after the two blank lines).
    EXPECT_EQ(m->mem(0xb0000)[2 * 80 * 2], 'K');
    // The same cell in the colour window must stay empty. A cell takes two bytes, so row 2 of 80
    // columns starts at byte 320.
    EXPECT_EQ(m->mem(0xb8000)[2 * 80 * 2], 0);
    bool crtc = false, colour_crtc = false;
    // Mode 7 must program the CRTC index port at 0x3b4 and never touch the colour one at 0x3d4.
    for (const sim::port_access& a : m->port_log) {
        crtc |= a.is_write && a.port == 0x3b4;
        colour_crtc |= a.port == 0x3d4;
    }
    EXPECT_TRUE(crtc);
    EXPECT_FALSE(colour_crtc);
}

TEST_F(Driver, SevEsGuestLeavesTheTextScreenAlone) {
    set_cmdline(console);
    page->video.text_mode = 3;
    page->video.screen_cols = 80;
    page->video.screen_rows = 25;
    cc_status = 0x3;
    run();
    // Covers both text windows, and ASSERT stops at the first changed byte instead of reporting up
    // to 65536 failures.
    for (uint64_t a = 0xb0000; a < 0xc0000; ++a) ASSERT_EQ(*m->mem(a), 0) << std::hex << a;
    for (const sim::port_access& a : m->port_log) EXPECT_TRUE(a.port != 0x3d4 && a.port != 0x3d5);
    EXPECT_NE(uart->output.find("KASLR disabled"), std::string::npos);
}

// An address already in the page is kept; a zero field is filled from a table found in the ROM
// area, and stays zero when there is none.
TEST_F(Driver, AcpiRootPointer) {
    set_cmdline(console);
    page->acpi_root_pointer = 0x12345000;
    run();
    EXPECT_EQ(page->acpi_root_pointer, 0x12345000u);

    SetUp();
    set_cmdline(console);
    // Written after SetUp, which resets the simulated machine and its memory.
    sim::acpi::write_rsdp(0xf5a30, 0, 0, 0);
    run();
    EXPECT_EQ(page->acpi_root_pointer, 0xf5a30u);

    SetUp();
    set_cmdline(console);
    run();
    EXPECT_EQ(page->acpi_root_pointer, 0u);
}

TEST_F(Driver, ScrubsOnlyAStalePage) {
    for (uint8_t marker : {0, 0xff}) {
        SCOPED_TRACE(marker);
        SetUp();
        set_cmdline(console);
        page->stale_copy_marker = marker;
        std::memset(page->reserved_0cc, 0xaa, sizeof(page->reserved_0cc));  // not preserved
        page->e820_count = 1;
        page->e820_ranges[0] = {0, 0x9fc00, 1};  // preserved
        run();
        // With marker 0 the filler survives, which shows that the page was not scrubbed; with 0xff
        // it is cleared.
        EXPECT_EQ(page->reserved_0cc[0], marker ? 0 : 0xaa);
        EXPECT_EQ(page->e820_ranges[0].length, 0x9fc00u);
        EXPECT_EQ(page->stale_copy_marker, 0);
        // The scrub keeps the header, so the command line is still found.
        EXPECT_NE(uart->output.find("KASLR disabled"), std::string::npos);
        TearDown();
    }
    SetUp();
}

TEST_F(Driver, SpuriousNmiReportPrecedesHandlerRemoval) {
    set_cmdline(console);
    ignored_nmi_count = 2;
    run();
    EXPECT_NE(uart->output.find("Spurious early NMIs ignored: 2\r\n"), std::string::npos);
    // The UART records each byte sent while the IDT limit is 0, so an empty string means all
    // output, the NMI report included, left before the handlers were removed.
    EXPECT_EQ(uart->sent_without_idt, "");
    EXPECT_EQ(m->idt.limit, 0);

    // SetUp puts the count back to 0, and then no report may appear.
    SetUp();
    set_cmdline(console);
    run();
    EXPECT_EQ(uart->output.find("Spurious"), std::string::npos);
}

TEST_F(Driver, UnpackFailureStops) {
    set_cmdline(console);
    std::vector<uint8_t> bad = k.payload;
    // One flipped byte in the middle of a copy corrupts the stream and leaves the fixture's
    // payload intact. The copy must outlive run(), which reads it through compressed_payload.
    bad[bad.size() / 2] ^= 0xff;
    compressed_payload = bad.data();
    EXPECT_THROW(run(), sim::halted);
    EXPECT_NE(uart->output.find(" -- System halted"), std::string::npos);
    EXPECT_NE(m->idt.limit, 0);  // never reached the removal
}

}  // namespace
