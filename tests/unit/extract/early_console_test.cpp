// The early console: serial bytes, the text screen with scrolling and
// clamping, the message forms, numbers, UART programming and the choice of
// the serial console from the command line.
#include "base/early_console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "handoff.h"
#include "sim/sim_machine.h"

namespace {

// Fits in 32 bits, so set_cmdline needs to fill only the low address field of the zeroed page.
constexpr uint64_t cmdline_at = 0x20000;

// Each test gets a new simulated machine, a zeroed handoff page and cleared console globals, since
// those globals would otherwise carry over from the test before. The cursor lives in the page, so
// tests place it and read it back through page.video.
struct Console : ::testing::Test {
    kernel_handoff_page page{};
    sim::machine* m = nullptr;

    void SetUp() override {
        m = &sim::reset();
        console_serial_port = 0;
        text_video_base = 0;
        crtc_index_port = 0;
        text_columns = text_rows = 0;
        // Puts the default port slots back, whose accesses appear in the machine's port_log.
        active_port_io = {};
        std::memset(&page, 0, sizeof(page));
        active_handoff_page = &page;
    }
    void TearDown() override {
        // The page is a member of the fixture, so the global pointer must not outlive it.
        active_handoff_page = nullptr;
        console_serial_port = 0;
        text_columns = text_rows = 0;
        active_port_io = {};
    }
    // An 80x25 colour screen whose cells hold 'a' + row with attribute 0x07 + row.
    uint8_t* screen(uint8_t cols = 80, uint8_t rows = 25) {
        uint8_t* vram = m->add_memory(0xb8000, 0x8000);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // A cell is two bytes, character then attribute: on an 80-column screen row 1
                // starts at byte 160. Both differ from row to row, so a scroll shows where each
                // row came from.
                vram[2 * (y * cols + x)] = uint8_t('a' + y % 26);
                vram[2 * (y * cols + x) + 1] = uint8_t(0x07 + y);
            }
        console_set_text_screen(3, cols, rows);
        return vram;
    }
    std::string row_text(const uint8_t* vram, int y, int cols = 80) {
        std::string s;
        for (int x = 0; x < cols; ++x) s += char(vram[2 * (y * cols + x)]);
        return s;
    }
    // Reads are dropped, so a test can compare an exact programming sequence without counting
    // status polls.
    std::vector<std::pair<uint16_t, uint32_t>> port_writes() {
        std::vector<std::pair<uint16_t, uint32_t>> w;
        for (auto& a : m->port_log)
            if (a.is_write) w.push_back({a.port, a.value});
        return w;
    }
    void set_cmdline(const char* text) {
        uint8_t* mem = m->add_memory(cmdline_at, 0x1000);
        // The text and its terminator must fit in the 0x1000 bytes added above.
        std::strcpy(reinterpret_cast<char*>(mem), text);
        page.header_copy.cmdline_addr_lo = cmdline_at;
    }
};

TEST_F(Console, SerialSendsCarriageReturnBeforeEachLineFeed) {
    auto& uart = m->add_uart(0x3f8);
    uart_configure(0x3f8, 115200);
    console_write("a\nb\n\n");
    EXPECT_EQ(uart.output, "a\r\nb\r\n\r\n");
}

TEST_F(Console, SerialWritesAfterTheStatusTimeoutAnyway) {
    // Set directly instead of through uart_configure, so that the device sees only the status
    // polls and the character, not the programming writes.
    console_serial_port = 0x2f8;  // a UART whose transmitter never empties
    struct never_ready : sim::port_device {
        int reads = 0;
        std::string out;
        uint32_t read(uint16_t, int) override { ++reads; return 0; }
        void write(uint16_t, int, uint32_t v) override { out += char(v); }
    } dev;
    m->attach(&dev, 0x2f8, 8);
    serial_write_char('x');
    EXPECT_EQ(dev.reads, 65535);
    EXPECT_EQ(dev.out, "x");
}

TEST_F(Console, ReplacedSlotsCarryEveryAccess) {
    // The lambdas below capture nothing and reach these through static storage, which is why they
    // are cleared before use.
    static std::vector<std::pair<uint16_t, uint8_t>> outs;
    static int ins;
    outs.clear();
    ins = 0;
    // 0x20 is the status bit for an empty transmitter, so a single poll is enough and ins ends at
    // 1.
    active_port_io.read_byte = [](uint16_t) -> uint8_t { ++ins; return 0x20; };
    // The slot takes the value first and the port second; the recorded pair has them the other way
    // round.
    active_port_io.write_byte = [](uint8_t v, uint16_t p) { outs.push_back({p, v}); };
    console_serial_port = 0x3f8;
    screen();
    console_write("A");
    EXPECT_TRUE(m->port_log.empty());
    EXPECT_EQ(ins, 1);
    ASSERT_EQ(outs.size(), 5u);  // the character, then four CRT writes
    EXPECT_EQ(outs[0], (std::pair<uint16_t, uint8_t>{0x3f8, 'A'}));
    EXPECT_EQ(outs[1].first, 0x3d4);
}

