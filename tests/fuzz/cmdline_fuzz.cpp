// Command-line lookups, in-place splitting, number parsers and the serial
// console's option parsing on arbitrary command lines: no crash, no read
// past the string, no write past a buffer.
// fuzz-sources: base/cmdline.cpp base/early_console.cpp base/handoff.cpp
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "base/cmdline.h"
#include "base/early_console.h"
#include "handoff.h"
#include "sim_machine.h"

namespace {

// Feeds one arbitrary byte string, ended with a zero, to four groups of parsers in turn. Lookups
// and number parsers read the shared string, the splitter works on a private copy, and the console
// step places the bytes in simulated memory for the early console to find through the hand-off
// page. Results are ignored, so a run fails only by crashing or tripping a sanitizer.
constexpr uint64_t cmdline_phys = 0x100000;

void lookups(const char* s) {
    static const char* const options[] = {"quiet", "console", "earlyprintk", "mem", "memmap", "nokaslr", "a"};
    for (const char* opt : options) {
        find_option_flag(s, opt);
        for (int32_t size : {0, 1, 7, 64}) {
            // Each buffer has exactly the size passed on, so one byte too many lands outside it;
            // size 0 goes with a null pointer instead.
            std::vector<char> buf(size > 0 ? size : 1);
            find_option_value(s, opt, size > 0 ? buf.data() : nullptr, size);
        }
    }
}

void numbers(const char* s) {
    const char* end = nullptr;
    for (unsigned base : {0u, 8u, 10u, 16u}) {
        parse_ulong(s, &end, base);
        parse_long(s, &end, base);
        uint64_t v = 0;
        parse_ulong_strict(s, base, &v);
    }
    parse_suffixed_size(s, &end);
    for (int count : {0, 1, 3}) {
        std::vector<int> ints(count > 0 ? count : 1, 0);
        parse_int_list(s, count, ints.data());
    }
}

void splitting(const char* s, size_t n) {
    // The splitter may write into its input, hence the copy; n + 1 bytes take in the terminator.
    std::vector<char> copy(s, s + n + 1);
    char* p = copy.data();
    for (int guard = 0; *p && guard < 4096; ++guard) {
        char *name = nullptr, *value = nullptr;
        char* next = split_param(p, &name, &value);
        if (value) list_has_word(value, "debug");
        // Each round must move forward. With at most 4096 input bytes, 4096 rounds then suffice to
        // reach the end.
        if (next <= p) break;
        p = next;
    }
}

void console_options(const char* s, size_t n) {
    sim::machine& m = sim::reset();
    m.add_uart(0x3f8);
    m.add_uart(0x2f8);
    uint8_t* mem = m.add_memory(cmdline_phys, cmdline_scan_window + 1);
    // The copy is capped at the window, leaving the region's extra last byte untouched.
    std::memcpy(mem, s, n < cmdline_scan_window ? n : cmdline_scan_window);
    static kernel_handoff_page page;
    std::memset(&page, 0, sizeof page);
    page.header_copy.cmdline_addr_lo = static_cast<uint32_t>(cmdline_phys);
    active_handoff_page = &page;
    // Globals outlive a run, so the port is cleared before configuration.
    console_serial_port = 0;
    port_io_install_defaults();
    early_console_config();
    console_write("x\n");
    active_handoff_page = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> s(data, data + size);
    s.push_back('\0');
    lookups(s.data());
    numbers(s.data());
    splitting(s.data(), size);
    console_options(s.data(), size);
    return 0;
}
