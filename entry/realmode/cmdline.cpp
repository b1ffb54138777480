// Command-line lookups over a command line anywhere below 1 MiB, the
// serial console options, and the string helpers.
#include "rm.h"

namespace {

// NUL counts as blank too; cmdline_flag relies on this to accept a name that ends the command
// line.
bool blank(uint8_t c) { return c <= 0x20; }

bool starts(const char* s, const char* prefix) { return rm_strncmp(s, prefix, strlen(prefix)) == 0; }

constexpr uint32_t uart_clock = 115200;
constexpr uint32_t default_rate = 9600;

}  // namespace

size_t rm_strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII.
int rm_strncmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return static_cast<uint8_t>(*a) < static_cast<uint8_t>(*b) ? -1 : 1;
        if (!*a) return 0;
    }
    return 0;
}

bool rm_isxdigit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

uint64_t rm_strtoull(const char* s, const char** end, unsigned base) {
    if (base == 0) {
        // The prefix counts only with a hex digit behind it. Otherwise "0x" is read as octal 0 and
        // *end is left at the x.
        if (s[0] == '0' && (s[1] | 0x20) == 'x' && rm_isxdigit(s[2])) {
            base = 16;
            s += 2;
        } else if (s[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        s += 2;
    }
    uint64_t v = 0;
    for (;; ++s) {
        unsigned d;
        const char c = *s;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
        else break;
        // A digit too large for the base ends the number, so "08" in base 0 gives 0 with *end at
        // the 8. Without any digit the result is 0, and values beyond 64 bits wrap.
        if (d >= base) break;
        v = v * base + d;
    }
    if (end) *end = s;
    return v;
}

// Returns the full length of the value, or -1 when the name has no "=" entry. Scanning goes on
// after a match, so the last occurrence wins: "console=a console=bcd" gives 3, and a buffer of
// size 3 then holds "bc". A result of size or more therefore means the text was cut.
int32_t cmdline_value(uint32_t addr, const char* name, char* buf, int32_t size) {
    if (addr == 0) {
        if (size > 0) buf[0] = 0;
        return -1;
    }
    enum { word_start, word_compare, word_skip, value_copy } state = word_start;
    // Splits the linear address into segment and offset: 0x12345 becomes 0x1234:5. The loop stops
    // at the segment's end even if no NUL was found.
    const uint16_t seg = static_cast<uint16_t>(addr >> 4);
    const char* np = name;
    char* bp = buf;
    int32_t len = -1;
    for (uint32_t off = addr & 0xF; off < 0x10000; ++off) {
        const uint8_t c = far_rd8(seg, off);
        if (!c) break;
        switch (state) {
        case word_start:
            if (blank(c)) break;
            state = word_compare;
            np = name;
            [[fallthrough]];
        case word_compare:
            // Accepted only once the whole name has matched, so a longer name that starts the same
            // way is skipped.
            if (c == '=' && !*np) {
                len = 0;
                bp = buf;
                state = value_copy;
            } else if (blank(c)) {
                state = word_start;
            } else if (c == static_cast<uint8_t>(*np)) {
                ++np;
            } else {
                state = word_skip;
            }
            break;
        case word_skip:
            if (blank(c)) state = word_start;
            break;
        case value_copy:
            if (blank(c)) {
                state = word_start;
            } else {
                // Keeps one byte free for the NUL while len goes on counting.
                if (len < size - 1) *bp++ = static_cast<char>(c);
                ++len;
            }
            break;
        }
    }
    if (size > 0) *bp = 0;
    return len;
}

// Returns the 1-based position of the first word equal to name, 0 when there is none and -1
// without a command line. In "quiet debug", "debug" gives 7.
int32_t cmdline_flag(uint32_t addr, const char* name) {
    if (addr == 0) return -1;
    enum { word_start, word_compare, word_skip } state = word_start;
    const uint16_t seg = static_cast<uint16_t>(addr >> 4);
    const uint32_t first = addr & 0xF;
    const char* np = name;
    int32_t pos = 0;
    for (uint32_t off = first; off < 0x10000; ++off) {
        const uint8_t c = far_rd8(seg, off);
        switch (state) {
        case word_start:
            if (!c) return 0;
            if (blank(c)) break;
            pos = static_cast<int32_t>(off - first + 1);
            np = name;
            state = word_compare;
            [[fallthrough]];
        case word_compare:
            // Checked before the character is compared, so the name must be followed by a blank or
            // the end: "debugger" does not match "debug".
            if (!*np) {
                if (blank(c)) return pos;
                state = word_skip;
                break;
            }
            if (c == static_cast<uint8_t>(*np)) {
                ++np;
                break;
            }
            state = word_skip;
            // The mismatching character may itself be the NUL or a blank. It has to be handled
            // now, or the scan would run past the end or miss the start of the next word.
            [[fallthrough]];
        case word_skip:
            if (!c) return 0;
            if (blank(c)) state = word_start;
            break;
        }
    }
    return 0;
}

// A rate above the UART's clock would give divisor 0, which the 16550 does
// not take: the fastest rate is used instead.  Rate 0 means the default.
uint32_t uart_divisor(uint32_t rate) {
    if (rate == 0) rate = default_rate;
    if (rate > uart_clock) rate = uart_clock;
    // The division rounds down: 9600 gives 12, and 100000 gives 1, the same as 115200.
    return uart_clock / rate;
}

void uart_setup(uint32_t port, uint32_t rate) {
    const setup_port_table& p = RM.port_ops;
    const uint16_t base = static_cast<uint16_t>(port);
    // On a 16550 these four writes select 8 data bits, no parity and one stop bit, turn interrupts
    // and FIFOs off, and raise DTR and RTS.
    p.out8(0x03, base + 3);
    p.out8(0x00, base + 1);
    p.out8(0x00, base + 2);
    p.out8(0x03, base + 4);
    const uint32_t divisor = uart_divisor(rate);
    const uint8_t c = p.in8(base + 3);
    // Bit 7 of the line control register maps the divisor onto offsets 0 and 1. It must be cleared
    // afterwards so that those offsets reach the data and interrupt registers again.
    p.out8(c | 0x80, base + 3);
    p.out8(static_cast<uint8_t>(divisor), base + 0);
    p.out8(static_cast<uint8_t>(divisor >> 8), base + 1);
    p.out8(c & 0x7F, base + 3);
    // A nonzero value also tells serial_console_config that earlyprintk has already set up a port,
    // so "console" is not consulted.
    RM.uart_base = port;
}

void serial_console_config() {
    if (!cmdline_below_1m()) return;
    {
        char v[32];
        memset(v, 0, sizeof v);
        if (setup_value("earlyprintk", v, sizeof v) > 0) {
            uint32_t port = 0;
            uint32_t pos = 0;
            bool have_number = false;
            // "serial" alone means port 0x3F8. In "serial,ttyS1,115200" pos moves from 6 to 7,
            // ttyS1 selects 0x2F8 and moves it to 12, and the rate is read from 13.
            if (starts(v, "serial")) {
                port = 0x3F8;
                pos = 6;
            }
            if (v[pos] == ',') {
                if (pos == 6) {
                    pos = 7;
                    if (starts(v + 7, "0x")) {
                        const char* e;
                        const uint32_t n = static_cast<uint32_t>(rm_strtoull(v + 9, &e, 16));
                        have_number = true;
                        if (n == 0) {  // also when no digit follows
                            // pos stays on the "0x" text, so the rate below also parses as 0 and
                            // becomes the default.
                            port = 0x3F8;
                        } else {
                            port = n;
                            pos = static_cast<uint32_t>(e - v);
                        }
                    }
                } else {
                    pos = 1;
                }
            }
            if (!have_number && starts(v + pos, "ttyS")) {
                port = v[pos + 4] == '1' ? 0x2F8 : 0x3F8;
                // Steps over the unit digit only when there is one, so pos does not pass the
                // terminating NUL.
                pos += v[pos + 4] ? 5 : 4;
            }
            if (v[pos] == ',') ++pos;
            uint32_t rate = static_cast<uint32_t>(rm_strtoull(v + pos, nullptr, 0));
            if (rate == 0) rate = default_rate;
            // port is still 0 when the value named neither "serial" nor a ttyS port; nothing is
            // programmed then.
            if (port) uart_setup(port, rate);
        }
    }
    if (RM.uart_base) return;
    char v[64];
    memset(v, 0, sizeof v);
    if (setup_value("console", v, sizeof v) <= 0) return;
    const char* rest;
    if (starts(v, "uart8250,io,")) rest = v + 12;
    else if (starts(v, "uart,io,")) rest = v + 8;
    else return;
    const char* e;
    const uint32_t port = static_cast<uint32_t>(rm_strtoull(rest, &e, 0));
    if (port == 0) return;
    uint32_t rate;
    if (*e == ',') {
        // Parsing stops at the first character that is not a digit, so "115200n8" gives 115200.
        rate = static_cast<uint32_t>(rm_strtoull(e + 1, nullptr, 0));
    } else {
        // Without a rate in the option, the one already programmed is kept: the divisor is read
        // back through bit 7 of line control, which is then restored. A divisor of 12 gives 9600;
        // a divisor of 0 falls to the default below.
        const setup_port_table& p = RM.port_ops;
        const uint16_t base = static_cast<uint16_t>(port);
        const uint8_t c = p.in8(base + 3);
        p.out8(c | 0x80, base + 3);
        const uint8_t low = p.in8(base + 0);
        const uint8_t high = p.in8(base + 1);
        p.out8(c, base + 3);
        const uint32_t divisor = high * 256u + low;
        rate = divisor ? uart_clock / divisor : 0;
    }
    if (rate == 0) rate = default_rate;
    uart_setup(port, rate);
}
