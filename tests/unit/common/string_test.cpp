// The image's own standard memory and string routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/early_console.h"
#include "libc.h"
#include "sim/sim_machine.h"

namespace {

TEST(ImageString, MemsetAndMemmoveAtEveryAlignment) {
    for (size_t off = 0; off < 9; ++off) {
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 64u}) {
            unsigned char a[128], b[128];
            std::memset(a, 0x11, sizeof a);
            std::memset(b, 0x11, sizeof b);
            boot_memset(a + off, 0xa5, n);
            std::memset(b + off, 0xa5, n);
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << off << " " << n;
            for (int shift : {-5, -1, 1, 3, 8, 13}) {
                for (size_t i = 0; i < sizeof a; ++i) a[i] = b[i] = static_cast<unsigned char>(i * 7);
                const size_t dst = 16 + off, src = static_cast<size_t>(16 + static_cast<int>(off) + shift);
                boot_memmove(a + dst, a + src, n);
                std::memmove(b + dst, b + src, n);
                ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << off << " " << n << " " << shift;
            }
        }
    }
}

// Long runs take the string-instruction paths: memset past its alignment
// head, memmove forwards (any overlap with the destination below) and
// backwards (in chunks no longer than the distance, or word by word when
// the distance is short).  Every byte, including those around the run,
// must come out as the C library's routines leave them.
TEST(ImageString, LongMemsetAndMemmoveInBothDirections) {
    // memmove's copies never overlap themselves: memcpy, which would warn
    // on the console of such a copy, stays silent.
    sim::machine& m = sim::reset();
    active_port_io = {};
    auto& uart = m.add_uart(0x3f8);
    uart_configure(0x3f8, 115200);
    std::vector<unsigned char> a(240000), b(240000);
    auto fill = [&] {
        for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<unsigned char>(i * 7 + i / 251);
    };
    for (size_t off : {0u, 1u, 5u, 8u}) {
        for (size_t n : {511u, 512u, 519u, 4099u, 65536u + 13u}) {
            fill();
            EXPECT_EQ(boot_memset(a.data() + 1000 + off, 0x5a, n), a.data() + 1000 + off);
            std::memset(b.data() + 1000 + off, 0x5a, n);
            ASSERT_EQ(a, b) << "memset " << off << " " << n;
            for (long shift : {-70000l, -4099l, -600l, -9l, -1l, 1l, 3l, 8l, 9l, 511l, 512l, 513l, 1000l, 4096l,
                               70000l}) {
                fill();
                unsigned char* dst = a.data() + 80000 + off;
                EXPECT_EQ(boot_memmove(dst, dst - shift, n), dst);
                std::memmove(b.data() + 80000 + off, b.data() + 80000 + off - shift, n);
                ASSERT_EQ(a, b) << "memmove " << off << " " << n << " " << shift;
            }
        }
    }
    EXPECT_EQ(uart.output, "");
    console_serial_port = 0;
}

TEST(ImageString, CompareAndSearch) {
    EXPECT_EQ(boot_memcmp("abc", "abd", 3), -1);
    EXPECT_EQ(boot_memcmp("\xff", "\x01", 1), 1);
    EXPECT_EQ(boot_memcmp("abc", "abd", 2), 0);
    EXPECT_EQ(boot_strlen(""), 0u);
    EXPECT_EQ(boot_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(boot_strnlen("ab", 8), 2u);
    EXPECT_EQ(boot_strcmp("abc", "abc"), 0);
    EXPECT_LT(boot_strcmp("ab", "abc"), 0);
    EXPECT_GT(boot_strcmp("\xe0", "a"), 0);
    EXPECT_EQ(boot_strncmp("abcx", "abcy", 3), 0);
    EXPECT_NE(boot_strncmp("abcx", "abcy", 4), 0);
    const char* s = "console=ttyS0 quiet";
    EXPECT_EQ(boot_strstr(s, "quiet"), s + 14);
    EXPECT_EQ(boot_strstr(s, ""), s);
    EXPECT_EQ(boot_strstr(s, "quiets"), nullptr);
    EXPECT_EQ(boot_strchr(s, '='), s + 7);
    EXPECT_EQ(boot_strchr(s, '\0'), s + std::strlen(s));
    EXPECT_EQ(boot_strchr(s, 'z'), nullptr);
}

}  // namespace
