// The EFI stub's firmware console and its levelled messages.
#include "efi_base/fw_call.h"
#include "efi_base/stub_console.h"

#include <stdarg.h>

#include "base/format.h"
#include "efi_base/stub_options.h"

uint64_t con_system_table;
uint8_t con_gone;

void con_attach(EFI_SYSTEM_TABLE* system_table) {
    if (con_gone) return;
    con_system_table = reinterpret_cast<uint64_t>(system_table);
}

void con_boot_services_gone() {
    con_gone = 1;
    con_system_table = 0;
}

EFI_STATUS con_write_utf16(const CHAR16* text) {
    if (con_gone || !con_system_table) return EFI_NOT_READY;
    // The firmware-call convention picks the form for the firmware's width.
    const uint64_t out = fw_read_natural(con_system_table, FW_ST(ConOut));
    if (!out) return EFI_NOT_READY;
    return fw_call_member(out, FW_MEMBER(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString), out, text);
}

namespace {

// Decodes one UTF-8 character at s.  Returns the number of bytes it takes
// and its code point; a byte that does not start a valid sequence (plain
// ASCII, a stray continuation byte, a bad lead, an overlong form, a
// surrogate, a value above 0x10ffff, a sequence cut short) is one byte
// whose value is the byte itself.
unsigned decode_utf8(const unsigned char* s, uint32_t& value) {
    const unsigned c = s[0];
    value = c;
    unsigned n = 0;
    while (n < 8 && (c & (0x80u >> n))) ++n;
    if (n < 2 || n > 4) return 1;
    uint32_t v = c & (0x7fu >> n);
    for (unsigned i = 1; i < n; ++i) {
        // Stops at the first byte that is not a continuation, so the NUL
        // that ends the string is never passed.
        if ((s[i] & 0xc0) != 0x80) return 1;
        v = (v << 6) | (s[i] & 0x3f);
    }
    const unsigned shortest = v <= 0x7f ? 1 : v <= 0x7ff ? 2 : v <= 0xffff ? 3 : 4;
    if (v > 0x10ffff || (v & 0xfffff800u) == 0xd800 || shortest != n) return 1;
    value = v;
    return n;
}

}  // namespace

void con_write_utf8(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (!*s) return;
    CHAR16 buffer[128];
    unsigned n = 0;
    while (*s) {
        if (*s == '\n') buffer[n++] = u'\r';
        uint32_t value;
        s += decode_utf8(s, value);
        if (value <= 0xffff) {
            buffer[n++] = static_cast<CHAR16>(value);
        } else {
            buffer[n++] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
            buffer[n++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
        }
        // At most 125 units before a character, at most 2 per character.
        if (!*s || n >= 126) {
            buffer[n] = 0;
            con_write_utf16(buffer);
            n = 0;
        }
    }
}

int32_t stub_log_message(const char* format, ...) {
    if (con_gone || !con_system_table) return 0;

    int level = -1;
    const bool marker = format[0] == '\x01';
    if (marker && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
    if (stub_log_level <= level) return 0;
    if (level != -1) con_write_utf8("EFI stub: ");

    const char* text = format;
    if (marker && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c')) text += 2;

    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    con_write_utf8(buffer);
    if (n < 0 || n > 255) {
        con_write_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
