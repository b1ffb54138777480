// The loaded image's load options as the kernel command line.
//
// Firmware and boot managers hand a PE application its arguments as the
// load options of its EFI_LOADED_IMAGE_PROTOCOL: UTF-16 text, or, from some
// faulty firmware, a whole EFI_LOAD_OPTION boot-entry record whose
// OptionalData holds the text.  The command line made from them is UTF-8,
// at most 2047 bytes, NUL-terminated, in pool memory that the kernel keeps.
//
// The text is read unit by unit with byte loads (the options need not be
// 2-byte aligned) and never past LoadOptionsSize (an odd last byte is
// ignored).  It ends at the first NUL or line-feed unit.  A text longer than
// 2047 bytes is cut at its last blank outside double quotes.
#pragma once

#include <stdint.h>

#include "efi.h"

// The command line's longest length in bytes (without the NUL).
constexpr uint32_t load_options_max_cmdline = 2047;

// Reads the LoadOptions pointer and LoadOptionsSize of a loaded image in
// the firmware's layout (64- or 32-bit).  A null pointer gives size 0.
void read_load_options(uint64_t loaded_image, const uint8_t** options, uint32_t* size);

// Once-per-boot guards of the two warnings of unwrap_load_option.
extern uint8_t load_option_descriptor_warned;
extern uint8_t load_option_workaround_warned;

// When options/size form a complete EFI_LOAD_OPTION record, replaces them
// by its OptionalData (null and 0 when it is empty) and, the first time in
// a boot, prints the two firmware-bug warnings; otherwise changes nothing.
void unwrap_load_option(const uint8_t** options, uint32_t* size);

// The measuring walk over `units` UTF-16 units of `options`:
//   length     bytes of UTF-8 that convert_load_options writes for them;
//   units      how many units that text covers (the rest is dropped);
//   truncated  the text was longer than 2047 bytes and was cut.
struct load_options_text {
    uint32_t length;
    uint32_t units;
    bool truncated;
};
load_options_text measure_load_options(const uint8_t* options, uint32_t units);

// Converts the first `units` units to UTF-8 in out (which holds at least
// the measured length plus 1 bytes) and stores the NUL; returns the bytes
// written before it.  A surrogate pair becomes one 4-byte character, an
// unpaired surrogate U+FFFD, except an unpaired high surrogate as the last
// unit, which is left out.
uint32_t convert_load_options(const uint8_t* options, uint32_t units, char* out);

// The loaded image's load options as the command line (see above), in a
// pool buffer of EfiLoaderData; null when the allocation fails.  The raw
// options are measured (event row 1) before anything else.
char* load_options_to_cmdline(void* loaded_image);
