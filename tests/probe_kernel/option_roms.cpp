// The PCI option ROM records of the hand-off page's record chain
// (boot_data_record type 3), one report line each.  See README.md.
#include "probe.h"

#pragma GCC visibility push(hidden)

namespace {

// Follows the linked records from the hand-off page and prints a line for each option ROM record,
// good or bad. A record is a 16-byte header (next address, type, body length) and a body; each
// header is mapped before it is read.
constexpr uint64_t hp_extra_records = 0x250;
constexpr uint32_t pci_rom_type = 3;
constexpr uint32_t pci_rom_header = 0x30;  // body bytes before the ROM

}  // namespace

void report_option_roms(uint64_t page) {
    uint64_t rec = probe_peek<uint64_t>(page + hp_extra_records);
    // The cap ends the walk even if the chain loops.
    for (int i = 0; rec && i < 64; i++) {
        probe_map(rec, 16);
        const uint32_t type = probe_peek<uint32_t>(rec + 8);
        const uint32_t body_len = probe_peek<uint32_t>(rec + 12);
        if (type == pci_rom_type) {
            // Covers the fixed body and the first two ROM bytes, 66 bytes in all.
            probe_map(rec, 16 + pci_rom_header + 2);
            const uint64_t body = rec + 16;
            const uint64_t rom_len = probe_peek<uint64_t>(body + 8);
            // The first test keeps the subtraction from wrapping. A body of 0x230 bytes must state
            // a ROM of 0x200.
            if (body_len < pci_rom_header || body_len - pci_rom_header != rom_len) {
                probe_puts("pci_rom_bad=");
                probe_put_hex(rec);
                probe_puts("\n");
            } else {
                probe_puts("pci_rom=");
                probe_put_hex(probe_peek<uint16_t>(body));
                probe_puts(",");
                probe_put_hex(probe_peek<uint16_t>(body + 2));
                probe_puts(",");
                probe_put_hex(rom_len);
                for (uint64_t off = 0x10; off < 0x30; off += 8) {
                    probe_puts(",");
                    probe_put_hex(probe_peek<uint64_t>(body + off));
                }
                probe_puts(",");
                probe_put_hex(rom_len >= 2 ? probe_peek<uint16_t>(body + pci_rom_header) : 0);
                probe_puts("\n");
            }
        }
        rec = probe_peek<uint64_t>(rec);
    }
}

#pragma GCC visibility pop
