// Command-line lookups, in-place splitting and number parsing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "handoff.h"
#include "sim_machine.h"

namespace {

// The expected result is the 1-based position of the option's first character, with 0 for not
// found. In "quiet nokaslr" the word starts at index 6, so the lookup gives 7.
struct flag_case {
    const char* line;
    const char* option;
    int32_t expect;
};

TEST(FindOptionFlag, WholeWordsOnly) {
    // A hit needs a blank or an end of the string on both sides, so "nokaslr=1" and the tail of
    // "nokaslr" both fail. A failed candidate does not stop the scan: "nokaslrx nokaslr" still
    // gives 10. When the word occurs twice, the first position wins, whereas find_option_value
    // takes the last.
    const flag_case cases[] = {
        {"quiet nokaslr", "nokaslr", 7},
        {"quiet nokaslr", "kaslr", 0},
        {"nokaslr=1", "nokaslr", 0},
        {"no nokaslr", "nokaslr", 4},
        {"nokaslr quiet nokaslr", "nokaslr", 1},
        {"nokaslrx nokaslr", "nokaslr", 10},
        {"nokasl", "nokaslr", 0},
        {"", "nokaslr", 0},
        {"   \t\x01nokaslr\x1f", "nokaslr", 6},  // control codes are blanks here
        {"a\xa0nokaslr", "nokaslr", 0},           // 0xa0 is not a blank for the lookups
        {"quiet", "", 0},                         // an empty option never matches
        {"x  ", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expect, find_option_flag(c.line, c.option)) << c.line << " / " << c.option;
    // A missing string gives -1, so callers can tell it from a line that lacks the option, which
    // gives 0.
    EXPECT_EQ(-1, find_option_flag(nullptr, "nokaslr"));
}

// Here expect is the value's full length, even when the buffer holds less of it, and -1 when the
// option never appears with an "=". An empty value gives 0, which keeps "acpi=" apart from "acpi".
struct value_case {
    const char* line;
    const char* option;
    int32_t size;
    int32_t expect;
    const char* value;
};

TEST(FindOptionValue, LastOccurrenceCutToBuffer) {
    // Forty characters go into a 32-byte buffer: 31 of them and the terminator are stored, yet the
    // result is 40, which tells a caller that the value was cut.
    const std::string forty(40, 'v');
    const std::string line40 = "x=" + forty;
    const value_case cases[] = {
        {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
        {"acpi", "acpi", 10, -1, ""},
        {"acpi=", "acpi", 10, 0, ""},
        {"acpi=off", "acpi", 10, 3, "off"},
        {"xacpi=off acpi", "acpi", 10, -1, ""},
        {"acpi=off acpix=on", "acpi", 10, 3, "off"},
        {"acpi=on acpi", "acpi", 10, 2, "on"},  // the bare word does not clear the value
        {"a=b=c", "a", 10, 3, "b=c"},
        {line40.c_str(), "x", 32, 40, "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
        {"acpi=rsdt", "acpi", 1, 4, ""},
    };
    for (const auto& c : cases) {
        // The eight bytes after the stated size are guards. The first of them, buf[c.size], must
        // still hold its '#' after the call.
        std::vector<char> buf(c.size + 8, '#');
        EXPECT_EQ(c.expect, find_option_value(c.line, c.option, buf.data(), c.size)) << c.line;
        // This runs for the -1 rows too: a line without the option still leaves an empty,
        // terminated string in the buffer.
        EXPECT_STREQ(c.value, buf.data()) << c.line;
        EXPECT_EQ('#', buf[c.size]) << "wrote past the buffer: " << c.line;
    }
    // Size 0: nothing is written at all.
    char one = '#';
    // The length is reported even with no room to store anything, so a caller can ask for the size
    // alone.
    EXPECT_EQ(3, find_option_value("acpi=off", "acpi", &one, 0));
    EXPECT_EQ('#', one);
    // No string: -1 and the buffer untouched.
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(-1, find_option_value(nullptr, "acpi", buf, 4));
    EXPECT_EQ('#', buf[0]);
}

TEST(CmdlineLookup, WindowEndsTheScan) {
    // A 64 KiB + text line, 16-aligned: a word that starts past the window
    // is not seen, and a value is cut at the window's end.
    std::vector<char> storage(0x20000 + 16, 0);
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16. The 16 spare bytes
    // of storage leave a full 0x20000 bytes after the rounding.
    char* s = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t(15));
    // Only the blanks are rewritten; the zeros behind them stay and end the string.
    std::memset(s, ' ', 0x10000 + 64);
    std::memcpy(s + 0x10000 + 8, "nokaslr", 7);
    EXPECT_EQ(0, find_option_flag(s, "nokaslr"));
    // Straddling the end: the character after the option lies outside.
    std::memcpy(s + 0x10000 - 7, "nokaslr", 7);
    EXPECT_EQ(0, find_option_flag(s, "nokaslr"));
    std::memset(s, ' ', 0x10000 + 64);
    std::memcpy(s + 0x10000 - 8, "nokaslr", 7);
    // The word takes offsets 0xfff8 to 0xfffe and the blank after it sits at 0xffff, the window's
    // last byte, so the match can be confirmed. The 1-based result is 0xfff8 + 1.
    EXPECT_EQ(0x10000 - 7, find_option_flag(s, "nokaslr"));
    // A value running past the window is cut there.
    std::memset(s, ' ', 0x10000 + 64);
    std::memcpy(s + 0x10000 - 6, "a=xyz12345", 10);
    char buf[16];
    // The value starts at offset 0xfffc, which leaves four characters before 0x10000. Unlike a cut
    // by the buffer's size, a cut by the window also shortens the returned length.
    EXPECT_EQ(4, find_option_value(s, "a", buf, sizeof buf));
    EXPECT_STREQ("xyz1", buf);
    // A string that starts mid-line: the window is from its 16-aligned start.
    std::memset(s, ' ', 0x10000 + 64);
    std::memcpy(s + 0x10002, "nokaslr", 7);
    EXPECT_EQ(0, find_option_flag(s + 8, "nokaslr"));
}

TEST(CmdlineLookup, ReadsTheHandoffPageCommandLine) {
    auto& m = sim::reset();
    kernel_handoff_page page{};
    // The page is a local of this test, so the global must be put back before it goes out of
    // scope. The checks are all EXPECTs, which carry on after a failure and so reach the restore.
    kernel_handoff_page* saved = active_handoff_page;
    active_handoff_page = &page;

    // A zeroed page has address 0, which counts as no command line: both lookups give -1 and the
    // value buffer is left alone.
    EXPECT_EQ(0u, cmdline_address());
    EXPECT_EQ(-1, cmdline_option_flag("quiet"));
    char buf[8] = "#";
    EXPECT_EQ(-1, cmdline_option_value("acpi", buf, sizeof buf));
    EXPECT_EQ('#', buf[0]);

    // A command line above 4 GiB: both halves are joined.
    const uint64_t addr = 0x1'2345'6000ull;
    uint8_t* mem = m.add_memory(addr, 0x1000);
    std::strcpy(reinterpret_cast<char*>(mem), "quiet acpi=rsdt");
    page.header_copy.cmdline_addr_lo = 0x23456000;
    page.cmdline_addr_hi = 0x1;
    EXPECT_EQ(addr, cmdline_address());
    EXPECT_EQ(1, cmdline_option_flag("quiet"));
    EXPECT_EQ(4, cmdline_option_value("acpi", buf, sizeof buf));
    EXPECT_STREQ("rsdt", buf);

    active_handoff_page = nullptr;
    // Having no page at all reads the same as a page without a command line.
    EXPECT_EQ(0u, cmdline_address());
    active_handoff_page = saved;
}

TEST(SplitParam, CutsTokensAndQuotes) {
    struct split_case {
        const char* text;
        const char* name;
        const char* value;  // null: no value
        const char* rest;
    };
    // The name ends at the first "=" and later ones belong to the value. Quotes keep blanks inside
    // a token and are dropped, whether they enclose the value or the whole name=value pair. The
    // returned rest starts after the whole run of blanks.
    const split_case cases[] = {
        {"name=\"a b\" rest", "name", "a b", "rest"},
        {"quiet   next", "quiet", nullptr, "next"},
        {"\"quoted word\" x", "quoted word", nullptr, "x"},
        {"\"k=v w\" x", "k", "v w", "x"},
        {"=x y", "=x", nullptr, "y"},   // an "=" at index 0 does not count
        {"a=b=c", "a", "b=c", ""},
        {"a=", "a", "", ""},
        {"last", "last", nullptr, ""},
        {"x=1\t\n y", "x", "1", "y"},
        {"v=\"", "v", "", ""},
        {"\"", "", nullptr, ""},
    };
    for (const auto& c : cases) {
        // split_param cuts the text by writing into it, so each row works on its own copy, not on
        // the literal.
        std::string buf(c.text);
        buf.push_back('\0');
        // The value pointer starts out non-null, so a null afterwards shows that split_param
        // stored it.
        char *name = nullptr, *value = reinterpret_cast<char*>(1);
        char* next = split_param(buf.data(), &name, &value);
        EXPECT_STREQ(c.name, name) << c.text;
        if (c.value) {
            ASSERT_NE(nullptr, value) << c.text;
            EXPECT_STREQ(c.value, value) << c.text;
        } else {
            EXPECT_EQ(nullptr, value) << c.text;
        }
        EXPECT_STREQ(c.rest, next) << c.text;
    }
}

// Only a whole element matches, neither a longer word that begins with it nor a shorter one. An
// empty element does not end the search.
TEST(ListHasWord, CommaSeparatedElements) {
    EXPECT_TRUE(list_has_word("gop,uga", "uga"));
    EXPECT_TRUE(list_has_word("gop,uga", "gop"));
    EXPECT_FALSE(list_has_word("gopher", "gop"));
    EXPECT_FALSE(list_has_word("gopher,ug", "uga"));
    EXPECT_FALSE(list_has_word("", "gop"));
    EXPECT_TRUE(list_has_word("a,,gop", "gop"));
}

TEST(SkipBlanks, StopsAtTheFirstNonSpace) {
    // The blanks differ from those of the option lookups: 0xa0 is skipped here but not there, and
    // the control code 0x01 the other way round.
    EXPECT_EQ(std::string("x"), skip_blanks(" \t\xa0\nx"));
    EXPECT_EQ(std::string("\x01y"), skip_blanks("\x01y"));
}

TEST(ParseUlong, BasesAndEnds) {
    struct num_case {
        const char* text;
        unsigned base;
        uint64_t value;
        size_t end;
    };
    // In base 0 the "0x" prefix counts only when a hex digit follows; otherwise the "0" is read
    // alone and parsing stops at the "x". A number that is too large saturates, but its remaining
    // digits are still consumed, so end lands behind them.
    const num_case cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"017", 0, 15, 3},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"12abc", 0, 12, 2},
        {"", 0, 0, 0},
        {"ff", 16, 255, 2},
        {"0xff", 16, 255, 4},
        {"0x", 16, 0, 2},  // base 16 skips the prefix whatever follows
        {"1012", 2, 5, 3},
        {"789", 8, 7, 1},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, UINT64_MAX, 20},  // too large: saturates
        {"0x10000000000000000", 0, UINT64_MAX, 19},
        {"99999999999999999999999", 0, UINT64_MAX, 23},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(c.value, parse_ulong(c.text, &end, c.base)) << c.text;
        EXPECT_EQ(c.end, static_cast<size_t>(end - c.text)) << c.text;
    }
    EXPECT_EQ(42u, parse_ulong("42", nullptr, 0));
    EXPECT_EQ(-42, parse_long("-42", nullptr, 0));
    EXPECT_EQ(-16, parse_long("-0x10", nullptr, 0));
    // The magnitude here is 2^63, one more than INT64_MAX, so the negative limit has to be
    // reachable without counting as overflow.
    EXPECT_EQ(INT64_MIN, parse_long("-9223372036854775808", nullptr, 10));
    EXPECT_EQ(INT64_MIN, parse_long("-99999999999999999999", nullptr, 10));
    // This value still fits in 64 unsigned bits, so the limit must be applied for the signed range
    // as well.
    EXPECT_EQ(INT64_MAX, parse_long("9999999999999999999", nullptr, 10));
}

