// The firmware console and the levelled messages, against a fake Simple
// Text Output protocol that records every string it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"

namespace {

// Checks how the console writers turn UTF-8 into the UTF-16 strings handed to OutputString, and
// how levelled messages are filtered, prefixed and cut. The fixture attaches a system table whose
// ConOut leads to record_output, so one OutputString call adds one entry to this shared vector.
// Tests clear it between steps, then look at single entries where the split into pieces matters,
// or at the joined text where it does not. The console's own state is global too, so SetUp and
// TearDown both reset it.
std::vector<std::u16string> calls;

EFI_STATUS EFIAPI record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) {
    // Copies the text up to its NUL, so the entry stays valid when the caller reuses its buffer
    // for the next piece.
    calls.emplace_back(text);
    return EFI_SUCCESS;
}

class Console : public ::testing::Test {
protected:
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
    EFI_SYSTEM_TABLE table{};

    void SetUp() override {
        calls.clear();
        con_out.OutputString = record_output;
        table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        table.ConOut = &con_out;
        // Must come before con_attach: once the console is marked gone, attaching does not bring
        // it back, and a leftover mark would silence the whole test.
        con_gone = 0;
        con_system_table = 0;
        con_attach(&table);
        // A message shows when its level is below this value, so at 5 errors (3) and warnings (4)
        // pass and info (6) does not.
        stub_log_level = 5;
    }
    void TearDown() override {
        con_gone = 0;
        con_system_table = 0;
        stub_log_level = 5;
    }

    // Everything the firmware received, joined.
    static std::u16string all() {
        std::u16string s;
        for (const auto& c : calls) s += c;
        return s;
    }
};

TEST_F(Console, Utf8ToUtf16) {
    // Well-formed sequences are decoded; a byte that belongs to none becomes one unit of the same
    // value. F0 9F 98 80 is U+1F600: less 0x10000 that is 0xF600, whose upper ten bits 0x3D give
    // D83D and lower ten 0x200 give DE00.
    struct {
        const char* in;
        std::u16string out;
    } cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
        {"\xc3\xa9\xe2\x82\xac", {0x00e9, 0x20ac}},
        {"\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},  // U+10FFFF
        {"\xc0\xaf", {0x00c0, 0x00af}},           // overlong
        {"\xe0\x80\xaf", {0x00e0, 0x0080, 0x00af}},
        {"\xed\xa0\x80", {0x00ed, 0x00a0, 0x0080}},  // encoded surrogate
        {"\xf4\x90\x80\x80", {0x00f4, 0x0090, 0x0080, 0x0080}},  // above U+10FFFF
        {"\x80", {0x0080}},
        {"\xf8\x88\x80\x80\x80", {0x00f8, 0x0088, 0x0080, 0x0080, 0x0080}},
        {"\xe2\x82", {0x00e2, 0x0082}},  // cut short by the end
        {"\xf0", {0x00f0}},
        {"\xe2" "a\xac", {0x00e2, u'a', 0x00ac}},
    };
    for (const auto& c : cases) {
        calls.clear();
        con_write_utf8(c.in);
        ASSERT_EQ(1u, calls.size()) << c.in;
        EXPECT_EQ(c.out, calls[0]) << c.in;
    }
    calls.clear();
    con_write_utf8("");
    EXPECT_TRUE(calls.empty());
}

