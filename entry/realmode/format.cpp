// The setup's formatter: the conversions c s p n % o x X d i u, the flags
// "-+ #0", width and precision (also "*"), and the qualifiers h, l and L.
// Arguments are 32-bit values.
#include "rm.h"

namespace {

enum : int { zero_pad = 1, sign = 2, plus = 4, space = 8, left = 16, small = 32, special = 64 };

const char digits_table[] = "0123456789ABCDEF";

// n counts every character offered, stored or not, which gives callers the full length. The last
// slot stays free for a terminator, which the sink itself does not write.
struct sink {
    char* buf;
    int32_t size;
    int32_t n;
    void put(char c) {
        if (n < size - 1) buf[n] = c;
        ++n;
    }
};

// Columns for sign, prefix and digits are taken off width first; what is left is padding. "%+05d"
// with 42 goes from width 5 to 4 for the sign and to 2 for the digits, giving "+0042".
void put_number(sink& o, uint32_t value, int base, int32_t width, int32_t precision, int flags) {
    // Zeros on the right would change the number, so left alignment cancels zero padding.
    if (flags & left) flags &= ~zero_pad;
    const char pad = (flags & zero_pad) ? '0' : ' ';
    char sign_char = 0;
    if ((flags & sign) && static_cast<int32_t>(value) < 0) {
        sign_char = '-';
        // Unsigned negation also holds for the lowest value: 0x80000000 stays 0x80000000 and
        // prints as 2147483648.
        value = 0u - value;
    } else if (flags & plus) {
        sign_char = '+';
    } else if (flags & space) {
        sign_char = ' ';
    }
    if (sign_char) --width;
    if (flags & special) width -= base == 16 ? 2 : base == 8 ? 1 : 0;
    // Enough for base 8 and above: 32 bits take at most 11 octal digits.
    char tmp[12];
    int32_t count = 0;
    // ORing 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '0' to '9' alone, as they already
    // have that bit.
    const char lower = (flags & small) ? 0x20 : 0;
    // Digits come out lowest first and are printed backwards below. The body runs once even for 0,
    // so zero prints a digit.
    do {
        tmp[count++] = static_cast<char>(digits_table[value % base] | lower);
        value /= base;
    } while (value);
    // Precision is a minimum digit count: 42 with precision 5 gets three leading zeros, and -1
    // becomes 2.
    if (precision < count) precision = count;
    width -= precision;
    // Spaces go before the sign and prefix, zeros after them.
    if (!(flags & (zero_pad | left)))
        while (width-- > 0) o.put(' ');
    if (sign_char) o.put(sign_char);
    if (flags & special) {
        if (base == 8) {
            o.put('0');
        } else if (base == 16) {
            o.put('0');
            o.put(static_cast<char>('X' | lower));
        }
    }
    if (!(flags & left))
        while (width-- > 0) o.put(pad);
    while (count < precision--) o.put('0');
    while (count-- > 0) o.put(tmp[count]);
    while (width-- > 0) o.put(' ');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leaves f on the first character that is not a digit.
int32_t read_int(const char*& f) {
    int32_t v = 0;
    while (is_digit(*f)) v = v * 10 + (*f++ - '0');
    return v;
}

}  // namespace

// Stores characters only below end and writes no terminator. The result is pos plus the full
// length, so it lies past end when the output was cut.
char* format_number(char* pos, char* end, uint32_t value, int base, int32_t width, int32_t precision, int flags) {
    sink o{pos, static_cast<int32_t>(end - pos) + 1, 0};
    put_number(o, value, base, width, precision, flags);
    return pos + o.n;
}

// Characters, strings, %p, %n and %% are finished inside the switch and continue; the integer
// conversions break out to the shared code at the bottom.
int32_t format_vprint_n(char* buf, int32_t size, const char* fmt, va_list ap) {
    sink o{buf, size, 0};
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        int flags = 0;
        for (;;) {
            const char c = *++fmt;
            if (c == '-') flags |= left;
            else if (c == '+') flags |= plus;
            else if (c == ' ') flags |= space;
            else if (c == '#') flags |= special;
            else if (c == '0') flags |= zero_pad;
            else break;
        }
        // -1 means no width was given, which %p tells apart to choose its default of 8 zero-padded
        // digits.
        int32_t width = -1;
        if (is_digit(*fmt)) {
            width = read_int(fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = va_arg(ap, int32_t);
            if (width < 0) {
                width = -width;
                flags |= left;
            }
        }
        int32_t precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = read_int(fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(ap, int32_t);
            } else {
                precision = 0;
            }
            // A negative "*" precision counts as 0, so a string then prints nothing; only a
            // missing "." leaves -1.
            if (precision < 0) precision = 0;
        }
        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;
        int base = 10;
        switch (*fmt) {
        case 'c':
            // The character takes one column, so width 3 gives two spaces. Padding on the left
            // uses width up, and the second loop then does nothing.
            if (!(flags & left))
                while (--width > 0) o.put(' ');
            o.put(static_cast<char>(va_arg(ap, int32_t)));
            while (--width > 0) o.put(' ');
            continue;
        case 's': {
            const char* s = va_arg(ap, const char*);
            const int32_t len = static_cast<int32_t>(rm_strnlen(s, precision < 0 ? 0xFFFFFFFFu : precision));
            if (!(flags & left))
                while (len < width--) o.put(' ');
            for (int32_t i = 0; i < len; ++i) o.put(s[i]);
            while (len < width--) o.put(' ');
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= zero_pad;
            }
            put_number(o, va_arg(ap, uint32_t), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(ap, uint32_t*) = static_cast<uint32_t>(o.n);
            continue;
        case '%':
            o.put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= small;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= sign;
            break;
        case 'u':
            break;
        default:
            // An unknown conversion is echoed. If the format ends after the '%', stepping back
            // lets the loop's increment land on the terminator instead of beyond it.
            o.put('%');
            if (*fmt) o.put(*fmt);
            else --fmt;
            continue;
        }
        uint32_t v = va_arg(ap, uint32_t);
        // 0xFFFF with h prints as -1 for %d and 65535 for %u; l and L change nothing.
        if (qualifier == 'h') v = (flags & sign) ? static_cast<uint32_t>(static_cast<int16_t>(v)) : (v & 0xFFFF);
        put_number(o, v, base, width, precision, flags);
    }
    if (size > 0) buf[o.n < size ? o.n : size - 1] = 0;
    return o.n;
}

int32_t format_vprint(char* buf, const char* fmt, va_list ap) { return format_vprint_n(buf, 0x7FFFFFFF, fmt, ap); }

int32_t format_print_to(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t n = format_vprint(buf, fmt, ap);
    va_end(ap);
    return n;
}

// One call formats at most sizeof printf_buf - 1 characters; the buffer is
// static, so printing never takes the stack that the heap ends below.
int32_t con_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // n is the uncut length and can exceed what is printed.
    const int32_t n = format_vprint_n(RM.printf_buf, sizeof RM.printf_buf, fmt, ap);
    va_end(ap);
    con_puts(RM.printf_buf);
    return n;
}
