// Kernel command-line lookup and number parsing.
#include "base/cmdline.h"

#include <limits.h>

#include "handoff.h"
#include "hw.h"
#include "libc.h"

namespace {

// Blanks for the two lookups: every byte from 0x01 to 0x20 (NUL ends the
// string).
inline bool lookup_blank(unsigned char c) { return c >= 0x01 && c <= 0x20; }

// End of the scan window of a lookup that starts at s.
inline const char* window_end(const char* s) {
    // The window is counted from the aligned-down address, so a string at 0x20005 is scanned up to
    // 0x30000, which is 0xfffb bytes.
    const uintptr_t start = reinterpret_cast<uintptr_t>(s);
    return reinterpret_cast<const char*>((start & ~uintptr_t(15)) + cmdline_scan_window);
}

// Value of a digit character, or 16 when it is none.
inline unsigned digit_value(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 16 is not below any base up to 16, so accumulate needs a single comparison to stop on a
    // character that is no digit.
    return 16;
}

// Base choice and prefix of parse_ulong and parse_ulong_strict.
const char* choose_base(const char* s, unsigned* base) {
    if (*base == 0) {
        // Automatic base takes the prefix only with a hex digit behind it: "0xg" is read as octal
        // 0 and parsing stops at the "x".
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
            *base = 16;
            return s + 2;
        }
        *base = s[0] == '0' ? 8 : 10;
        return s;
    }
    // An explicit base 16 drops the prefix without looking at what follows, so "0x" alone gives no
    // digits and an end behind the "x".
    if (*base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return s + 2;
    return s;
}

// Accumulates the digits at s; *overflow is set when the value passes
// 64 bits (the digits are still consumed).
const char* accumulate(const char* s, unsigned base, uint64_t* value, unsigned* digits, bool* overflow) {
    uint64_t v = 0;
    unsigned n = 0;
    bool over = false;
    for (;; ++s) {
        const unsigned d = digit_value(*s);
        if (d >= base) break;
        ++n;
        // Once over is set the arithmetic is skipped and v holds a wrapped value, so callers must
        // test the overflow flag before they use the value.
        if (!over && (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v))) over = true;
    }
    *value = v;
    *digits = n;
    *overflow = over;
    return s;
}

}  // namespace

// A single pass with three states. Positions count from one so that 0 can mean absent: "debug" in
// "quiet debug" is found at 7.
int32_t find_option_flag(const char* string, const char* option) {
    if (!string) return -1;
    enum { word_start, compare, skip_word } state = word_start;
    const char* const end = window_end(string);
    const char* opt = option;
    int32_t pos = 0;
    for (const char* p = string; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (state) {
            case word_start:
                if (c == 0) return 0;
                if (lookup_blank(c)) continue;
                pos = static_cast<int32_t>(p - string) + 1;
                opt = option;
                state = compare;
                [[fallthrough]];
            case compare:
                // The option has matched in full here, and the word must end too: "debugfs" does
                // not count as "debug". NUL ends a word as well, so the last word can match.
                if (*opt == 0) {
                    if (c == 0 || lookup_blank(c)) return pos;
                } else if (c == 0) {
                    return 0;
                } else if (static_cast<unsigned char>(*opt) == c) {
                    ++opt;
                    continue;
                }
                // The byte that broke the match is looked at again as part of the skipped word; if
                // it is a blank, the word is already over and the next one can start.
                state = skip_word;
                [[fallthrough]];
            case skip_word:
                if (c == 0) return 0;
                if (lookup_blank(c)) state = word_start;
                continue;
        }
    }
    return 0;
}

// The scan goes on after a match, so a later word replaces an earlier one: "a=1 a=22" leaves "22"
// and returns 2. A result of 0 is an empty value, distinct from -1.
int32_t find_option_value(const char* string, const char* option, char* buffer, int32_t size) {
    if (!string) return -1;
    enum { word_start, compare, skip_word, copy_value } state = word_start;
    const char* const end = window_end(string);
    const char* opt = option;
    int32_t result = -1;
    int32_t stored = 0;
    for (const char* p = string; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == 0) break;
        switch (state) {
            case word_start:
                if (lookup_blank(c)) continue;
                opt = option;
                state = compare;
                [[fallthrough]];
            case compare:
                if (c == '=' && *opt == 0) {
                    state = copy_value;
                    stored = 0;
                    result = 0;
                } else if (lookup_blank(c)) {
                    state = word_start;
                } else if (*opt != 0 && static_cast<unsigned char>(*opt) == c) {
                    ++opt;
                } else {
                    state = skip_word;
                }
                continue;
            case skip_word:
                if (lookup_blank(c)) state = word_start;
                continue;
            case copy_value:
                if (lookup_blank(c)) {
                    state = word_start;
                    continue;
                }
                // Characters that do not fit are still counted. With size 4, "abcdef" stores "abc"
                // and returns 6, so a result of size or more tells the caller that the value was
                // cut.
                if (stored < size - 1) buffer[stored++] = static_cast<char>(c);
                ++result;
                continue;
        }
    }
    // With size 0 neither this line nor the copy above writes to the buffer.
    if (size > 0) buffer[stored] = 0;
    return result;
}