TEST_F(Console, TextGoesToCellsAndTheCursorFollows) {
    uint8_t* vram = screen();
    page.video.cursor_col = 78;
    page.video.cursor_row = 3;
    // x and y fill columns 78 and 79 of row 3, the cursor wraps, and z lands in column 0 of row 4.
    console_write("xyz");
    EXPECT_EQ(vram[2 * (3 * 80 + 78)], 'x');
    EXPECT_EQ(vram[2 * (3 * 80 + 79)], 'y');
    EXPECT_EQ(vram[2 * (4 * 80 + 0)], 'z');
    EXPECT_EQ(vram[2 * (3 * 80 + 78) + 1], 0x07 + 3);  // attributes untouched
    EXPECT_EQ(page.video.cursor_col, 1);
    EXPECT_EQ(page.video.cursor_row, 4);
    const uint32_t pos = 4 * 80 + 1;
    // The position is 321, or 0x141, sent as high byte 0x01 through index 0x0e and low byte 0x41
    // through index 0x0f. The exact list also proves that the cursor is programmed once for the
    // whole string, not once per character.
    EXPECT_EQ(port_writes(), (std::vector<std::pair<uint16_t, uint32_t>>{
                                 {0x3d4, 0x0e}, {0x3d5, pos >> 8}, {0x3d4, 0x0f}, {0x3d5, pos & 0xff}}));
}

TEST_F(Console, FullLineThenLineFeedLeavesAnEmptyLine) {
    screen();
    // The 80th character already wraps the cursor to row 1, so the line feed moves it on to row 2
    // and row 1 stays unused.
    console_write((std::string(80, 'q') + "\n").c_str());
    EXPECT_EQ(page.video.cursor_col, 0);
    EXPECT_EQ(page.video.cursor_row, 2);
}

TEST_F(Console, LineFeedOnTheLastRowScrolls) {
    uint8_t* vram = screen();
    page.video.cursor_row = 24;
    page.video.cursor_col = 5;
    console_write("\n");
    EXPECT_EQ(row_text(vram, 0), std::string(80, 'b'));    // old first row lost
    EXPECT_EQ(row_text(vram, 23), std::string(80, 'y'));   // old last row moved up
    EXPECT_EQ(row_text(vram, 24), std::string(80, ' '));
    EXPECT_EQ(vram[2 * (24 * 80) + 1], 0x07 + 24);         // last row keeps its attributes
    EXPECT_EQ(vram[2 * (0 * 80) + 1], 0x07 + 1);           // attributes move with characters
    EXPECT_EQ(page.video.cursor_row, 24);
    EXPECT_EQ(page.video.cursor_col, 0);
}

TEST_F(Console, PositionsAndSizesFromTheLoaderAreClamped) {
    // A cursor far outside the screen is pulled onto its last cell (which
    // then wraps and scrolls).
    uint8_t* vram = screen();
    // Starts right where the 0x8000-byte window at 0xb8000 ends, so a cell written past the window
    // shows up here as a nonzero byte.
    uint8_t* beyond = m->add_memory(0xc0000, 0x10000);
    page.video.cursor_col = 200;
    page.video.cursor_row = 200;
    console_write("Z");
    // Z was stored in column 79 of row 24; the wrap then scrolled the screen and carried it up to
    // row 23.
    EXPECT_EQ(vram[2 * (23 * 80 + 79)], 'Z');
    EXPECT_EQ(page.video.cursor_col, 0);
    EXPECT_EQ(page.video.cursor_row, 24);

    // A screen larger than the text window is cut to the rows that fit.
    console_set_text_screen(3, 255, 255);
    EXPECT_EQ(text_columns, 255u);
    // A row takes 510 bytes, so 64 rows use 32640 of the 32768 bytes and a 65th would run over the
    // end.
    EXPECT_EQ(text_rows, 0x8000u / (2 * 255));
    page.video.cursor_col = 254;
    page.video.cursor_row = 254;
    // Starts on the last cell again, so that the wrap, the line feeds and the scrolling all work
    // at the edge of the cut screen.
    console_write("W\n\nWW");
    for (int i = 0; i < 0x10000; ++i) ASSERT_EQ(beyond[i], 0) << i;
}

