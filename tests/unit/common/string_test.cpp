// The image's own standard memory and string routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libc.h"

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
