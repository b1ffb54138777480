// The probe's report of the event-log table that the boot image installs
// under UEFI (configuration table b7799cb0-eca2-4943-9667-1fae07b747fa):
// its header and every event of PCR 9 in the copied log.  See README.md.
#include "probe.h"

namespace {

// Prints the length, format and final-events size of the event log, then one line for each PCR 9
// event in it. report_event_log looks the table up by GUID, maps header and log, and picks a
// walker by the format byte. The walkers check each entry against the bytes left before they read
// it, and print as they go, so good lines can come before a bad-walk line.
constexpr uint8_t event_log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                        0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr uint32_t max_log_bytes = 16u << 20;
constexpr uint32_t max_algorithms = 16;
constexpr uint32_t max_digest_bytes = 64;
constexpr uint32_t ev_event_tag = 6;

void put_digest(uint16_t alg, uint64_t at, uint32_t size) {
    probe_puts(",");
    probe_put_hex(alg);
    probe_puts(":");
    for (uint32_t i = 0; i < size; i++) probe_put_hex_fixed(probe_peek<uint8_t>(at + i), 2);
}

// One PCR 9 line: type, tag (0 for another type), then the digests.
void put_event_head(uint32_t type, uint64_t data, uint32_t data_size) {
    probe_puts("event_log_pcr9=");
    probe_put_hex(type);
    probe_puts(",");
    // The tag is the first four bytes of the event data, so shorter data gives 0 instead of a read
    // past the event.
    probe_put_hex(type == ev_event_tag && data_size >= 4 ? probe_peek<uint32_t>(data) : 0);
}

// Walks a log of `len` bytes at `log`; false when an entry does not fit.
bool walk_tcg12(uint64_t log, uint32_t len) {
    for (uint64_t off = 0; off < len;) {
        if (len - off < 32) return false;
        const uint64_t e = log + off;
        const uint32_t size = probe_peek<uint32_t>(e + 28);
        // An entry is 32 fixed bytes plus its data. The check above keeps this subtraction from
        // wrapping: with 60 bytes left, size may be at most 28.
        if (size > len - off - 32) return false;
        if (probe_peek<uint32_t>(e) == 9) {
            put_event_head(probe_peek<uint32_t>(e + 4), e + 32, size);
            put_digest(0x0004, e + 8, 20);
            probe_puts("\n");
        }
        off += 32 + (uint64_t)size;
    }
    return true;
}

bool walk_agile(uint64_t log, uint32_t len) {
    // The log's header event, in TCG 1.2 form, lists the algorithms.
    if (len < 60) return false;
    const uint32_t spec_size = probe_peek<uint32_t>(log + 28);
    const uint32_t algs = probe_peek<uint32_t>(log + 56);
    // The list starts 28 bytes into the header event's data, so two algorithms need a spec_size of
    // at least 36. Bounding algs first keeps 4 * algs small and the arrays below large enough.
    if (algs == 0 || algs > max_algorithms || spec_size < 28 + 4 * algs || spec_size > len - 32) return false;
    uint16_t ids[max_algorithms], sizes[max_algorithms];
    for (uint32_t k = 0; k < algs; k++) {
        ids[k] = probe_peek<uint16_t>(log + 60 + 4 * k);
        sizes[k] = probe_peek<uint16_t>(log + 62 + 4 * k);
    }
    for (uint64_t off = 32 + (uint64_t)spec_size; off < len;) {
        const uint64_t e = log + off;
        uint64_t p = 12;
        // p is the offset within this event; the first digest follows PCR, type and digest count.
        if (len - off < p || probe_peek<uint32_t>(e + 8) != algs) return false;
        for (uint32_t d = 0; d < algs; d++) {
            if (len - off < p + 2) return false;
            const uint16_t id = probe_peek<uint16_t>(e + p);
            uint32_t k = 0;
            while (k < algs && ids[k] != id) k++;
            if (k == algs || sizes[k] > max_digest_bytes) return false;
            p += 2 + sizes[k];
        }
        if (len - off < p + 4) return false;
        const uint32_t size = probe_peek<uint32_t>(e + p);
        if (size > len - off - p - 4) return false;
        if (probe_peek<uint32_t>(e) == 9) {
            put_event_head(probe_peek<uint32_t>(e + 4), e + p + 4, size);
            // The first pass has matched each id and checked the bounds, so this second pass can
            // search without a limit.
            uint64_t q = 12;
            for (uint32_t d = 0; d < algs; d++) {
                const uint16_t id = probe_peek<uint16_t>(e + q);
                uint32_t k = 0;
                while (ids[k] != id) k++;
                put_digest(id, e + q + 2, sizes[k]);
                q += 2 + sizes[k];
            }
            probe_puts("\n");
        }
        // With digests of 20 and 32 bytes p is 12 + 22 + 34 = 68, so 10 data bytes make an event
        // of 82.
        off += p + 4 + size;
    }
    return true;
}

}  // namespace

void report_event_log(uint64_t page, bool efi32) {
    const uint64_t table = probe_efi_config_table(page, efi32, event_log_guid);
    if (!table) return;
    probe_map(table, 9);
    const uint32_t len = probe_peek<uint32_t>(table);
    const uint8_t format = probe_peek<uint8_t>(table + 8);
    probe_puts("event_log_format=");
    probe_put_hex(format);
    probe_puts("\nevent_log_bytes=");
    probe_put_hex(len);
    probe_puts("\nevent_log_final_bytes=");
    probe_put_hex(probe_peek<uint32_t>(table + 4));
    probe_puts("\n");
    // Tested before mapping, so a wild length cannot use up the page-table pool.
    if (len > max_log_bytes) {
        probe_puts("event_log_walk=bad\n");
        return;
    }
    probe_map(table + 9, len);
    const bool ok = format == 1 ? walk_tcg12(table + 9, len) : format == 2 ? walk_agile(table + 9, len) : false;
    if (!ok) probe_puts("event_log_walk=bad\n");
}
