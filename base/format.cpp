// The image's printf-style formatter (see format.h for its rules).
//
// Decimal output uses no division instruction: the 64-bit value is cut into
// four 16-bit parts and recombined into five base-10000 groups with
// multiplications, so the formatter runs before any run-time support
// exists.  Nothing here holds an address in static data.
#include "base/format.h"

#include <limits.h>
#include <stddef.h>

namespace {

// Where the output goes: bytes at positions below size are stored, every
// byte is counted.
struct output {
    char* buffer;
    uint64_t size;
    uint64_t pos;

    void put(char c) {
        if (pos < size) buffer[pos] = c;
        ++pos;
    }

    // count copies of c; the part beyond the buffer is only counted, so a
    // huge width costs no time.
    void repeat(char c, uint64_t count) {
        while (count && pos < size) {
            buffer[pos++] = c;
            --count;
        }
        pos += count;
    }
};

enum class length_mod { none, hh, h, l, ll };

// Width and precision: digits accumulate in 32 bits (wrapping, as the
// format strings are the image's own), '*' takes the next int argument,
// anything else gives 0 and consumes nothing.
int32_t read_field_int(const char*& format, va_list* args) {
    if (*format == '*') {
        ++format;
        return va_arg(*args, int);
    }
    uint32_t value = 0;
    while (*format >= '0' && *format <= '9') value = value * 10 + static_cast<uint32_t>(*format++ - '0');
    return static_cast<int32_t>(value);
}

// value / 10000 for value below about 1.128e9 (every group sum is).
inline uint32_t div10000(uint32_t value) {
    return static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346dc5d7u) >> 43);
}

// value / 10 for value below 16389.
inline uint32_t div10(uint32_t value) { return (value * 0xccdu) >> 15; }

// Four decimal digits of group % 10000, least significant first; returns
// the carry group / 10000.
uint32_t put_group(char*& digits, uint32_t group) {
    const uint32_t carry = div10000(group);
    uint32_t rest = group - carry * 10000;
    for (int i = 0; i < 4; ++i) {
        const uint32_t q = div10(rest);
        *digits++ = static_cast<char>('0' + (rest - q * 10));
        rest = q;
    }
    return carry;
}

