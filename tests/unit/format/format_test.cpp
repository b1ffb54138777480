// The image's formatter: its own rules as fixed cases, and a differential
// run against the host C library over generated format strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"

namespace {

// Whole output of the image's formatter (embedded NULs kept) and its result.
template <class... A>
std::string ours(int* result, const char* format, A... args) {
    const int n = boot_format::snprintf(nullptr, 0, format, args...);
    std::string s(static_cast<size_t>(n) + 1, '\x7f');
    const int again = boot_format::snprintf(s.data(), s.size(), format, args...);
    EXPECT_EQ(n, again) << format;
    EXPECT_EQ(0, s[static_cast<size_t>(n)]) << format;
    s.resize(static_cast<size_t>(n));
    if (result) *result = n;
    return s;
}

template <class... A>
void expect_out(const std::string& expected, const char* format, A... args) {
    int n = -1;
    EXPECT_EQ(expected, ours(&n, format, args...)) << "format " << format;
    EXPECT_EQ(static_cast<int>(expected.size()), n) << "format " << format;
}

TEST(Format, NumbersFlagsWidthsAndPrecisions) {
    expect_out("  -42", "%5d", -42);
    expect_out("-42  ", "%-5d", -42);
    expect_out("-0042", "%05d", -42);
    expect_out("+7", "%+d", 7);
    expect_out(" 7", "% d", 7);
    expect_out("+7", "% +d", 7);
    expect_out("ff", "%x", 255);
    expect_out("0xff", "%#x", 255);
    expect_out("0XFF", "%#X", 255);
    expect_out("010", "%#o", 8);
    expect_out("0", "%#o", 0);
    expect_out("", "%.0d", 0);
    expect_out("0", "%d", 0);
    expect_out("42   ", "%*d", -5, 42);
    expect_out("   42", "%*d", 5, 42);
    expect_out("00042", "%.*d", 5, 42);
    expect_out("42", "%.*d", -3, 42);  // negative precision: absent
    expect_out("   00042", "%08.5d", 42);  // a precision cancels the zero fill
    expect_out("0x000ff", "%#07x", 255);
    expect_out("44", "%hhu", 300);
    expect_out("4464", "%hd", 70000);
    expect_out("-1", "%hhd", 255);
    expect_out("-9223372036854775808", "%lld", static_cast<long long>(INT64_MIN));
    expect_out("18446744073709551615", "%llu", ~0ull);
    expect_out("1777777777777777777777", "%lo", ~0ul);
    expect_out("%", "%%");
    expect_out("a%b", "a%%b");
}

// The formatter's own rules, which differ from C's printf.
TEST(Format, OwnRules) {
    // '#' gives hexadecimal zero its prefix whenever the precision is above 0.
    expect_out("0x0", "%#x", 0);
    expect_out("", "%#.0x", 0);
    expect_out("0x00", "%#.2x", 0);
    // %p: a 64-bit value, precision 16 by default, "0x" only with '#'.
    expect_out("0000000000000012", "%p", 0x12ull);
    expect_out("0x0000000000000012", "%#p", 0x12ull);
    expect_out("12", "%.0p", 0x12ull);
    expect_out("ffffffffffffffff", "%p", ~0ull);
    // A null string prints "(null)" only when the precision allows 6 bytes.
    expect_out("(null)", "%s", static_cast<const char*>(nullptr));
    expect_out("", "%.3s", static_cast<const char*>(nullptr));
    expect_out("(null)", "%ls", static_cast<const char16_t*>(nullptr));
    expect_out("  (null)", "%8s", static_cast<const char*>(nullptr));
    // A character that is not a conversion ends the output.
    for (const char* f : {"ab%fcd", "ab%qcd", "ab%ncd", "ab%ecd", "ab%5%cd", "ab%", "ab%l"})
        expect_out("ab", f, 1);
    // %c stores any byte, NUL included.
    expect_out(std::string("a\0b", 3), "a%cb", 0);
}

TEST(Format, Utf16TextAsUtf8) {
    const char16_t e_euro[] = {0x00e9, 0x20ac, 0};
    expect_out("\xc3\xa9\xe2\x82\xac", "%ls", e_euro);
    expect_out("\xc3\xa9", "%.4ls", e_euro);
    expect_out("  \xc3\xa9\xe2\x82\xac", "%7ls", e_euro);
    const char16_t lone_high[] = {0xd800, 0};
    expect_out("\xef\xbf\xbd", "%ls", lone_high);
    const char16_t lone_low[] = {0xdc00, u'x', 0};
    expect_out("\xef\xbf\xbdx", "%ls", lone_low);
    // A high surrogate needs 4 bytes of room even when no low one follows.
    expect_out("", "%.3ls", lone_high);
    const char16_t pair[] = {0xd83d, 0xde00, 0};
    expect_out("\xf0\x9f\x98\x80", "%ls", pair);
    expect_out("", "%.3ls", pair);
    expect_out("\xc3\xa9", "%lc", 0xe9);
    expect_out("\xef\xbf\xbd", "%lc", 0xdc01);
    expect_out("a", "%lc", 0x10061);  // the low 16 bits only

    // A character that does not fit is not stored in part: a NUL goes where
    // its first byte would be, and all of its bytes are counted.
    char buf[8];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(5, boot_format::snprintf(buf, 4, "%ls", e_euro));
    EXPECT_EQ(0, std::memcmp(buf, "\xc3\xa9\0\0\x55", 5));
    // A character whose last byte would take the terminating NUL's place
    // does not fit either.
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(6, boot_format::snprintf(buf, 3, "a%ls", e_euro));
    EXPECT_EQ(0, std::memcmp(buf, "a\0\0\x55", 4));
}

TEST(Format, TruncationAndCountOnly) {
    char buf[16];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(6, boot_format::snprintf(buf, 4, "%s", "abcdef"));
    EXPECT_EQ(0, std::memcmp(buf, "abc\0\x55", 5));
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(6, boot_format::snprintf(buf, 0, "%s", "abcdef"));
    EXPECT_EQ(0x55, static_cast<unsigned char>(buf[0]));
    EXPECT_EQ(6, boot_format::snprintf(nullptr, 0, "%s", "abcdef"));
}

// The caller's argument list is not consumed.
int twice(char* a, char* b, const char* format, ...) {
    va_list args;
    va_start(args, format);
    boot_format::vsnprintf(a, 32, format, args);
    const int n = boot_format::vsnprintf(b, 32, format, args);
    va_end(args);
    return n;
}

TEST(Format, VsnprintfLeavesTheCallersListAlone) {
    char a[32], b[32];
    EXPECT_EQ(7, twice(a, b, "%d-%s", 123, "abc"));
    EXPECT_STREQ("123-abc", a);
    EXPECT_STREQ("123-abc", b);
}

// Widths that the int arguments can express in full: the most negative
// width (whose magnitude has no int form) and results beyond INT32_MAX.
TEST(Format, ExtremeWidthsAreCountedWithoutOverrun) {
    char buf[8];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(INT32_MAX, boot_format::snprintf(buf, 4, "%*d", INT_MIN, 7));  // 2^31 bytes, reported as INT32_MAX
    EXPECT_EQ(0, std::memcmp(buf, "7  \0\x55", 5));
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(INT32_MAX, boot_format::snprintf(buf, 4, "%*d", INT32_MAX, 7));
    EXPECT_EQ(0, std::memcmp(buf, "   \0\x55", 5));
    // Two full-width fields: 2^32 bytes; the result must still say "cut".
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(INT32_MAX, boot_format::snprintf(buf, 4, "%*d%*d%d", INT32_MAX, 1, INT32_MAX, 2, 3));
    EXPECT_EQ(0, std::memcmp(buf, "   \0\x55", 5));
    EXPECT_EQ(INT32_MAX, boot_format::snprintf(buf, 4, "%.*u", INT32_MAX, 5u));
    EXPECT_EQ(0, std::memcmp(buf, "000\0\x55", 5));
}

// Decimal digits come from base-10000 groups formed with multiplications;
// the group sums run close to the limit of the division by multiplication,
// so check every boundary of the 16-bit parts and a million random values.
TEST(Format, DecimalMatchesTheCLibrary) {
    std::vector<unsigned long long> values = {0, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
                                              0xffffffffull, 0x100000000ull, 10000000000000000000ull,
                                              9999999999999999999ull, ~0ull};
    for (int shift = 0; shift < 64; ++shift) {
        const unsigned long long p = 1ull << shift;
        values.insert(values.end(), {p - 1, p, p + 1, ~p});
    }
    for (unsigned long long a : {0ull, 0xffffull})
        for (unsigned long long b : {0ull, 0xffffull})
            for (unsigned long long c : {0ull, 0xffffull})
                for (unsigned long long d : {0ull, 0xffffull}) values.push_back(a << 48 | b << 32 | c << 16 | d);
    unsigned long long x = 1;
    for (int i = 0; i < 20; ++i, x *= 10) values.insert(values.end(), {x - 1, x, x + 1});
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 1000000; ++i) values.push_back(rng() >> (rng() % 64));