TEST(ParseUlongStrict, WholeStringOrError) {
    struct strict_case {
        const char* text;
        unsigned base;
        int rc;
        uint64_t value;
    };
    // One leading "+" and one final newline are tolerated, nothing else around the digits. Text
    // that is not a number gives -22 and a number over 64 bits gives -34. "08" fails in base 0
    // because the leading zero selects octal.
    const strict_case cases[] = {
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"18446744073709551616", 10, -34, 0},
        {"184467440737095516150", 10, -34, 0},
        {"12\n", 10, 0, 12},
        {"12\n\n", 10, -22, 0},
        {"12 ", 10, -22, 0},
        {"", 10, -22, 0},
        {"+", 10, -22, 0},
        {"+7", 10, 0, 7},
        {"++7", 10, -22, 0},
        {"-7", 10, -22, 0},
        {"0x7fe14000", 16, 0, 0x7fe14000},
        {"7fe14000", 16, 0, 0x7fe14000},
        {"0x", 16, -22, 0},
        {"zz", 16, -22, 0},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x1ffffffffffffffff", 0, -34, 0},
        {"017", 0, 0, 15},
        {"08", 0, -22, 0},
    };
    for (const auto& c : cases) {
        // The marker must survive each failing row: the result is written only on success.
        uint64_t result = 0xdead;
        EXPECT_EQ(c.rc, parse_ulong_strict(c.text, c.base, &result)) << c.text;
        EXPECT_EQ(c.rc == 0 ? c.value : 0xdead, result) << c.text;
    }
}