// Decimal digits of value, least significant first, without leading zeros
// (0 has none).  Returns the digit count.
unsigned decimal_digits(uint64_t value, char* out) {
    const uint32_t d0 = static_cast<uint32_t>(value & 0xffff);
    const uint32_t d1 = static_cast<uint32_t>((value >> 16) & 0xffff);
    const uint32_t d2 = static_cast<uint32_t>((value >> 32) & 0xffff);
    const uint32_t d3 = static_cast<uint32_t>(value >> 48);
    char* p = out;
    // 2^16 = 6'5536, 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656.
    uint32_t carry = put_group(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    carry = put_group(p, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
    carry = put_group(p, carry + 42 * d2 + 4749 * d3);
    carry = put_group(p, carry + 281 * d3);
    put_group(p, carry);
    unsigned n = 20;
    while (n && out[n - 1] == '0') --n;
    return n;
}

struct conversion {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    uint32_t width = 0;
    bool has_precision = false;
    uint32_t precision = 0;
    length_mod length = length_mod::none;
};

// Lays out one number: padding, sign, prefix, zeros, digits.
void put_number(output& out, const conversion& s, uint64_t magnitude, char sign, char conv) {
    char digits[24];
    unsigned count = 0;
    const bool hex = conv == 'x' || conv == 'X' || conv == 'p';
    if (conv == 'd' || conv == 'i' || conv == 'u') {
        count = decimal_digits(magnitude, digits);
    } else if (conv == 'o') {
        for (uint64_t v = magnitude; v; v >>= 3) digits[count++] = static_cast<char>('0' + (v & 7));
    } else {
        const char lower = conv == 'X' ? 0 : 0x20;
        for (uint64_t v = magnitude; v; v >>= 4) digits[count++] = static_cast<char>("0123456789ABCDEF"[v & 15] | lower);
    }

    uint64_t precision = s.has_precision ? s.precision : (conv == 'p' ? 16 : 1);
    if (precision < count) precision = count;

    const char* prefix = "";
    unsigned prefix_len = 0;
    if (s.alt) {
        if (conv == 'o') {
            if (precision == count) ++precision;
        } else if (hex && precision > 0) {
            prefix = conv == 'X' ? "0X" : "0x";
            prefix_len = 2;
        }
    }
    const uint64_t fixed = (sign ? 1 : 0) + prefix_len;
    if (s.zero && s.width > fixed && precision < s.width - fixed) precision = s.width - fixed;

    const uint64_t total = fixed + precision;
    const uint64_t pad = s.width > total ? s.width - total : 0;
    if (!s.left) out.repeat(' ', pad);
    if (sign) out.put(sign);
    for (unsigned i = 0; i < prefix_len; ++i) out.put(prefix[i]);
    out.repeat('0', precision - count);
    while (count) out.put(digits[--count]);
    if (s.left) out.repeat(' ', pad);
}

// UTF-16 text as UTF-8.  measure_utf16 counts the output bytes of the
// units that fit within limit bytes and returns where it stopped.
const uint16_t* measure_utf16(const uint16_t* text, uint64_t limit, uint64_t& bytes) {
    bytes = 0;
    const uint16_t* u = text;
    while (*u) {
        const uint16_t c = *u;
        unsigned need = 3, units = 1;
        if (c < 0x80) {
            need = 1;
        } else if (c < 0x800) {
            need = 2;
        } else if (c >= 0xd800 && c <= 0xdbff) {
            if (limit - bytes < 4) break;
            if (u[1] >= 0xdc00 && u[1] <= 0xdfff) {
                need = 4;
                units = 2;
            }
        }
        if (need > limit - bytes) break;
        bytes += need;
        u += units;
    }
    return u;
}

void put_utf16(output& out, const uint16_t* u, const uint16_t* end) {
    while (u < end) {
        uint32_t cp = *u++;
        if (cp >= 0xd800 && cp <= 0xdbff && u < end && *u >= 0xdc00 && *u <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (*u++ - 0xdc00u);
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;
        }
        if (cp < 0x80) {
            out.put(static_cast<char>(cp));
            continue;
        }
        char bytes[4];
        unsigned n;
        if (cp < 0x800) {
            bytes[0] = static_cast<char>(0xc0 | (cp >> 6));
            n = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<char>(0xe0 | (cp >> 12));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xf0 | (cp >> 18));
            n = 4;
        }
        for (unsigned i = 1; i < n; ++i) bytes[i] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - i))) & 0x3f));
        // Stored only whole, leaving room for the terminating NUL.
        if (out.pos + n < out.size) {
            for (unsigned i = 0; i < n; ++i) out.buffer[out.pos + i] = bytes[i];
        } else if (out.pos < out.size) {
            out.buffer[out.pos] = 0;
        }
        out.pos += n;
    }
}

// s and c: text padded with spaces to the width.
void put_text(output& out, const conversion& s, const char* bytes, const uint16_t* utf16, uint32_t limit) {
    uint64_t len = 0;
    const uint16_t* end = nullptr;
    if (utf16) {
        end = measure_utf16(utf16, limit, len);
    } else {
        while (len < limit && bytes[len]) ++len;
    }
    const uint64_t pad = s.width > len ? s.width - len : 0;
    if (!s.left) out.repeat(' ', pad);
    if (utf16) {
        put_utf16(out, utf16, end);
    } else {
        for (uint64_t i = 0; i < len; ++i) out.put(bytes[i]);
    }
    if (s.left) out.repeat(' ', pad);
}

