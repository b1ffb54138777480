// Builders of ACPI tables in the simulated machine's physical memory (the
// memory must be backed first): RSDP, RSDT, XSDT and SRAT with correct
// checksums, for tests of the readers that find and walk them.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::acpi {

// Recomputes the byte at checksum_at so that len bytes from addr sum to 0.
void fix_checksum(uint64_t addr, uint32_t len, uint64_t checksum_at);

// An RSDP (36 bytes; revision 0 has only the first 20 meaningful) with both
// checksums correct.
void write_rsdp(uint64_t addr, uint8_t revision, uint32_t rsdt, uint64_t xsdt);

// A table header: signature, length, revision 1, checksum over length.
void write_sdt_header(uint64_t addr, const char* signature, uint32_t length);

// Root tables with the given entries; they return the table's length.
uint32_t write_rsdt(uint64_t addr, const std::vector<uint32_t>& entries);
uint32_t write_xsdt(uint64_t addr, const std::vector<uint64_t>& entries);

struct srat_memory {
    uint64_t base;
    uint64_t length;
    uint32_t flags;  // bit 0 enabled, bit 1 hot-pluggable
};
constexpr uint32_t srat_enabled = 1, srat_hot_pluggable = 2;

// An SRAT with a processor-affinity subtable first, then one memory
// affinity subtable (40 bytes) per range; returns its length.
uint32_t write_srat(uint64_t addr, const std::vector<srat_memory>& ranges);

}  // namespace sim::acpi
