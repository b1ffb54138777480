// The setup's formatter: the conversions it has against the host's
// snprintf, and the cases where it differs on purpose.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "fake_pc.h"

namespace {

std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    const int32_t n = format_vprint(buf, f, ap);
    va_end(ap);
    EXPECT_EQ(n, static_cast<int32_t>(strlen(buf))) << f;
    return buf;
}

TEST(Format, Table) {
    EXPECT_EQ(fmt("%-6s|", "VGA"), "VGA   |");
    EXPECT_EQ(fmt("%03X", 0x2A), "02A");
    EXPECT_EQ(fmt("%4d", 80), "  80");
    EXPECT_EQ(fmt("%#x", 255), "0xff");
    EXPECT_EQ(fmt("%p", 0x1234), "00001234");
    EXPECT_EQ(fmt("%5c", 'A'), "    A");
    EXPECT_EQ(fmt("%-3c|", 'A'), "A  |");
    EXPECT_EQ(fmt("%d", -5), "-5");
    EXPECT_EQ(fmt("%hd", 0xFFFF), "-1");
    EXPECT_EQ(fmt("%hu", 0x1FFFF), "65535");
    EXPECT_EQ(fmt("%lu", 4000000000u), "4000000000");
    EXPECT_EQ(fmt("%#o", 8), "010");
    EXPECT_EQ(fmt("%.2s", "abc"), "ab");
    EXPECT_EQ(fmt("%*d|", -5, 42), "42   |");
    EXPECT_EQ(fmt("%.*s", -1, "abc"), "");  // a negative precision is 0
    EXPECT_EQ(fmt("%q"), "%q");
    EXPECT_EQ(fmt("ab%"), "ab%");
    EXPECT_EQ(fmt("%%%c", 'x'), "%x");
    EXPECT_EQ(fmt("i%d86", 6), "i686");
    // Where the setup's rules differ from C's: the prefix on zero, zero-pad
    // kept with a precision, a plus sign on unsigned numbers.
    EXPECT_EQ(fmt("%#x", 0), "0x0");
    EXPECT_EQ(fmt("%05.3d", 7), "00007");
    EXPECT_EQ(fmt("%+u", 5), "+5");
    uint32_t count = 99;
    EXPECT_EQ(fmt("abc%n%d", &count, 1), "abc1");
    EXPECT_EQ(count, 3u);
}

TEST(Format, BoundedOutputCountsEverything) {
    char buf[8];
    memset(buf, 'z', sizeof buf);
    va_list ap;
    auto run = [&](const char* f, ...) {
        va_start(ap, f);
        const int32_t n = format_vprint_n(buf, 5, f, ap);
        va_end(ap);
        return n;
    };
    EXPECT_EQ(run("%s", "abcdefgh"), 8);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'z');
}

// Random formats of the conversions both have, with the flags on which the
// two agree, compared with the host's snprintf.
TEST(Format, DifferentialAgainstHostSnprintf) {
    std::mt19937 rng(1234);
    const char convs[] = "cdiuoxXs";
    const uint32_t values[] = {0, 1, 7, 9, 10, 42, 255, 4096, 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                               0xFFFFFFFE, 123456789};
    for (int i = 0; i < 20000; ++i) {
        const char conv = convs[rng() % (sizeof convs - 1)];
        std::string f = "<%";
        const bool is_signed = conv == 'd' || conv == 'i';
        const bool numeric = conv != 'c' && conv != 's';
        bool zero = false, left = false, precision = false;
        if (rng() % 3 == 0) { f += '-'; left = true; }
        if (is_signed && rng() % 4 == 0) f += '+';
        if (is_signed && rng() % 4 == 0) f += ' ';
        if (numeric && rng() % 4 == 0) { f += '0'; zero = true; }
        const uint32_t v = values[rng() % (sizeof values / sizeof values[0])];
        const bool special = numeric && !is_signed && conv != 'u' && v != 0 && rng() % 3 == 0;
        if (special) f += '#';
        if (rng() % 2) f += std::to_string(rng() % 14);
        // (C's "#" on octal only makes the first digit a 0; this one always
        // writes the prefix.)
        if ((conv == 's' || (numeric && !zero && !(special && conv == 'o'))) && rng() % 3 == 0) {
            f += '.' + std::to_string(rng() % 12 + (numeric ? 1 : 0));  // C writes no digit for 0 at .0
            precision = true;
        }
        if (numeric && (v & 0xFFFF) && rng() % 5 == 0) f += 'h';
        f += conv;
        f += '>';
        (void)left;
        (void)precision;
        char mine[256], host[256];
        int32_t n;
        int hn;
        if (conv == 's') {
            const char* s = (v & 1) ? "" : "setup";
            n = format_print_to(mine, f.c_str(), s);
            hn = std::snprintf(host, sizeof host, f.c_str(), s);
        } else if (conv == 'c') {
            const char c = static_cast<char>('A' + v % 26);
            n = format_print_to(mine, f.c_str(), c);
            hn = std::snprintf(host, sizeof host, f.c_str(), c);
        } else {
            n = format_print_to(mine, f.c_str(), v);
            hn = std::snprintf(host, sizeof host, f.c_str(), v);
        }
        ASSERT_STREQ(mine, host) << "format " << f << " value " << v;
        ASSERT_EQ(n, hn) << f;
    }
}

}  // namespace
