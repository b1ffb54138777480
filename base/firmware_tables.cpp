// Firmware table readers: RSDP search, SRAT fixed ranges, EFI information.
#include "base/firmware_tables.h"

#include "base/cmdline.h"
#include "base/early_console.h"
#include "efi.h"
#include "handoff.h"
#include "hw.h"
#include "libc.h"

memory_region srat_fixed_ranges[srat_fixed_range_max];

namespace {

constexpr uint64_t rsdp_signature = 0x2052545020445352ull;  // "RSD PTR "
constexpr uint32_t srat_signature = 0x54415253u;            // "SRAT"

// ACPI layouts (offsets from the structure's start).
constexpr uint64_t rsdp_revision = 15, rsdp_rsdt = 16, rsdp_xsdt = 24;
constexpr uint64_t sdt_length = 4, sdt_entries = 36;
constexpr uint64_t srat_subtables = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr uint32_t srat_memory_affinity_size = 40;
constexpr uint64_t mem_aff_base = 8, mem_aff_length = 16, mem_aff_flags = 28;
constexpr uint32_t mem_aff_hot_pluggable = 1u << 1;

// EFI system table fields.
constexpr uint64_t st64_table_count = 0x68, st64_tables = 0x70;
constexpr uint64_t st32_table_count = 0x40, st32_tables = 0x44;

// The BIOS data area word that holds the extended BIOS data area's segment.
constexpr uint64_t bda_ebda_segment = 0x40e;
constexpr uint64_t rom_area_start = 0xe0000, rom_area_end = 0x100000;

template <typename T>
inline T rd(uint64_t addr) {
    return hw::phys_read<T>(addr);
}

bool bytes_sum_to_zero(uint64_t addr, unsigned len) {
    uint8_t sum = 0;
    for (unsigned i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + rd<uint8_t>(addr + i));
    return sum == 0;
}

bool rsdp_candidate_ok(uint64_t addr) {
    if (rd<uint64_t>(addr) != rsdp_signature) return false;
    if (!bytes_sum_to_zero(addr, 20)) return false;
    if (rd<uint8_t>(addr + rsdp_revision) > 1 && !bytes_sum_to_zero(addr, 36)) return false;
    return true;
}

// The first accepted candidate at a multiple of 16 in [start, end), or 0.
uint64_t scan_for_rsdp(uint64_t start, uint64_t end) {
    for (uint64_t a = start; a < end; a += 16)
        if (rsdp_candidate_ok(a)) return a;
    return 0;
}

uint64_t bios_rsdp_search() {
    const uint16_t segment = rd<uint16_t>(bda_ebda_segment);
    if (segment > 0x40) {
        const uint64_t ebda = uint64_t(segment) << 4;
        if (const uint64_t r = scan_for_rsdp(ebda, ebda + 1024)) return r;
    }
    return scan_for_rsdp(rom_area_start, rom_area_end);
}

// The RSDP that the SRAT reader starts from: "acpi_rsdp" when it holds a
// usable address, else the page's.
uint64_t srat_rsdp(const kernel_handoff_page* page) {
    char value[19];
    const int32_t len = cmdline_option_value("acpi_rsdp", value, sizeof value);
    // A value longer than the buffer was cut: its digits are not the
    // address that was written, so it is not used.
    if (len > 0 && len < static_cast<int32_t>(sizeof value)) {
        uint64_t addr;
        if (parse_ulong_strict(value, 16, &addr) == 0 && addr != 0) return addr;
    }
    return page ? page->acpi_root_pointer : 0;
}

// The SRAT walk; 0 when the table is unusable as a whole.
int32_t read_srat(uint64_t srat) {
    const uint32_t length = rd<uint32_t>(srat + sdt_length);
    if (length > acpi_table_length_max) return 0;
    const uint64_t end = srat + length;
    int32_t n = 0;
    for (uint64_t sub = srat + srat_subtables; sub + 2 < end;) {
        const uint8_t type = rd<uint8_t>(sub);
        const uint8_t sub_len = rd<uint8_t>(sub + 1);
        // A subtable of length 0 gives no way on: the table is damaged.
        if (sub_len == 0) return 0;
        // One that runs past the table ends the walk; what came before it
        // still counts.
        if (sub + sub_len > end) break;
        // A memory subtable too short for its fields is passed over alone.
        if (type == srat_memory_affinity && sub_len >= srat_memory_affinity_size) {
            const uint64_t base = rd<uint64_t>(sub + mem_aff_base);
            const uint64_t size = rd<uint64_t>(sub + mem_aff_length);
            const uint32_t flags = rd<uint32_t>(sub + mem_aff_flags);
            if (!(flags & mem_aff_hot_pluggable) && size != 0) {
                srat_fixed_ranges[n++] = {base, size};
                if (n == srat_fixed_range_max) return 0;
            }
        }
        sub += sub_len;
    }
    return n;
}

}  // namespace