int format_into(char* buffer, uint64_t size, const char* format, va_list* args) {
    output out{buffer, size, 0};
    for (;;) {
        const char c = *format++;
        if (c == 0) break;
        if (c != '%') {
            out.put(c);
            continue;
        }
        if (*format == '%') {
            ++format;
            out.put('%');
            continue;
        }

        conversion s;
        for (;; ++format) {
            const char f = *format;
            if (f == '-') s.left = true;
            else if (f == '+') s.plus = true;
            else if (f == ' ') s.space = true;
            else if (f == '#') s.alt = true;
            else if (f == '0') s.zero = true;
            else break;
        }
        const int32_t width = read_field_int(format, args);
        if (width < 0) {
            s.left = true;
            s.width = 0u - static_cast<uint32_t>(width);  // INT32_MIN gives 2^31
        } else {
            s.width = static_cast<uint32_t>(width);
        }
        if (*format == '.') {
            ++format;
            const int32_t precision = read_field_int(format, args);
            if (precision >= 0) {
                s.has_precision = true;
                s.precision = static_cast<uint32_t>(precision);
            }
        }
        if (s.left || s.has_precision) s.zero = false;

        if (*format == 'h') {
            ++format;
            s.length = length_mod::h;
            if (*format == 'h') {
                ++format;
                s.length = length_mod::hh;
            }
        } else if (*format == 'l') {
            ++format;
            s.length = length_mod::l;
            if (*format == 'l') {
                ++format;
                s.length = length_mod::ll;
            }
        }

        const char conv = *format;
        if (conv == 'd' || conv == 'i') {
            int64_t v;
            switch (s.length) {
                case length_mod::hh: v = static_cast<signed char>(va_arg(*args, int)); break;
                case length_mod::h: v = static_cast<short>(va_arg(*args, int)); break;
                case length_mod::l:
                case length_mod::ll: v = va_arg(*args, long long); break;
                default: v = va_arg(*args, int); break;
            }
            char sign = 0;
            uint64_t magnitude = static_cast<uint64_t>(v);
            if (v < 0) {
                sign = '-';
                magnitude = 0 - magnitude;
            } else if (s.plus) {
                sign = '+';
            } else if (s.space) {
                sign = ' ';
            }
            put_number(out, s, magnitude, sign, conv);
        } else if (conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X') {
            uint64_t v;
            switch (s.length) {
                case length_mod::hh: v = static_cast<unsigned char>(va_arg(*args, unsigned)); break;
                case length_mod::h: v = static_cast<unsigned short>(va_arg(*args, unsigned)); break;
                case length_mod::l:
                case length_mod::ll: v = va_arg(*args, unsigned long long); break;
                default: v = va_arg(*args, unsigned); break;
            }
            if (conv == 'u') s.alt = false;
            put_number(out, s, v, 0, conv);
        } else if (conv == 'p') {
            put_number(out, s, va_arg(*args, unsigned long long), 0, 'p');
        } else if (conv == 'c') {
            const int v = va_arg(*args, int);
            if (s.length == length_mod::l) {
                const uint16_t unit[2] = {static_cast<uint16_t>(v), 0};
                put_text(out, s, nullptr, unit, INT32_MAX);
            } else {
                const char byte = static_cast<char>(v);
                const uint64_t pad = s.width > 1 ? s.width - 1 : 0;
                if (!s.left) out.repeat(' ', pad);
                out.put(byte);
                if (s.left) out.repeat(' ', pad);
            }
        } else if (conv == 's') {
            const uint32_t limit = s.has_precision ? s.precision : INT32_MAX;
            const void* p = va_arg(*args, const void*);
            if (!p) {
                put_text(out, s, limit >= 6 ? "(null)" : "", nullptr, limit);
            } else if (s.length == length_mod::l) {
                put_text(out, s, nullptr, static_cast<const uint16_t*>(p), limit);
            } else {
                put_text(out, s, static_cast<const char*>(p), nullptr, limit);
            }
        } else {
            // Not a conversion (or the end of the format): the output ends.
            break;
        }
        ++format;
    }
    if (size > 0) buffer[out.pos < size ? out.pos : size - 1] = 0;
    return out.pos > INT32_MAX ? INT32_MAX : static_cast<int>(out.pos);
}

}  // namespace

#if defined(BOOT_HOST_BUILD)
namespace boot_format {
#else
extern "C" {
#endif

int vsnprintf(char* buffer, uint64_t size, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = format_into(buffer, size, format, &copy);
    va_end(copy);
    return n;
}

int snprintf(char* buffer, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = format_into(buffer, size, format, &args);
    va_end(args);
    return n;
}

}