    char mine[32], host[32];
    for (unsigned long long v : values) {
        boot_format::snprintf(mine, sizeof mine, "%llu", v);
        std::snprintf(host, sizeof host, "%llu", v);
        ASSERT_STREQ(host, mine) << v;
    }
}

// ---------------------------------------------------------------------------
// Differential run.  Each generated case is one conversion with random
// flags, width, precision and length between literal texts, formatted by
// both formatters at several buffer sizes.  Deliberate differences from
// C's printf are kept out of the comparison, each for its reason:
//   * '#' with x/X/p and the value 0: the prefix is printed whenever the
//     precision is above 0 (C prints none for 0); those cases are skipped
//     here and pinned in OwnRules.
//   * %p: a 64-bit value with precision 16 by default and no "0x" without
//     '#' -- compared with C's %llx with that precision; the '0' flag is
//     not generated with %p when no precision is given, since C cancels
//     the zero fill when the precision is explicit.
//   * %ls/%lc: UTF-16 units against C's wchar_t in a UTF-8 locale, so lone
//     surrogates (U+FFFD here, an encoding error in C) and %lc of 0 are not
//     generated; when a multi-byte character is cut by the buffer size, C
//     stores its leading bytes while this formatter stores a NUL in its
//     place, so cut outputs of these conversions are checked for that rule
//     instead of compared.
//   * Conversions that end the output ('%' after flags, f, n, ...) are not
//     in C's set of defined behaviour; OwnRules pins them.
//   * Width and precision stay small enough that outputs fit the comparison
//     buffers; extreme widths are in ExtremeWidthsAreCountedWithoutOverrun.