TEST_F(Console, LongTextGoesOutInPieces) {
    con_write_utf8(std::string(300, 'x').c_str());
    // A piece can hold 127 units but closes at 126 here, because the next character might need two
    // (CR LF or a surrogate pair): 126 + 126 + 48 = 300.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(126u, calls[0].size());
    EXPECT_EQ(126u, calls[1].size());
    EXPECT_EQ(48u, calls[2].size());

    // 125 characters and a line feed: 127 units, the most one piece holds.
    calls.clear();
    con_write_utf8((std::string(125, 'a') + "\n").c_str());
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(std::u16string(125, u'a') + u"\r\n", calls[0]);

    // A surrogate pair at the boundary stays in one piece.
    calls.clear();
    // The 125 letters leave room for exactly the two halves of the pair, 127 units in all, so the
    // b opens a second piece.
    con_write_utf8((std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b").c_str());
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(127u, calls[0].size());
    EXPECT_EQ(char16_t(0xde00), calls[0].back());
    EXPECT_EQ(u"b", calls[1]);
}

// Which messages each log level shows, with prefix and result.
TEST_F(Console, LevelFilter) {
    struct {
        const char* format;
        const char* text;
        int level;  // -1: always shown, no prefix
    } messages[] = {
        {STUB_ERROR "ERROR: e %d\n", "ERROR: e 1\n", 3},
        {STUB_WARNING "WARNING: w %d\n", "WARNING: w 1\n", 4},
        {STUB_INFO "i %d\n", "i 1\n", 6},
        {STUB_DEBUG "DEBUG: d %d\n", "DEBUG: d 1\n", 7},
        {"\x01" "0" "zero %d\n", "zero 1\n", 0},
        {"\x01" "5" "five %d\n", "five 1\n", 5},
        {STUB_CONT "more %d\n", "more 1\n", -1},
        {"plain %d\n", "plain 1\n", -1},
        {"\x01" "9" "x%d\n", "\x01" "9" "x1\n", -1},  // not a marker: kept in the text
    };
    for (int log_level : {5, 3, 10}) {
        stub_log_level = log_level;
        for (const auto& m : messages) {
            calls.clear();
            const int32_t n = stub_log_message(m.format, 1);
            // Strictly below: level 5 is hidden at log level 5. The -1 rows pass at every level
            // tried.
            const bool shown = m.level < log_level;
            std::u16string expected;
            if (shown) {
                if (m.level != -1) expected = u"EFI stub: ";
                for (const char* p = m.text; *p; ++p) {
                    // The console sends CR LF for a line feed, so the expected text gets the CR
                    // that the message lacks.
                    if (*p == '\n') expected += u'\r';
                    expected += static_cast<char16_t>(*p);
                }
            }
            EXPECT_EQ(expected, all()) << "level " << log_level << ": " << m.text;
            // The result counts the formatted UTF-8 bytes, without the prefix or the added CR: "i
            // 1\n" gives 4 when shown. A hidden message gives 0.
            EXPECT_EQ(shown ? static_cast<int32_t>(std::string(m.text).size()) : 0, n)
                << "level " << log_level << ": " << m.text;
        }
    }
}

TEST_F(Console, MessageCutAt255Bytes) {
    const std::string long_text(300, 'z');
    // The 255-byte limit applies to the formatted text alone; prefix and truncation note come on
    // top, and -1 reports the cut.
    EXPECT_EQ(-1, stub_log_message(STUB_ERROR "%s", long_text.c_str()));
    EXPECT_EQ(u"EFI stub: " + std::u16string(255, u'z') + u"[Message truncated]\r\n", all());

    calls.clear();
    const std::string fits(255, 'y');
    EXPECT_EQ(255, stub_log_message("%s", fits.c_str()));
    EXPECT_EQ(std::u16string(255, u'y'), all());

    // One byte more than the room leaves for the NUL: cut.
    calls.clear();
    const std::string one_over(256, 'w');
    EXPECT_EQ(-1, stub_log_message("%s", one_over.c_str()));
    EXPECT_EQ(std::u16string(255, u'w') + u"[Message truncated]\r\n", all());
}

TEST_F(Console, MultiByteTextInAMessage) {
    const char16_t name[] = {u'n', 0x00e9, 0xd83d, 0xde00, 0};
    // %ls takes UTF-16 and is counted in UTF-8 bytes: 3 for the euro sign, 1 space, 1 for n, 2 for
    // U+00E9, 4 for the pair, 1 line feed, 12 in all.
    EXPECT_EQ(12, stub_log_message(STUB_WARNING "\xe2\x82\xac %ls\n", name));
    EXPECT_EQ(std::u16string(u"EFI stub: ") + char16_t(0x20ac) + u" n" + char16_t(0x00e9) + char16_t(0xd83d) +
                  char16_t(0xde00) + u"\r\n",
              all());
}

TEST_F(Console, NothingOnceBootServicesAreGone) {
    con_boot_services_gone();
    EXPECT_EQ(0, stub_log_message(STUB_ERROR "ERROR: late\n"));
    EXPECT_EQ(0, stub_log_message("plain\n"));
    con_write_utf8("text\n");
    EXPECT_EQ(EFI_NOT_READY, con_write_utf16(u"x"));
    // The stub's entry cannot bring the console back either.
    con_attach(&table);
    con_write_utf8("again\n");
    EXPECT_TRUE(calls.empty());
}

TEST_F(Console, NoConsoleNoCall) {
    // Two ways to have no console: no system table attached at all, then a table whose ConOut is
    // null.
    con_system_table = 0;
    EXPECT_EQ(0, stub_log_message(STUB_ERROR "ERROR: early\n"));
    table.ConOut = nullptr;
    con_attach(&table);
    EXPECT_EQ(EFI_NOT_READY, con_write_utf16(u"x"));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