TEST_F(Console, MonochromeModeUsesItsOwnMemoryAndPort) {
    uint8_t* mono = m->add_memory(0xb0000, 0x8000);
    // Mode 7 selects the memory at 0xb0000 and the CRT index port 0x3b4, where mode 3 uses 0xb8000
    // and 0x3d4.
    console_set_text_screen(7, 80, 25);
    console_write("M");
    EXPECT_EQ(mono[0], 'M');
    EXPECT_EQ(port_writes().front().first, 0x3b4);
}

TEST_F(Console, NothingHappensWithoutSerialOrScreen) {
    m->add_memory(0xb8000, 0x8000);
    page.video.cursor_col = 7;
    console_write("hello\n");
    // A screen with 0 rows counts as no screen, so the cursor must stay at column 7.
    console_set_text_screen(3, 80, 0);
    console_write("hello\n");
    EXPECT_TRUE(m->port_log.empty());
    EXPECT_EQ(page.video.cursor_col, 7);
    // The halt must come even when there is nowhere to print the message.
    EXPECT_THROW(fatal_halt("silent"), sim::halted);
    EXPECT_TRUE(m->port_log.empty());
}

TEST_F(Console, FatalAndWarningForms) {
    auto& uart = m->add_uart(0x3f8);
    uart_configure(0x3f8, 9600);
    print_warning("careful");
    EXPECT_EQ(uart.output, "\r\n\r\ncareful\r\n\r\n");
    uart.output.clear();
    EXPECT_THROW(fatal_halt("Bad thing\n"), sim::halted);
    // The message's own line feed comes on top of the two that fatal_halt adds, which makes three
    // line ends before the closing text.
    EXPECT_EQ(uart.output, "\r\n\r\nBad thing\r\n\r\n\r\n -- System halted");
}

TEST_F(Console, Numbers) {
    auto& uart = m->add_uart(0x3f8);
    uart_configure(0x3f8, 115200);
    // min is the least number of digits, filled up with leading zeros: 5 with a min of 3 prints
    // 005. A longer number is not cut, and a min of 0 still prints all of 1f.
    struct row {
        uint64_t v;
        uint32_t base, min;
        const char* text;
    } rows[] = {
        {0, 10, 1, "0"},   {35, 36, 1, "z"},  {5, 10, 3, "005"}, {255, 2, 1, "11111111"},
        {~0ull, 10, 1, "18446744073709551615"}, {0x1f, 16, 0, "1f"},
    };
    for (const row& r : rows) {
        uart.output.clear();
        console_write_number(r.v, r.base, r.min);
        EXPECT_EQ(uart.output, r.text);
    }
    uart.output.clear();
    // The hex form has a fixed width of 16 digits, the full 64 bits.
    console_write_hex(0x1f);
    EXPECT_EQ(uart.output, "000000000000001f");
    uart.output.clear();
    console_write_dec(1234);
    EXPECT_EQ(uart.output, "1234");
    uart.output.clear();
    console_write_number(1, 10, 500);  // at most 79 digits
    EXPECT_EQ(uart.output, std::string(78, '0') + "1");
}

TEST_F(Console, UartProgramming) {
    auto& uart = m->add_uart(0x2f8);
    uart.lcr = 0x40;  // a bit the programming must keep while the latch is open
    uart_configure(0x2f8, 57600);
    // Line format 8n1, interrupts off, FIFO off, DTR and RTS on. Then bit 0x80 of the line control
    // register turns ports 0x2f8 and 0x2f9 into the divisor latch, which takes 115200 / 57600 = 2
    // as low and high byte, and the last write closes the latch so that 0x2f8 carries data again.
    EXPECT_EQ(port_writes(), (std::vector<std::pair<uint16_t, uint32_t>>{
                                 {0x2fb, 0x03}, {0x2f9, 0x00}, {0x2fa, 0x00}, {0x2fc, 0x03},
                                 {0x2fb, 0x83}, {0x2f8, 0x02}, {0x2f9, 0x00}, {0x2fb, 0x03}}));
    EXPECT_EQ(uart.divisor, 2);
    EXPECT_EQ(console_serial_port, 0x2f8u);

    // 115200 / 230400 is 0 in whole numbers, so the divisor has to be raised to 1.
    uart_configure(0x2f8, 230400);  // above 115200: the fastest rate, never divisor 0
    EXPECT_EQ(uart.divisor, 1);
    uart_configure(0x2f8, 0x7fffffff);
    EXPECT_EQ(uart.divisor, 1);
    // A rate of 0 falls back to 9600, and 115200 / 9600 is 12.
    uart_configure(0x2f8, 0);       // never divides by zero
    EXPECT_EQ(uart.divisor, 12);
}