enum class arg_kind { signed_int, unsigned_int, pointer, byte_char, wide_char, text, wide_text };

struct generated {
    std::string mine, host;  // the two format strings
    std::vector<int> stars;  // '*' arguments
    arg_kind kind;
    long long integer = 0;
    bool wide_integer = false;  // l or ll
    const char* text = nullptr;
    std::u16string wide;
    std::wstring host_wide;
};

const char* const literals[] = {"", "", "ab", "x=", "%%", " [", "\xc3\xa9", "end\n"};

std::u16string random_utf16(std::mt19937_64& rng, std::wstring& host) {
    std::u16string units;
    host.clear();
    const int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
        switch (rng() % 5) {
            case 0: {
                const char16_t c = static_cast<char16_t>(0x20 + rng() % 0x5f);
                units += c;
                host += static_cast<wchar_t>(c);
                break;
            }
            case 1: {
                const char16_t c = static_cast<char16_t>(0x80 + rng() % 0x780);
                units += c;
                host += static_cast<wchar_t>(c);
                break;
            }
            case 2: case 3: {
                char16_t c;
                do c = static_cast<char16_t>(0x800 + rng() % 0xf7ff);
                while (c >= 0xd800 && c <= 0xdfff);
                units += c;
                host += static_cast<wchar_t>(c);
                break;
            }
            default: {
                const uint32_t cp = 0x10000 + static_cast<uint32_t>(rng() % 0x100000);
                units += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
                units += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
                host += static_cast<wchar_t>(cp);
                break;
            }
        }
    }
    return units;
}

long long random_integer(std::mt19937_64& rng) {
    static const long long edges[] = {0, 1, -1, 7, 8, 10, 255, 256, 300, -128, 65535, 70000, INT_MAX, INT_MIN,
                                      UINT_MAX, LLONG_MAX, LLONG_MIN, 0x12};
    if (rng() % 4 == 0) return edges[rng() % (sizeof edges / sizeof edges[0])];
    return static_cast<long long>(rng() >> (rng() % 64));
}

