// Helpers of the probe kernel (probe.cpp) for the report parts that live in
// files of their own.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

extern "C" void* memcpy(void* d, const void* s, __SIZE_TYPE__ n);

// Fields of the screen description at the start of the hand-off page
// (page offsets) that more than one report reads.
constexpr uint64_t vs_display_kind = 0x0f;
constexpr uint64_t vs_width = 0x12;
constexpr uint64_t vs_height = 0x14;
constexpr uint64_t vs_bpp = 0x16;
constexpr uint64_t vs_base_lo = 0x18;
constexpr uint64_t vs_mem_size = 0x1c;
constexpr uint64_t vs_line_bytes = 0x24;

// Serial output.
void probe_puts(const char* s);
void probe_put_hex(uint64_t v);                  // "0x..."
void probe_put_hex_fixed(uint64_t v, int digits);  // digits, no "0x"
void probe_key_hex(const char* key, uint64_t value);  // "key=0x...", line end
// Maps [addr, addr + len) into the probe's identity map (fails the probe
// when its page-table pool runs out).
void probe_map(uint64_t addr, uint64_t len);
// CRC-32 of the bytes, as zlib computes it.
uint32_t probe_crc32(uint64_t addr, uint64_t len);
// The command line handed over contains `word` (as a substring).
bool probe_cmdline_has(uint64_t page, const char* word);
// The address of the EFI configuration table with the GUID `guid` (as
// stored) that the hand-off page's system table lists, or 0.
uint64_t probe_efi_config_table(uint64_t page, bool efi32, const uint8_t guid[16]);

template <typename T>
T probe_peek(uint64_t addr) {
    T v;
    memcpy(&v, (const void*)addr, sizeof v);
    return v;
}

// The report parts.
// The event-log configuration table under UEFI (event_log.cpp).
void report_event_log(uint64_t page, bool efi32);
// The Secure Boot byte, the seed table and the screen, with the test
// pattern (efi_records.cpp).
void report_efi_records(uint64_t page, bool efi, bool efi32);
// The PCI option-ROM records of the record chain (option_roms.cpp).
void report_option_roms(uint64_t page);
// The screen, memory sizes and disk records of a BIOS road (bios_records.cpp).
void report_bios_records(uint64_t page);

#pragma GCC visibility pop