// Port and divisor chosen from the command line; divisor 0 with port 0
// means nothing was configured.
struct option_case {
    const char* cmdline;
    uint16_t port;
    // 115200 divided by the rate: 1 for 115200, 3 for 38400, and 12 for the 9600 used when no
    // usable rate is given.
    uint16_t divisor;
};

// Console supplies the fresh machine and page for each case, and the interface adds the parameter,
// because Console itself is a plain test fixture.
class ConsoleOptions : public Console, public ::testing::WithParamInterface<option_case> {};

TEST_P(ConsoleOptions, ChooseThePort) {
    const option_case& c = GetParam();
    set_cmdline(c.cmdline);
    // All three UARTs are present in each case, so the port can only follow from the command line.
    sim::uart16550* uarts[] = {&m->add_uart(0x3f8), &m->add_uart(0x2f8), &m->add_uart(0x3e8)};
    early_console_config();
    EXPECT_EQ(console_serial_port, c.port);
    // With an expected port of 0 no UART matches, and the divisor is not compared.
    for (auto* u : uarts)
        if (u->base == c.port) EXPECT_EQ(u->divisor, c.divisor);
}

// After "serial," a number with 0x is a port, and one without is a rate for 0x3f8. An empty 0x or
// an unlisted name such as ttyS2 falls back to 0x3f8. 4294967296 is 2 to the power 32, whose low
// 32 bits are 0, and gives divisor 12 just as a rate of 0 does. A console= option counts only when
// earlyprintk has chosen no port, as with vga.
INSTANTIATE_TEST_SUITE_P(
    EarlyprintkOption, ConsoleOptions,
    ::testing::Values(option_case{"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
                      option_case{"earlyprintk=ttyS0", 0x3f8, 12},
                      option_case{"earlyprintk=serial", 0x3f8, 12},
                      option_case{"earlyprintk=serial,115200", 0x3f8, 1},
                      option_case{"earlyprintk=serial,0x3e8,57600", 0x3e8, 2},
                      option_case{"earlyprintk=serial,0x,57600", 0x3f8, 12},
                      option_case{"earlyprintk=ttyS2", 0x3f8, 12},
                      option_case{"earlyprintk=,ttyS1,38400", 0x2f8, 3},
                      option_case{"earlyprintk=serial,4294967296", 0x3f8, 12},
                      // "ttyS" at the end: nothing beyond the value is read
                      option_case{"earlyprintk=serial,ttyS", 0x3f8, 12},
                      option_case{"earlyprintk=ttyS", 0x3f8, 12},
                      option_case{"earlyprintk=vga", 0, 0},
                      option_case{"earlyprintk=vga console=uart,io,0x2f8,38400", 0x2f8, 3},
                      option_case{"earlyprintk=ttyS1,9600 console=uart,io,0x3e8,38400", 0x2f8, 12}));

// Only the uart forms with an io port select a console here; ttyS0 and port 0 leave the serial
// console off. A comma with no rate after it gives 9600, while leaving out the comma as well keeps
// the UART's own rate, which the next test covers.
INSTANTIATE_TEST_SUITE_P(
    ConsoleOption, ConsoleOptions,
    ::testing::Values(option_case{"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
                      option_case{"console=uart,io,0x2f8,0", 0x2f8, 12},
                      option_case{"console=uart,io,0x2f8,4294967296", 0x2f8, 12},
                      option_case{"console=uart,io,0x3e8,", 0x3e8, 12},
                      option_case{"console=ttyS0,115200", 0, 0},
                      option_case{"console=uart,io,0,115200", 0, 0},
                      option_case{"quiet", 0, 0}));

TEST_F(Console, ConsoleWithoutBaudKeepsTheUartsDivisor) {
    set_cmdline("console=uart,io,0x3f8");
    auto& uart = m->add_uart(0x3f8);
    // Divisor 1 is not the default 12, so finding it unchanged shows that the rate was taken from
    // the UART.
    uart.divisor = 1;
    early_console_config();
    EXPECT_EQ(console_serial_port, 0x3f8u);
    EXPECT_EQ(uart.divisor, 1);

    // This makes a new machine and a zeroed page, so the command line and the UART must be added
    // again, and the earlier uart reference must not be used from here on.
    SetUp();
    set_cmdline("console=uart,io,0x3f8");
    auto& fresh = m->add_uart(0x3f8);
    fresh.divisor = 0;
    early_console_config();
    EXPECT_EQ(fresh.divisor, 12);  // a latch of 0 counts as 9600
}

}  // namespace
