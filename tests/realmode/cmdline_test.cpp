// Command-line lookups over a command line in simulated low memory, and
// the serial console options.
#include <gtest/gtest.h>

#include <string>

#include "fake_pc.h"

namespace {

using rmsim::pc;

// Each call starts on a fresh machine, so no bytes of an earlier, longer line remain behind the
// new terminator.
int32_t flag_at(uint32_t addr, const std::string& line, const char* name) {
    rmsim::reset();
    pc().put_cmdline(addr, line);
    return cmdline_flag(addr, name);
}

// The result is the 1-based position of the matching word, or 0 when there is none. In "quietx
// quiet" the match is at index 7, giving 8; in "a=debug debug" the first "debug" belongs to
// another word, so the match is at index 8, giving 9.
TEST(Cmdline, FlagTable) {
    struct row {
        const char* line;
        const char* name;
        int32_t want;
    } rows[] = {
        {"quiet", "quiet", 1},      {"xquiet", "quiet", 0},    {"quiet=1", "quiet", 0},
        {"q quiet", "quiet", 3},    {"quietx quiet", "quiet", 8}, {"  debug\tx", "debug", 3},
        {"deb", "debug", 0},        {"", "debug", 0},          {"a=debug debug", "debug", 9},
    };
    for (const row& r : rows) EXPECT_EQ(flag_at(0x90000, r.line, r.name), r.want) << r.line;
    // The position counts from the start of the line, not of its paragraph: the word lies at
    // 0x90005, which counted from 0x90000 would give 6.
    EXPECT_EQ(flag_at(0x90003, "x quiet", "quiet"), 3) << "an address that is not paragraph-aligned";
    rmsim::reset();
    // Address 0 gives -1, which a caller can tell from the 0 of a line without the flag.
    EXPECT_EQ(cmdline_flag(0, "quiet"), -1);
}

TEST(Cmdline, ValueTable) {
    rmsim::reset();
    // "edd" appears twice with different values, so the result shows that the last one counts.
    pc().put_cmdline(0x20000, "edd=off root=/dev/sda edd=skip");
    char buf[16];
    EXPECT_EQ(cmdline_value(0x20000, "edd", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "skip");
    EXPECT_EQ(cmdline_value(0x20000, "root", buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "/dev/sda");
    // "ro" is only the start of "root". A miss gives -1 and also empties the buffer, which still
    // held "/dev/sda" from the call before.
    EXPECT_EQ(cmdline_value(0x20000, "ro", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    // A word that is only the start of the name, then "=": not the option.
    pc().put_cmdline(0x20000, "ed=x");
    EXPECT_EQ(cmdline_value(0x20000, "edd", buf, sizeof buf), -1);
    // A blank ends a word that matched the name's start; the next is read.
    pc().put_cmdline(0x20000, "e edd=on");
    EXPECT_EQ(cmdline_value(0x20000, "edd", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "on");

    pc().put_cmdline(0x20000, "long=0123456789012345678901234567890123456789 x");
    char small[8];
    memset(small, 'z', sizeof small);
    // The return value is the full length, 40, though the buffer takes only 7 characters and the
    // terminator. A result of the buffer's size or more thus tells the caller that the text was
    // cut.
    EXPECT_EQ(cmdline_value(0x20000, "long", small, sizeof small), 40);
    EXPECT_STREQ(small, "0123456");
    char none[2] = {'z', 'z'};
    EXPECT_EQ(cmdline_value(0x20000, "long", none, 0), 40);
    EXPECT_EQ(none[0], 'z') << "size 0 stores nothing";
    EXPECT_EQ(cmdline_value(0x20000, "long", none, 1), 40);
    EXPECT_EQ(none[0], 0);
    // Address 0 means no command line, whatever lies at linear 0.
    pc().put_cmdline(0, "long=1");
    EXPECT_EQ(cmdline_value(0, "long", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
}

TEST(Cmdline, ScanStopsAtTheSegmentEnd) {
    rmsim::reset();
    // From 0x9FFF0 (segment 0x9FFF) the scan may look at 0x10000 bytes; the
    // text runs on past that, unterminated, with the option beyond the end.
    const uint32_t addr = 0x9FFF0;
    // This length puts the blank before "quiet" at offset 0xFFFA and the word at 0xFFFB to 0xFFFF,
    // the last five bytes in reach. The blank that would end it lies at 0x10000, so the word does
    // not count as found.
    std::string text(0x10000 - 6, 'a');
    text[0] = 'x';
    text[1] = ' ';
    pc().put_cmdline(addr, text + " quiet edd=on");
    char buf[8];
    EXPECT_EQ(cmdline_flag(addr, "quiet"), 0);
    EXPECT_EQ(cmdline_value(addr, "edd", buf, sizeof buf), -1);
    // The same address with the options at the front gives a match, so the misses above come from
    // the limit and not from the address.
    pc().put_cmdline(addr, "quiet edd=on");
    EXPECT_EQ(cmdline_flag(addr, "quiet"), 1);
}

struct serial_row {
    const char* line;
    uint32_t base;       // 0 = no UART set up
    uint16_t divisor;
    uint16_t latch = 0;  // the divisor latch before (console read-back)
};

class Serial : public ::testing::TestWithParam<serial_row> {};

TEST_P(Serial, Options) {
    const serial_row& r = GetParam();
    rmsim::machine& m = rmsim::reset();
    // A port lookup finds only UARTs already in the map, so each base a row may choose is created
    // here. Registers 1 and 2 start at 0xFF so that the zeros expected below prove a write.
    for (uint16_t base : {0x3F8, 0x2F8, 0x2E8}) {
        m.uarts[base].dll = r.latch & 0xFF;
        m.uarts[base].dlm = r.latch >> 8;
        m.uarts[base].regs[1] = m.uarts[base].regs[2] = 0xFF;
    }
    m.put_cmdline(0x20000, r.line);
    rmsim::qemu_loader_header(0x20000);
    // Taken after the loader's header is filled, so the copy holds the address 0x20000.
    RM.page.header_copy = m.header();
    serial_console_config();
    EXPECT_EQ(RM.uart_base, r.base);
    if (r.base) {
        const rmsim::uart& u = m.uarts[r.base];
        EXPECT_EQ(u.dll | u.dlm << 8, r.divisor);
        EXPECT_EQ(u.regs[3], 0x03) << "8N1, latch off";
        EXPECT_EQ(u.regs[4], 0x03);
        EXPECT_EQ(u.regs[1], 0x00) << "interrupts off";
        EXPECT_EQ(u.regs[2], 0x00) << "FIFO control";
    } else {
        EXPECT_TRUE(m.writes.empty());
    }
}

// An expected divisor is 115200 divided by the rate: 38400 gives 3, 300 gives 384 (latch bytes
// 0x80 and 1). Without a rate earlyprintk takes 12, which is 9600, while console=uart keeps the
// speed found in a nonzero latch. When both options name a port, as in the last row, earlyprintk
// decides.
INSTANTIATE_TEST_SUITE_P(
    Table, Serial,
    ::testing::Values(serial_row{"earlyprintk=serial", 0x3F8, 12}, serial_row{"earlyprintk=ttyS1,115200", 0x2F8, 1},
                      serial_row{"earlyprintk=ttyS2", 0x3F8, 12},
                      serial_row{"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
                      serial_row{"earlyprintk=serial,0x0", 0x3F8, 12},
                      serial_row{"earlyprintk=serial,ttyS1,38400", 0x2F8, 3},
                      serial_row{"earlyprintk=serial,ttyS0,115200", 0x3F8, 1},
                      // Faster than the UART's clock: the fastest divisor, never 0.
                      serial_row{"earlyprintk=serial,ttyS0,230400", 0x3F8, 1},
                      serial_row{"earlyprintk=ttyS0,4294967295", 0x3F8, 1},
                      serial_row{"earlyprintk=vga", 0, 0},
                      // A divisor above 255 takes both latch bytes.
                      serial_row{"earlyprintk=serial,ttyS0,300", 0x3F8, 384},
                      serial_row{"earlyprintk=,ttyS1,38400", 0x2F8, 3},
                      // After a port number no ttyS name is read.
                      serial_row{"earlyprintk=serial,0x2e8ttyS1", 0x2E8, 12},
                      serial_row{"console=uart,io,0x3f8", 0x3F8, 384, 384},
                      serial_row{"console=uart8250,io,0x3f8,115200n8", 0x3F8, 1},
                      serial_row{"console=uart,io,0x3f8", 0x3F8, 1, 1},
                      serial_row{"console=uart,io,0x2f8", 0x2F8, 6, 6},
                      // A latch that reads 0 is never divided by.
                      serial_row{"console=uart,io,0x3f8", 0x3F8, 12, 0},
                      serial_row{"console=uart,io,0x3f8,0", 0x3F8, 12},
                      serial_row{"earlyprintk=vga console=uart,io,0x2f8,0", 0x2F8, 12},
                      serial_row{"console=ttyS0,115200", 0, 0}, serial_row{"console=uart,io,0", 0, 0},
                      serial_row{"earlyprintk=ttyS1 console=uart,io,0x3f8,9600", 0x2F8, 12}));

TEST(Serial, CommandLineAbove1MiBIsNotRead) {
    rmsim::machine& m = rmsim::reset();
    rmsim::qemu_loader_header(0x100000);
    RM.page.header_copy = m.header();
    serial_console_config();
    EXPECT_EQ(RM.uart_base, 0u);
    EXPECT_TRUE(m.writes.empty());
}

// Rate 0 gives the divisor for 9600. 115201 would divide to 0 and is raised to 1.
TEST(Serial, Divisor) {
    struct row {
        uint32_t rate, divisor;
    } rows[] = {{0, 12}, {1, 115200}, {9600, 12}, {115200, 1}, {115201, 1}, {0xFFFFFFFF, 1}};
    for (const row& r : rows) EXPECT_EQ(uart_divisor(r.rate), r.divisor) << r.rate;
}

// Base 0 lets the prefix choose the base, and end is left on the first character not used. "019"
// is octal and so stops at the 9 with the value 1.
TEST(Serial, NumbersByPrefix) {
    const char* end;
    EXPECT_EQ(rm_strtoull("0x1F,", &end, 0), 0x1Fu);
    EXPECT_EQ(*end, ',');
    EXPECT_EQ(rm_strtoull("017", &end, 0), 15u);
    EXPECT_EQ(rm_strtoull("019", &end, 0), 1u);
    EXPECT_EQ(*end, '9') << "not an octal digit";
    EXPECT_EQ(rm_strtoull("0xg", &end, 0), 0u);
    EXPECT_EQ(*end, 'x') << "\"0x\" without a hex digit is an octal 0";
    EXPECT_EQ(rm_strtoull("0x10", &end, 16), 16u);
    EXPECT_EQ(rm_strtoull("129z", &end, 10), 129u);
    EXPECT_EQ(*end, 'z');
}

}  // namespace