TEST(ParseSuffixedSize, SuffixesAndSaturation) {
    struct size_case {
        const char* text;
        uint64_t value;
        size_t end;
    };
    // One suffix letter is taken and parsing stops behind it, even when no digits came first, as
    // with "M". Saturation covers the shift too: 17179869184 is 2^34, and G multiplies by 2^30,
    // giving 2^64.
    const size_case cases[] = {
        {"64M", 0x4000000, 3},
        {"1G5", 0x40000000, 2},
        {"4x", 4, 1},
        {"2k", 2048, 2},
        {"3T", 3ull << 40, 2},
        {"1p", 1ull << 50, 2},
        {"7E", 7ull << 60, 2},
        {"0x10K", 16 << 10, 5},
        {"16E", UINT64_MAX, 3},        // would wrap to 0
        {"17179869184G", UINT64_MAX, 12},
        {"M", 0, 1},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(c.value, parse_suffixed_size(c.text, &end)) << c.text;
        EXPECT_EQ(c.end, static_cast<size_t>(end - c.text)) << c.text;
    }
}

TEST(ParseIntList, ItemsRangesAndBounds) {
    {
        int ints[10];
        std::memset(ints, 0x55, sizeof ints);
        const char* s = "1,3-5,8";
        // ints[0] receives the number of items and the items follow it. The range 3-5 expands to
        // three of them, so the count is 5.
        const char* end = parse_int_list(s, 10, ints);
        const std::vector<int> got(ints, ints + 6);
        EXPECT_EQ((std::vector<int>{5, 1, 3, 4, 5, 8}), got);
        EXPECT_EQ(s + 7, end);
    }
    {
        // Count 0 only counts and writes nothing but ints[0].
        int ints[2] = {0x55, 0x66};
        parse_int_list("1,3-5,8,-2", 0, ints);
        EXPECT_EQ(6, ints[0]);
        EXPECT_EQ(0x66, ints[1]);
    }
    {
        // The array is full: the count never claims more than it holds.
        int ints[4];
        std::memset(ints, 0x55, sizeof ints);
        // The size argument includes the count's own slot, so four slots hold three items.
        parse_int_list("1,2,3,4,5,6", 4, ints);
        EXPECT_EQ((std::vector<int>{3, 1, 2, 3}), std::vector<int>(ints, ints + 4));
        int r[4];
        std::memset(r, 0x55, sizeof r);
        parse_int_list("0-1000", 4, r);
        EXPECT_EQ((std::vector<int>{3, 0, 1, 2}), std::vector<int>(r, r + 4));
        // A range from a negative start to a saturated end does not
        // overflow its width.
        parse_int_list("-5-99999999999999999999999", 4, r);
        // The first "-" is the sign and the second one makes the range.
        EXPECT_EQ((std::vector<int>{3, -5, -4, -3}), std::vector<int>(r, r + 4));
    }
    {
        // A falling range stops the list; no digits stops it too.
        int ints[8];
        parse_int_list("2,5-3,9", 8, ints);
        // The 9 after the falling range is never reached; the item before it is kept.
        EXPECT_EQ(1, ints[0]);
        EXPECT_EQ(2, ints[1]);
        parse_int_list("x", 8, ints);
        EXPECT_EQ(0, ints[0]);
        parse_int_list("4,", 8, ints);
        EXPECT_EQ(1, ints[0]);
        parse_int_list("-3,0x10", 8, ints);
        EXPECT_EQ(2, ints[0]);
        EXPECT_EQ(-3, ints[1]);
        EXPECT_EQ(16, ints[2]);
    }
    int v = 0;
    const char* p = "7-9";
    // The result 3 goes with a number followed by "-". The pointer is left on the dash, so the
    // caller can go on to read the range's end.
    EXPECT_EQ(3, parse_int_item(&p, &v));
    EXPECT_EQ(7, v);
    EXPECT_EQ('-', *p);
    const char* q = nullptr;
    EXPECT_EQ(0, parse_int_item(&q, &v));
}

}  // namespace
