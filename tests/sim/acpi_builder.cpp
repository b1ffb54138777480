/*
 * Lays out ACPI tables byte by byte in the memory of the current simulated machine. The root-table
 * and SRAT writers first check their whole range through at(), so a table that does not fit throws
 * before any of it is written. They then fill the body and end with write_sdt_header, because its
 * checksum has to cover the finished body. A table edited afterwards needs fix_checksum again.
 */
#include "acpi_builder.h"

#include <cstring>
#include <stdexcept>

#include "sim_machine.h"

namespace sim::acpi {

namespace {

uint8_t* at(uint64_t addr, uint64_t len) {
    uint8_t* p = current().mem(addr);
    // The whole range must lie in one backed region, so that it is
    // contiguous behind p.
    if (!p || current().mem(addr + len - 1) != p + len - 1)
        throw std::logic_error("ACPI table outside backed memory");
    return p;
}

template <typename T>
void put(uint64_t addr, T v) {
    std::memcpy(at(addr, sizeof v), &v, sizeof v);
}

}  // namespace

void fix_checksum(uint64_t addr, uint32_t len, uint64_t checksum_at) {
    uint8_t* p = at(addr, len);
    // The old checksum byte is cleared first so that it does not count in the sum. A sum of 0x5c,
    // for example, stores 0xa4, and both together wrap to 0.
    p[checksum_at - addr] = 0;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    p[checksum_at - addr] = static_cast<uint8_t>(-sum);
}

void write_rsdp(uint64_t addr, uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
    uint8_t* p = at(addr, 36);
    std::memset(p, 0, 36);
    std::memcpy(p, "RSD PTR ", 8);
    std::memcpy(p + 9, "SIMOEM", 6);
    p[15] = revision;
    put<uint32_t>(addr + 16, rsdt);
    put<uint32_t>(addr + 20, 36);
    put<uint64_t>(addr + 24, xsdt);
    // This checksum covers bytes 0 to 19 and must be set before the next one, whose 36 bytes
    // include it.
    fix_checksum(addr, 20, addr + 8);
    fix_checksum(addr, 36, addr + 32);
}

void write_sdt_header(uint64_t addr, const char* signature, uint32_t length) {
    uint8_t* p = at(addr, 36);
    std::memcpy(p, signature, 4);
    put<uint32_t>(addr + 4, length);
    p[8] = 1;
    std::memcpy(p + 10, "SIMOEM", 6);
    // A header may claim a length that ends outside backed memory; the checksum byte is then left
    // as it was.
    if (current().mem(addr + length - 1)) fix_checksum(addr, length, addr + 9);
}

uint32_t write_rsdt(uint64_t addr, const std::vector<uint32_t>& entries) {
    const uint32_t len = 36 + 4 * static_cast<uint32_t>(entries.size());
    at(addr, len);
    for (size_t i = 0; i < entries.size(); ++i) put<uint32_t>(addr + 36 + 4 * i, entries[i]);
    write_sdt_header(addr, "RSDT", len);
    return len;
}

uint32_t write_xsdt(uint64_t addr, const std::vector<uint64_t>& entries) {
    const uint32_t len = 36 + 8 * static_cast<uint32_t>(entries.size());
    at(addr, len);
    for (size_t i = 0; i < entries.size(); ++i) put<uint64_t>(addr + 36 + 8 * i, entries[i]);
    write_sdt_header(addr, "XSDT", len);
    return len;
}

uint32_t write_srat(uint64_t addr, const std::vector<srat_memory>& ranges) {
    const uint32_t len = 48 + 16 + 40 * static_cast<uint32_t>(ranges.size());
    uint8_t* p = at(addr, len);
    std::memset(p, 0, len);
    put<uint32_t>(addr + 36, 1);  // table revision field of the SRAT
    // Processor local APIC affinity, 16 bytes.
    p[48] = 0;
    p[49] = 16;
    p[48 + 4] = 1;
    uint64_t sub = addr + 64;
    for (const auto& r : ranges) {
        put<uint8_t>(sub, 1);
        put<uint8_t>(sub + 1, 40);
        put<uint64_t>(sub + 8, r.base);
        put<uint64_t>(sub + 16, r.length);
        put<uint32_t>(sub + 28, r.flags);
        sub += 40;
    }
    write_sdt_header(addr, "SRAT", len);
    return len;
}

}  // namespace sim::acpi