int bp_efi_kind(const kernel_handoff_page* page) {
    switch (firmware_info_bits(&page->fw_info)) {
    case 64:
        return efi_kind_64;
    case 32:
        return efi_kind_32;
    default:
        return efi_kind_none;
    }
}

uint64_t bp_system_table(const kernel_handoff_page* page) {
    return join_halves(page->fw_info.system_table_lo, page->fw_info.system_table_hi);
}

int bp_config_tables(const kernel_handoff_page* page, uint64_t* tables, uint32_t* count) {
    if (!tables || !count) return -22;
    const uint64_t st = bp_system_table(page);
    const int kind = bp_efi_kind(page);
    if (!st || kind == efi_kind_none) return -22;
    if (kind == efi_kind_64) {
        uint64_t addr = 0;
        if (const boot_data_record* rec = boot_data_find(page, boot_data_type::config_tables_record))
            addr = reinterpret_cast<const config_tables_body*>(rec->body())->config_table_addr;
        *tables = addr ? addr : rd<uint64_t>(st + st64_tables);
        *count = static_cast<uint32_t>(rd<uint64_t>(st + st64_table_count));
    } else {
        *tables = rd<uint32_t>(st + st32_tables);
        *count = rd<uint32_t>(st + st32_table_count);
    }
    return 0;
}

uint64_t bp_table_by_guid(const kernel_handoff_page* page, uint64_t tables, uint32_t count, const EFI_GUID& guid) {
    const int kind = bp_efi_kind(page);
    if (kind == efi_kind_none) return 0;
    const uint64_t stride = kind == efi_kind_64 ? 24 : 20;
    if (count > efi_config_table_max) count = efi_config_table_max;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = tables + i * stride;
        if (!(rd<EFI_GUID>(entry) == guid)) continue;
        return kind == efi_kind_64 ? rd<uint64_t>(entry + 16) : rd<uint32_t>(entry + 16);
    }
    return 0;
}

uint64_t find_acpi_rsdp() {
    const kernel_handoff_page* page = active_handoff_page;
    if (page && page->acpi_root_pointer) return page->acpi_root_pointer;

    if (page && bp_efi_kind(page) != efi_kind_none) {
        if (!bp_system_table(page)) fatal_halt("EFI support advertised, but unable to locate system table.");
        uint64_t tables = 0;
        uint32_t count = 0;
        if (bp_config_tables(page, &tables, &count) != 0 || !tables) fatal_halt("EFI config table not found.");
        if (const uint64_t r = bp_table_by_guid(page, tables, count, EFI_ACPI_20_TABLE_GUID)) return r;
        if (const uint64_t r = bp_table_by_guid(page, tables, count, ACPI_TABLE_GUID)) return r;
    }
    return bios_rsdp_search();
}

int32_t collect_srat_fixed_ranges() {
    const kernel_handoff_page* page = active_handoff_page;
    char acpi[10];
    const int32_t acpi_len = cmdline_option_value("acpi", acpi, sizeof acpi);
    if (acpi_len == 3 && memcmp(acpi, "off", 3) == 0) return 0;
    const bool force_rsdt = acpi_len == 4 && memcmp(acpi, "rsdt", 4) == 0;

    const uint64_t rsdp = srat_rsdp(page);
    if (!rsdp) return 0;

    // A revision 0 (ACPI 1.0) root pointer is 20 bytes long: the XSDT
    // address is read only from one whose revision says it has one.
    uint64_t root = 0;
    uint32_t width = 8;
    if (!force_rsdt && rd<uint8_t>(rsdp + rsdp_revision) > 1) root = rd<uint64_t>(rsdp + rsdp_xsdt);
    if (!root) {
        root = rd<uint32_t>(rsdp + rsdp_rsdt);
        width = 4;
        if (!root) return 0;
    }
    // The root must hold at least one whole entry.
    const uint32_t root_len = rd<uint32_t>(root + sdt_length);
    if (root_len < sdt_entries + width || root_len > acpi_table_length_max) return 0;
    const uint32_t entries = (root_len - sdt_entries) / width;

    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t at = root + sdt_entries + uint64_t(i) * width;
        const uint64_t table = width == 8 ? rd<uint64_t>(at) : rd<uint32_t>(at);
        if (!table) continue;
        if (rd<uint32_t>(table) == srat_signature) return read_srat(table);
    }
    return 0;
}