generated generate(std::mt19937_64& rng, bool wide_ok) {
    static const char* const convs[] = {"d", "i", "u", "o", "x", "X", "p", "c", "s", "lc", "ls"};
    for (;;) {
        generated g;
        std::string conv;
        do conv = convs[rng() % 11];
        while (!wide_ok && conv[0] == 'l');
        const char c = conv.back();

        std::string flags;
        for (int i = static_cast<int>(rng() % 5); i > 0; --i) flags += "-+ #0"[rng() % 5];
        std::string width;
        switch (rng() % 3) {
            case 1: width = std::to_string(1 + rng() % 30); break;
            case 2: width = "*"; g.stars.push_back(static_cast<int>(rng() % 61) - 30); break;
            default: break;
        }
        std::string precision;
        bool has_precision = false;
        switch (rng() % 4) {
            case 1: precision = "."; has_precision = true; break;
            case 2: precision = "." + std::to_string(rng() % 26); has_precision = true; break;
            case 3: {
                precision = ".*";
                const int p = static_cast<int>(rng() % 31) - 5;
                g.stars.push_back(p);
                has_precision = p >= 0;
                break;
            }
            default: break;
        }
        std::string host_precision = precision;
        const bool alt = flags.find('#') != std::string::npos;

        std::string mine_conv = conv, host_conv = conv;
        if (std::strchr("diuoxX", c)) {
            static const char* const lengths[] = {"", "", "hh", "h", "l", "ll"};
            const std::string len = lengths[rng() % 6];
            mine_conv = host_conv = len + c;
            g.kind = (c == 'd' || c == 'i') ? arg_kind::signed_int : arg_kind::unsigned_int;
            g.wide_integer = len == "l" || len == "ll";
            g.integer = random_integer(rng);
            if (!g.wide_integer) g.integer = static_cast<int>(g.integer);
            const uint64_t mask = len == "hh" ? 0xff : len == "h" ? 0xffff : g.wide_integer ? ~0ull : 0xffffffffull;
            if ((c == 'x' || c == 'X') && alt && (g.integer & mask) == 0) continue;  // own rule: "0x0"
        } else if (c == 'p') {
            g.kind = arg_kind::pointer;
            g.integer = random_integer(rng);
            host_conv = "llx";
            if (!has_precision) {
                // Default precision 16: given to C explicitly, so C's zero
                // fill (cancelled by a precision) is not generated.
                if (precision == ".*") g.stars.pop_back();
                precision = "";
                host_precision = ".16";
                flags.erase(std::remove(flags.begin(), flags.end(), '0'), flags.end());
            }
            if (alt && g.integer == 0) continue;  // own rule: "0x0..."
        } else if (conv == "c") {
            g.kind = arg_kind::byte_char;
            g.integer = static_cast<int>(rng() % 256);
        } else if (conv == "lc") {
            g.kind = arg_kind::wide_char;
            do g.integer = static_cast<long long>(1 + rng() % 0xfffe);
            while (g.integer >= 0xd800 && g.integer <= 0xdfff);
        } else if (conv == "s") {
            static const char* const texts[] = {"", "a", "hello", "hello, world", "\xc3\xa9t\xc3\xa9", nullptr};
            g.kind = arg_kind::text;
            g.text = texts[rng() % 6];
        } else {
            g.kind = arg_kind::wide_text;
            g.wide = random_utf16(rng, g.host_wide);
        }

        const std::string before = literals[rng() % 8], after = literals[rng() % 8];
        g.mine = before + "%" + flags + width + precision + mine_conv + after;
        g.host = before + "%" + flags + width + host_precision + host_conv + after;
        return g;
    }
}

// Calls a formatter with the '*' arguments and then the value.
template <class F, class V>
int call(F f, char* buf, size_t size, const std::string& format, const std::vector<int>& stars, V value) {
    switch (stars.size()) {
        case 0: return f(buf, size, format.c_str(), value);
        case 1: return f(buf, size, format.c_str(), stars[0], value);
        default: return f(buf, size, format.c_str(), stars[0], stars[1], value);
    }
}

