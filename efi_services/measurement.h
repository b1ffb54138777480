// Measured boot: what the stub loads for the kernel (the initial RAM disk,
// the raw load options) is extended into PCR 9 as tagged events, and the
// firmware's event log is copied into a configuration table for the kernel.
//
// The measurement goes through the TCG2 protocol when the firmware offers
// it, else through the confidential-computing measurement protocol, whose
// register for PCR 9 the protocol itself names (MapPcrToMrIndex).
#pragma once

#include <stdint.h>

#include "efi.h"

// --- tagged events ------------------------------------------------------------
// One row per kind of measured data; the row number is the event index
// that log_tagged_measurement takes.  64 bytes a row, no pointers.
struct measured_event_row {
    uint32_t target_pcr;       // 9
    uint32_t tag_id;           // tagged-event identifier
    uint32_t description_len;  // bytes of description, NUL included
    char description[52];      // NUL-terminated, zero-filled
};
static_assert(sizeof(measured_event_row) == 64);

constexpr uint32_t measured_event_initrd = 0;        // the initial RAM disk
constexpr uint32_t measured_event_load_options = 1;  // the raw load options
constexpr uint32_t measured_event_rows = 2;
extern const measured_event_row measured_event_template[measured_event_rows];

// Size, header and tagged-event fields in front of the description.
constexpr uint32_t tagged_event_fixed_bytes = 26;

// Writes the tagged event of `row` with PCR (or register) index `index` to
// `out`, which holds at least tagged_event_size(row) bytes.
uint32_t tagged_event_size(uint32_t row);
void build_tagged_event(uint8_t* out, uint32_t row, uint32_t index);

// Extends PCR 9 with a tagged event of `event_row` over [data, data +
// length).  EFI_SUCCESS; EFI_UNSUPPORTED, silently, when the firmware has
// neither measurement protocol; EFI_INVALID_PARAMETER for an unknown row;
// otherwise the status of the failed firmware call, after a warning.
EFI_STATUS log_tagged_measurement(uint64_t data, uint64_t length, uint32_t event_row);

// --- the event log for the kernel -----------------------------------------------
// Configuration table b7799cb0-eca2-4943-9667-1fae07b747fa, in
// EfiACPIReclaimMemory: a 9-byte packed header, then the log.
constexpr EFI_GUID event_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

struct [[gnu::packed]] event_log_table {
    uint32_t log_bytes;            // length of the copied log
    uint32_t final_preboot_bytes;  // final-events entries present at copy time
    uint8_t log_format;            // 1 TCG 1.2, 2 crypto-agile
    uint8_t log[];
};
static_assert(sizeof(event_log_table) == 9);

// Caps on what the firmware reports, so that a damaged log cannot make the
// copy or the walks run away: at most this many bytes of log (and of
// final-events entries), this many hash algorithms in the log's header event,
// and digests of at most this many bytes.
constexpr uint32_t event_log_max_bytes = 16u << 20;
constexpr uint32_t event_log_max_algorithms = 16;
constexpr uint32_t event_log_max_digest_bytes = 64;

// Bytes of the crypto-agile entry at `entry` of the log that starts at
// `log` (its first entry the header event), or 0 when the entry cannot
// be sized: no valid header event, a digest count that differs from the
// header event's, an algorithm it does not list, an empty entry (type and
// size 0), or a count or size beyond the caps.
uint64_t crypto_agile_entry_size(const uint8_t* log, const uint8_t* entry);

// Installs the event-log table when the firmware has a log: TCG2 first
// (crypto-agile, else TCG 1.2), else the confidential-computing protocol.
void save_event_log();
