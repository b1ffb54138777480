// Kernel command-line lookup and number parsing.
//
// The lookups find whole-word flags and name=value words on the boot command
// line, whose address comes from the hand-off page in use; the same
// routines also run on any NUL-terminated string.  The parsers read numbers
// with automatic base, suffixed sizes, strict numbers with error codes, and
// integer lists with ranges.  Everything works in place, without allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Character classes, ISO 8859-1.
enum char_class : uint8_t {
    char_class_upper = 0x01,
    char_class_lower = 0x02,
    char_class_digit = 0x04,
    char_class_control = 0x08,
    char_class_punct = 0x10,
    char_class_space = 0x20,
    char_class_hex = 0x40,
    char_class_hard_space = 0x80,
};

struct char_class_map {
    uint8_t bits[256];
    constexpr uint8_t operator[](unsigned char c) const { return bits[c]; }
};

namespace cmdline_detail {

constexpr char_class_map build_char_class_table() {
    char_class_map t{};
    for (int c = 0; c < 256; ++c) {
        uint8_t b = 0;
        if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde)) b |= char_class_upper;
        if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xf6) || (c >= 0xf8 && c <= 0xff)) b |= char_class_lower;
        if (c >= '0' && c <= '9') b |= char_class_digit;
        if (c <= 0x1f || c == 0x7f) b |= char_class_control;
        if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
            (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
            b |= char_class_punct;
        if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) b |= char_class_space;
        if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) b |= char_class_hex;
        if (c == 0x20 || c == 0xa0) b |= char_class_hard_space;
        t.bits[c] = b;
    }
    return t;
}

}  // namespace cmdline_detail

// One set of class bits per character code.
inline constexpr char_class_map char_class_table = cmdline_detail::build_char_class_table();

static_assert(char_class_table['A'] == (char_class_upper | char_class_hex));
static_assert(char_class_table['z'] == char_class_lower);
static_assert(char_class_table['7'] == char_class_digit);
static_assert(char_class_table['\t'] == (char_class_control | char_class_space));
static_assert(char_class_table[' '] == (char_class_space | char_class_hard_space));
static_assert(char_class_table[0xa0] == (char_class_space | char_class_hard_space));
static_assert(char_class_table[0x85] == 0 && char_class_table[0x9f] == 0);
static_assert(char_class_table[0xd7] == char_class_punct && char_class_table[0xf7] == char_class_punct);
static_assert(char_class_table[0xdf] == char_class_lower && char_class_table[0xde] == char_class_upper);
static_assert(char_class_table[0x7f] == char_class_control && char_class_table['~'] == char_class_punct);

inline bool char_is_space(char c) { return char_class_table[static_cast<unsigned char>(c)] & char_class_space; }

// The lookups read at most this many bytes from the string's start aligned
// down to 16.
constexpr uint64_t cmdline_scan_window = 0x10000;

// Error numbers of the strict parser.
constexpr int cmdline_einval = -22;
constexpr int cmdline_erange = -34;

// The boot command line: cmdline_addr_lo | cmdline_addr_hi << 32 of the
// hand-off page in use; 0 when there is none (or no page).
uint64_t cmdline_address();

// find_option_flag / find_option_value on the boot command line.
int32_t cmdline_option_flag(const char* option);
int32_t cmdline_option_value(const char* option, char* buffer, int32_t size);

// One-based position of the first whole-word occurrence of option; 0 when
// absent; -1 when string is null.
int32_t find_option_flag(const char* string, const char* option);

// Length of the value of the last word option=value, copied into buffer cut
// to size - 1 characters and NUL-terminated (an absent option leaves an
// empty string); the full length is returned even when cut.  -1 when there
// is no such word or string is null (the buffer is untouched then).
int32_t find_option_value(const char* string, const char* option, char* buffer, int32_t size);

// Cuts the next token of a writable string in place into name and value
// (value null when the token has no "="), removing double quotes; returns
// where the next token starts.
char* split_param(char* string, char** name, char** value);

// Whether the comma-separated list has word as one of its elements.
bool list_has_word(const char* list, const char* word);

// First character without the white-space class.
const char* skip_blanks(const char* string);
inline char* skip_blanks(char* string) {
    return const_cast<char*>(skip_blanks(static_cast<const char*>(string)));
}

// Unsigned number in base 2 to 16, or 0 for automatic base ("0x" hex,
// leading "0" octal, else decimal).  A value too large for 64 bits gives
// UINT64_MAX.  *end (when end is not null) gets the first unused character.
uint64_t parse_ulong(const char* string, const char** end, unsigned base);

// parse_ulong with an optional leading "-"; clamped to the signed range.
int64_t parse_long(const char* string, const char** end, unsigned base);

// The whole string must be a number (an optional leading "+", digits, one
// optional line feed): 0 and *result set, -22 on bad input, -34 when the
// value does not fit in 64 bits.  *result is untouched on failure.
int parse_ulong_strict(const char* string, unsigned base, uint64_t* result);

// parse_ulong (automatic base) with one optional suffix K, M, G, T, P or E
// (either case) multiplying by 2^10 ... 2^60.  A product beyond 64 bits
// gives UINT64_MAX.
uint64_t parse_suffixed_size(const char* string, const char** end);

// One item of an integer list: 0 at the end (or no digits), 1 for the last
// item, 2 when a "," follows (stepped over), 3 when a "-" (range) follows
// (left in place).  *string moves past the number.
int parse_int_item(const char** string, int* value);

// Fills ints[1..count-1] from a comma-separated list of numbers and ranges
// a-b and stores how many in ints[0]; with count 0 it only counts (ints[0]
// alone is written).  Returns where parsing stopped.
const char* parse_int_list(const char* string, int count, int* ints);
