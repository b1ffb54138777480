// Console output to the BIOS and the UART, and the keyboard reads.
#include <gtest/gtest.h>

#include "fake_pc.h"

namespace {

using rmsim::pc;

TEST(Console, NewlineIsPrecededByCarriageReturnOnBoth) {
    rmsim::machine& m = rmsim::reset();
    m.uarts[0x3F8];
    RM.uart_base = 0x3F8;
    con_puts("a\n");
    EXPECT_EQ(m.teletype, "a\r\n");
    EXPECT_EQ(m.uarts[0x3F8].out, "a\r\n");
    EXPECT_EQ(m.uarts[0x3F8].lsr_reads, 3u) << "an empty transmitter ends the wait at once";
    // The teletype request: AH=0Eh, BX=0007h, CX=1.
    bios_reg_block seen{};
    m.bios = [&](uint8_t n, bios_reg_block& r) {
        seen = r;
        return false;
    };
    con_putc('z');
    EXPECT_EQ(seen.eax & 0xFFFF, 0x0E7Au);
    EXPECT_EQ(seen.ebx & 0xFFFF, 7u);
    EXPECT_EQ(seen.ecx & 0xFFFF, 1u);
}

TEST(Console, UartThatNeverEmptiesCostsABoundedWait) {
    rmsim::machine& m = rmsim::reset();
    m.uarts[0x2F8].ready = false;
    RM.uart_base = 0x2F8;
    con_putc('x');
    EXPECT_EQ(m.uarts[0x2F8].lsr_reads, 65535u);
    EXPECT_EQ(m.uarts[0x2F8].out, "x");
}

TEST(Console, WithoutUartOnlyTheScreen) {
    rmsim::machine& m = rmsim::reset();
    EXPECT_EQ(con_printf("%s %d\n", "ok", 3), 5);
    EXPECT_EQ(m.teletype, "ok 3\r\n");
    EXPECT_TRUE(m.writes.empty());
}

TEST(Console, PrintfIsCutToItsBuffer) {
    rmsim::machine& m = rmsim::reset();
    std::string longer(400, 'x');
    EXPECT_EQ(con_printf("%s", longer.c_str()), 400);
    EXPECT_EQ(m.teletype.size(), sizeof RM.printf_buf - 1);
}

TEST(Keyboard, TimedReadEndsAfterThirtyClockChanges) {
    rmsim::machine& m = rmsim::reset();
    for (int i = 0; i < 40; ++i) {
        m.rtc.push_back(static_cast<uint8_t>(i));
        m.rtc.push_back(static_cast<uint8_t>(i));  // two reads per second
    }
    EXPECT_EQ(kbd_read_key_timed(), 0);
    // The first read is the start; the 30th change is seen at read 61.
    EXPECT_EQ(m.rtc_reads, 61u);
}

TEST(Keyboard, TimedReadReturnsAKey) {
    rmsim::machine& m = rmsim::reset();
    m.rtc = {1, 2, 3};
    m.keys = {0x1C0D};
    EXPECT_EQ(kbd_read_key_timed(), 0x0D);
    EXPECT_TRUE(m.keys.empty());
}

TEST(Keyboard, TimedReadWithAFrozenClockEndsByTheTickCounter) {
    rmsim::machine& m = rmsim::reset();
    m.rtc = {5};              // the seconds never change
    m.ticks_per_poll = 1;     // 18.2 ticks a second
    EXPECT_EQ(kbd_read_key_timed(), 0);
    uint32_t ticks;
    memcpy(&ticks, m.mem.data() + 0x46C, 4);
    EXPECT_GE(ticks, 546u);
    EXPECT_LE(ticks, 548u);
}

TEST(Keyboard, TimedReadWithoutAClockFunction) {
    rmsim::machine& m = rmsim::reset();
    // No int 1Ah answer at all (DH stays 0, carry set), ticks across midnight.
    const uint32_t near_midnight = 0x1800B0 - 100;
    memcpy(m.mem.data() + 0x46C, &near_midnight, 4);
    m.ticks_per_poll = 3;
    uint32_t polls = 0;
    m.bios = [&](uint8_t n, bios_reg_block& r) {
        if (n == 0x16) {
            polls += (r.eax & 0xFF00) == 0x0100;
            uint32_t t;
            memcpy(&t, m.mem.data() + 0x46C, 4);
            if (t >= 0x1800B0) {
                t -= 0x1800B0;
                memcpy(m.mem.data() + 0x46C, &t, 4);
            }
        }
        return false;
    };
    EXPECT_EQ(kbd_read_key_timed(), 0);
    // 546 ticks at 3 a poll, the midnight step counted as one tick.
    EXPECT_GE(polls, 180u) << "the midnight step is no long wait";
    EXPECT_LE(polls, 185u);
}

TEST(Keyboard, DrainReadsEveryWaitingKey) {
    rmsim::machine& m = rmsim::reset();
    m.keys = {'a', 'b', 'c'};
    kbd_drain_keys();
    EXPECT_TRUE(m.keys.empty());
}

}  // namespace
