// Load options of any bytes and any length as the command line: the
// EFI_LOAD_OPTION unwrap, the measuring walk and the conversion.  No read
// outside the options (they sit at the very end of an allocation of their
// exact size, at an even or odd address), the unwrapped options lie inside
// the originals, the measured length is exactly what the conversion writes
// into a buffer of that length plus one, never more than 2047 bytes, and the
// text is what the formatter's "%.*ls" makes of the same units.
//
// Input: one control byte (bit 0: odd address; bit 1: a plausible
// EFI_LOAD_OPTION header is put in front), then the options.
// fuzz-sources: efi_services/load_option_text.cpp base/format.cpp
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "efi_services/load_options.h"

int32_t stub_log_message(const char*, ...) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> bytes;
    if (control & 2) {
        // Attributes ACTIVE, a path list of one end node, description "A".
        bytes = {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7f, 0xff, 4, 0};
    }
    bytes.insert(bytes.end(), data + 1, data + size);
    const size_t n = bytes.size();
    const unsigned misalign = control & 1;
    auto* block = static_cast<uint8_t*>(std::malloc(n + misalign + 1));
    uint8_t* options = block + misalign;
    if (n) std::memcpy(options, bytes.data(), n);

    const uint8_t* p = n ? options : nullptr;
    uint32_t bytes_left = static_cast<uint32_t>(n);
    unwrap_load_option(&p, &bytes_left);
    if (p && (p < options || p + bytes_left != options + n)) std::abort();
    if (!p && bytes_left) std::abort();

    const uint32_t units = bytes_left / 2;
    const load_options_text text = measure_load_options(p, units);
    if (text.length > load_options_max_cmdline || text.units > units) std::abort();

    char* out = static_cast<char*>(std::malloc(text.length + 1));
    const uint32_t written = convert_load_options(p, text.units, out);
    if (written != text.length || std::strlen(out) != text.length) std::abort();

    // The formatter's reading of the same units (aligned, NUL-terminated),
    // with room for the 3 bytes of a final unpaired high surrogate that the
    // formatter leaves out too, since it needs 4 bytes left for any.
    std::vector<uint16_t> wide(text.units + 1, 0);
    if (text.units) std::memcpy(wide.data(), p, text.units * 2u);
    std::vector<char> formatted(text.length + 4);
    snprintf(formatted.data(), formatted.size(), "%.*ls", static_cast<int>(text.length + 3), wide.data());
    if (std::strcmp(formatted.data(), out) != 0) std::abort();

    std::free(out);
    std::free(block);
    return 0;
}