int32_t cmdline_option_flag(const char* option) {
    const uint64_t addr = cmdline_address();
    // Address 0 must become a null string, so that a missing command line gives -1 and not 0 for
    // an absent flag.
    return find_option_flag(addr ? static_cast<const char*>(hw::phys_ptr(addr)) : nullptr, option);
}

int32_t cmdline_option_value(const char* option, char* buffer, int32_t size) {
    const uint64_t addr = cmdline_address();
    return find_option_value(addr ? static_cast<const char*>(hw::phys_ptr(addr)) : nullptr, option, buffer, size);
}

// Blanks inside quotes do not end a token: name="a b" next yields the name, the value a b without
// its quotes, and a pointer to next.
char* split_param(char* string, char** name, char** value) {
    char* args = string;
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        ++args;
        // in_quote toggles during the scan, while quoted remembers that the token opened with a
        // quote whose closing partner has to be removed.
        in_quote = quoted = true;
    }
    size_t i = 0, equals = 0;
    for (; args[i]; ++i) {
        if (char_is_space(args[i]) && !in_quote) break;
        // Index 0 doubles as "none seen", so a leading "=" belongs to the name: "=a=b" splits into
        // "=a" and "b".
        if (equals == 0 && args[i] == '=') equals = i;
        if (args[i] == '"') in_quote = !in_quote;
    }
    *name = args;
    char* const last = args + i - 1;  // the token's last character, read only when it exists
    if (equals) {
        args[equals] = 0;
        *value = args + equals + 1;
        if (**value == '"') {
            ++*value;
            if (*last == '"') *last = 0;
        } else if (quoted && *last == '"') {
            *last = 0;
        }
    } else {
        *value = nullptr;
        if (quoted && *last == '"') *last = 0;
    }
    // At the end of the string the terminating NUL is returned, which a caller can test to stop
    // its loop.
    if (args[i] == 0) return args + i;
    args[i] = 0;
    return skip_blanks(args + i + 1);
}

bool list_has_word(const char* list, const char* word) {
    if (!list || !*list) return false;
    const size_t len = strlen(word);
    for (const char* p = list;;) {
        size_t k = 0;
        while (k < len && p[k] && p[k] == word[k]) ++k;
        // The element must end where the word does, so "ab" is not found in "abc,d". p[len] is
        // read only after len characters matched, which keeps the read inside the string.
        if (k == len && (p[len] == 0 || p[len] == ',')) return true;
        while (*p && *p != ',') ++p;
        if (!*p) return false;
        ++p;
    }
}

const char* skip_blanks(const char* string) {
    while (char_is_space(*string)) ++string;
    return string;
}

// Without digits the result is 0 and *end shows that nothing was consumed. On overflow *end still
// lies behind the whole number, because accumulate runs through the remaining digits.
uint64_t parse_ulong(const char* string, const char** end, unsigned base) {
    const char* s = choose_base(string, &base);
    uint64_t value;
    unsigned digits;
    bool overflow;
    s = accumulate(s, base, &value, &digits, &overflow);
    if (end) *end = s;
    return overflow ? UINT64_MAX : value;
}

