// Load options as text: the EFI_LOAD_OPTION unwrap, and the measuring
// walk and the conversion of UTF-16 units to UTF-8.
#include "efi_services/load_options.h"

#include "base/cmdline.h"
#include "efi_base/stub_console.h"

// Turns raw load-option bytes into UTF-8. unwrap_load_option narrows the pointer and size to the
// text when the bytes parse as a boot-entry record, measure_load_options finds how many units to
// keep and the bytes they need, and convert_load_options writes them to the caller's buffer. The
// last two must treat surrogates alike, because the buffer is sized from the measured length. The
// two flags only keep the warnings from repeating.
uint8_t load_option_descriptor_warned;
uint8_t load_option_workaround_warned;

namespace {

// Attributes an EFI_LOAD_OPTION record may carry: ACTIVE, HIDDEN and the
// category field.
constexpr uint32_t load_option_attribute_mask = 0x1f09;

inline uint16_t unit_at(const uint8_t* p, uint32_t i) {
    return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

inline bool is_high_surrogate(uint16_t u) { return (u & 0xfc00) == 0xd800; }
inline bool is_low_surrogate(uint16_t u) { return (u & 0xfc00) == 0xdc00; }

inline uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Checks the whole record before touching the outputs, so each early return leaves the caller's
// pointer and size as they were. `at` never exceeds n, which keeps n - at from wrapping.
void unwrap_load_option(const uint8_t** options, uint32_t* size) {
    const uint8_t* p = *options;
    const uint32_t n = *size;
    if (!p || n < 6) return;
    // Ordinary text usually stops here: "ro" is the bytes 72 00 6f 00, read as 0x006f0072, which
    // has bits outside the mask.
    if (read_u32(p) & ~load_option_attribute_mask) return;
    const uint32_t path_list_length = static_cast<uint32_t>(p[4] | (p[5] << 8));

    // Description: NUL-terminated UTF-16 from byte 6.
    uint32_t at = 6;
    for (;;) {
        if (n - at < 2) return;
        const bool end = p[at] == 0 && p[at + 1] == 0;
        at += 2;
        if (end) break;
    }
    const uint32_t paths_start = at;

    // FilePathList: whole nodes up to the End Entire Device Path node.
    for (;;) {
        if (n - at < 4) return;
        const uint8_t type = p[at], subtype = p[at + 1];
        const uint32_t length = static_cast<uint32_t>(p[at + 2] | (p[at + 3] << 8));
        // A length under 4 cannot cover the node's own header, and 0 would loop forever; one above
        // n - at would run past the options.
        if (length < 4 || length > n - at) return;
        at += length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff) break;
    }
    // The nodes walked must fill exactly the length that the record states.
    if (static_cast<uint64_t>(at) != static_cast<uint64_t>(paths_start) + path_list_length) return;

    if (!load_option_descriptor_warned) {
        load_option_descriptor_warned = 1;
        stub_log_message(STUB_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!load_option_workaround_warned) {
        load_option_workaround_warned = 1;
        stub_log_message(STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = at < n ? p + at : nullptr;
    *size = n - at;
}

load_options_text measure_load_options(const uint8_t* options, uint32_t units) {
    uint32_t count = 0, cut_length = 0, cut_units = 0, i = 0;
    bool in_quotes = false;
    // Whether the last counted unit is an unpaired high surrogate (3 bytes
    // counted, none written when it ends the text).
    bool lone_high_last = false;
    for (;;) {
        if (i == units) break;
        const uint16_t u = unit_at(options, i);
        if (u == 0x0000 || u == 0x000a) break;
        uint32_t step = 1;
        uint32_t grow;
        bool lone_high = false;
        if (u < 0x80) {
            if (u == '"') {
                in_quotes = !in_quotes;
            } else if (!in_quotes && (char_class_table[u] & char_class_space)) {
                // The cut falls before this blank. An unpaired high surrogate just ahead of it
                // would then end the text, where the conversion writes nothing for it, so its 3
                // bytes come off.
                cut_length = count - (lone_high_last ? 3 : 0);
                cut_units = i;
            }
            grow = 1;
        } else if (u < 0x800) {
            grow = 2;
        } else if (is_high_surrogate(u)) {
            if (i + 1 == units) break;  // a half character at the very end is dropped
            if (is_low_surrogate(unit_at(options, i + 1))) {
                grow = 4;
                step = 2;
            } else {
                grow = 3;
                lone_high = true;
            }
        } else {
            grow = 3;
        }
        count += grow;
        i += step;
        lone_high_last = lone_high;
        // Tested after every character, so count cannot pass 2051. With no blank outside quotes so
        // far, the cut is still 0 and the text becomes empty.
        if (count > load_options_max_cmdline) return {cut_length, cut_units, true};
    }
    // For "a", 0xd800 and a NUL, count is 4 but the conversion writes only "a": the length is 1,
    // with i at 2.
    return {count - (lone_high_last ? 3 : 0), i, false};
}

uint32_t convert_load_options(const uint8_t* options, uint32_t units, char* out) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < units;) {
        uint32_t cp = unit_at(options, i++);
        if (is_high_surrogate(static_cast<uint16_t>(cp))) {
            if (i < units && is_low_surrogate(unit_at(options, i))) {
                // 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600, written below as f0 9f
                // 98 80.
                cp = 0x10000 + ((cp - 0xd800) << 10) + (unit_at(options, i++) - 0xdc00u);
            } else if (i == units) {
                break;  // an unpaired high surrogate that ends the text
            } else {
                cp = 0xfffd;
            }
        } else if (is_low_surrogate(static_cast<uint16_t>(cp))) {
            cp = 0xfffd;
        }
        if (cp < 0x80) {
            out[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            out[n++] = static_cast<char>(0xc0 | (cp >> 6));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out[n++] = static_cast<char>(0xe0 | (cp >> 12));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out[n++] = static_cast<char>(0xf0 | (cp >> 18));
            out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    out[n] = 0;
    return n;
}