struct both_result {
    int mine, host;
};

template <class VM, class VH>
both_result run_both(const generated& g, char* mine_buf, char* host_buf, size_t size, VM mine_value, VH host_value) {
    auto mine_f = [](auto... a) { return boot_format::snprintf(a...); };
    auto host_f = [](auto... a) { return std::snprintf(a...); };
    return {call(mine_f, mine_buf, size, g.mine, g.stars, mine_value),
            call(host_f, host_buf, size, g.host, g.stars, host_value)};
}

both_result dispatch(const generated& g, char* m, char* h, size_t size) {
    switch (g.kind) {
        case arg_kind::signed_int:
        case arg_kind::unsigned_int:
            if (g.wide_integer)
                return run_both(g, m, h, size, g.integer, g.integer);
            return run_both(g, m, h, size, static_cast<int>(g.integer), static_cast<int>(g.integer));
        case arg_kind::pointer:
            return run_both(g, m, h, size, static_cast<unsigned long long>(g.integer),
                            static_cast<unsigned long long>(g.integer));
        case arg_kind::byte_char: return run_both(g, m, h, size, static_cast<int>(g.integer), static_cast<int>(g.integer));
        case arg_kind::wide_char:
            return run_both(g, m, h, size, static_cast<int>(g.integer), static_cast<wint_t>(g.integer));
        case arg_kind::text: return run_both(g, m, h, size, g.text, g.text);
        case arg_kind::wide_text: return run_both(g, m, h, size, g.wide.c_str(), g.host_wide.c_str());
    }
    return {-2, -2};
}

TEST(Format, DifferentialAgainstTheCLibrary) {
    const bool wide_ok = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
    std::mt19937_64 rng(20240611);
    constexpr size_t kBuf = 600;
    for (int iter = 0; iter < 20000; ++iter) {
        const generated g = generate(rng, wide_ok);
        char m[kBuf], h[kBuf];
        std::memset(m, 0xa5, kBuf);
        std::memset(h, 0xa5, kBuf);
        const both_result full = dispatch(g, m, h, kBuf - 16);
        ASSERT_GE(full.host, 0) << g.host;
        ASSERT_EQ(full.host, full.mine) << g.mine << " / " << g.host;
        ASSERT_EQ(0, std::memcmp(m, h, kBuf)) << g.mine << ": [" << m << "] / " << g.host << ": [" << h << "]";
        const std::string whole(m, static_cast<size_t>(full.mine));

        const size_t n = static_cast<size_t>(full.mine);
        const bool wide = g.kind == arg_kind::wide_char || g.kind == arg_kind::wide_text;
        for (size_t size : {size_t{0}, size_t{1}, n, n + 1, static_cast<size_t>(rng() % (n + 2))}) {
            std::memset(m, 0xa5, kBuf);
            std::memset(h, 0xa5, kBuf);
            const both_result r = dispatch(g, m, h, size);
            ASSERT_EQ(full.mine, r.mine) << g.mine << " size " << size;
            ASSERT_EQ(full.host, r.host) << g.host << " size " << size;
            if (!wide || size > n) {
                ASSERT_EQ(0, std::memcmp(m, h, kBuf)) << g.mine << " size " << size;
            } else {
                // Cut UTF-8: the stored text is a prefix of the whole output;
                // it is either C's cut (a literal byte string may be cut
                // anywhere) or stops before the lead byte of a character
                // that did not fit; nothing is written at or beyond size.
                for (size_t i = size; i < kBuf; ++i) ASSERT_EQ('\xa5', m[i]) << g.mine << " size " << size;
                if (size == 0) continue;
                const size_t stored = strnlen(m, size);
                ASSERT_LT(stored, size);
                ASSERT_EQ(0, std::memcmp(m, whole.data(), stored)) << g.mine << " size " << size;
                ASSERT_TRUE((stored == size - 1 && std::memcmp(m, h, size) == 0) ||
                            static_cast<unsigned char>(whole[stored]) >= 0xc0)
                    << g.mine << " size " << size;
            }
        }
    }
    std::setlocale(LC_ALL, "C");
}

}  // namespace