int64_t parse_long(const char* string, const char** end, unsigned base) {
    if (*string == '-') {
        const uint64_t mag = parse_ulong(string + 1, end, base);
        // This also covers a magnitude of exactly 2^63, whose signed conversion could not be
        // negated; INT64_MIN is then the exact result.
        if (mag > uint64_t(INT64_MAX)) return INT64_MIN;
        return -static_cast<int64_t>(mag);
    }
    const uint64_t v = parse_ulong(string, end, base);
    return v > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

int parse_ulong_strict(const char* string, unsigned base, uint64_t* result) {
    const char* s = string;
    if (*s == '+') ++s;
    s = choose_base(s, &base);
    uint64_t value;
    unsigned digits;
    bool overflow;
    s = accumulate(s, base, &value, &digits, &overflow);
    // Overflow is tested first, so a number that is too large gives -34 even when other characters
    // follow it.
    if (overflow) return cmdline_erange;
    if (digits == 0) return cmdline_einval;
    if (*s == '\n') ++s;
    if (*s) return cmdline_einval;
    *result = value;
    return 0;
}

// The number is parsed before the suffix, so in hex an "E" is a digit: "0x1E" is 30, while "64K"
// is 64 << 10 = 65536.
uint64_t parse_suffixed_size(const char* string, const char** end) {
    const char* s;
    uint64_t value = parse_ulong(string, &s, 0);
    unsigned shift = 0;
    switch (*s) {
        case 'E': case 'e': shift = 60; break;
        case 'P': case 'p': shift = 50; break;
        case 'T': case 't': shift = 40; break;
        case 'G': case 'g': shift = 30; break;
        case 'M': case 'm': shift = 20; break;
        case 'K': case 'k': shift = 10; break;
    }
    if (shift) {
        ++s;
        // The limit is compared before shifting, since the lost bits could not be seen afterwards:
        // for "16E" it is 15, so the result is UINT64_MAX.
        value = value > (UINT64_MAX >> shift) ? UINT64_MAX : value << shift;
    }
    if (end) *end = s;
    return value;
}

int parse_int_item(const char** string, int* value) {
    const char* s = *string;
    if (!s || !*s) return 0;
    const bool negative = *s == '-';
    if (negative) ++s;
    const char* after;
    uint64_t v = parse_ulong(s, &after, 0);
    // *string has not moved yet, so an item without digits leaves the caller at its start, before
    // any "-".
    if (after == s) return 0;
    if (negative) v = 0 - v;
    if (value) *value = static_cast<int>(static_cast<uint32_t>(v));
    *string = after;
    if (*after == ',') {
        ++*string;
        return 2;
    }
    if (*after == '-') return 3;
    return 1;
}

const char* parse_int_list(const char* string, int count, int* ints) {
    // With count 0 every item is parsed into ints[0], which the count
    // overwrites at the end: the list is only counted.
    const int64_t limit = count > 0 ? count : INT64_MAX;
    // i is the next slot to fill. It starts at 1 because ints[0] is kept for the count; "1,3-5"
    // with count 10 ends as 4, 1, 3, 4, 5.
    int64_t i = 1;
    int64_t n = 0;
    const char* s = string;
    for (;;) {
        if (i >= limit) {
            n = i - 1;
            break;
        }
        int* slot = count > 0 ? &ints[i] : &ints[0];
        const int kind = parse_int_item(&s, slot);
        // Slot i got no number, so it is not counted: "1,2," gives 2 entries.
        if (kind == 0) {
            n = i - 1;
            break;
        }
        if (kind == 1) {
            n = i;
            break;
        }
        if (kind == 2) {
            ++i;
            continue;
        }
        // A range a-b: a, a + 1, ... up to b - 1 here; b is the next item.
        ++s;
        const int64_t a = *slot;
        // s stays on b, so the next round parses it again as an ordinary item, and b may itself be
        // followed by a comma or another range.
        const int64_t b = parse_long(s, nullptr, 0);
        int64_t span;
        if (__builtin_sub_overflow(b, a, &span)) span = INT64_MAX;  // b huge, a negative
        // A falling range such as 5-3 ends the list, and its first number, though already stored,
        // is left out of the count.
        if (span < 0) {
            n = i - 1;
            break;
        }
        if (count > 0) {
            const int64_t room = count - i;
            for (int64_t k = 0; k < span && k < room; ++k) ints[i + k] = static_cast<int>(a + k);
        }
        // Comparing span with the remaining distance avoids computing i + span, which could
        // overflow when span is INT64_MAX.
        i = span > limit - i ? limit : i + span;
    }
    // The count never claims more entries than the array holds.
    if (count > 0 && n > count - 1) n = count - 1;
    if (n > INT_MAX) n = INT_MAX;
    ints[0] = static_cast<int>(n);
    return s;
}

uint64_t cmdline_address() {
    const kernel_handoff_page* page = active_handoff_page;
    if (!page) return 0;
    return join_halves(page->header_copy.cmdline_addr_lo, page->cmdline_addr_hi);
}
