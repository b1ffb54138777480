// Readers of the firmware's tables after firmware: the ACPI root pointer
// (RSDP), the memory ranges the ACPI SRAT lists as fixed (not hot-pluggable),
// and the EFI information in the hand-off page (firmware kind, system table,
// configuration tables).  Every address is physical and read through the
// hardware seam.
#pragma once

#include <stdint.h>

struct kernel_handoff_page;
struct EFI_GUID;

// A physical range {start, size}; also the entry of the load-address
// choice's region lists.
struct memory_region {
    uint64_t start;
    uint64_t size;
};
static_assert(sizeof(memory_region) == 16);

// Fixed memory ranges from the SRAT (the count is collect_srat_fixed_ranges'
// result).
constexpr int srat_fixed_range_max = 2048;
extern memory_region srat_fixed_ranges[srat_fixed_range_max];

// Firmware kind of a hand-off page, from fw_info.loader_tag.
constexpr int efi_kind_64 = 0;    // "EL64"
constexpr int efi_kind_32 = 1;    // "EL32"
constexpr int efi_kind_none = 2;  // not an EFI boot

// Bounds on lengths and counts read from firmware: a larger ACPI root table
// or SRAT counts as damaged, and a configuration-table walk stops here.
constexpr uint32_t acpi_table_length_max = 0x100000;
constexpr uint32_t efi_config_table_max = 1024;

// Physical address of the RSDP, 0 when none was found: the page's
// acpi_root_pointer, else (on an EFI boot) the ACPI 2.0 then 1.0
// configuration table, else the BIOS search (extended BIOS data area, then
// 0xe0000-0xfffff) with checksums.  Stops the machine when the page claims
// an EFI boot but has no system table or configuration tables.
uint64_t find_acpi_rsdp();

// Fills srat_fixed_ranges from the SRAT and returns how many (at most
// 2047); 0 when there is no usable SRAT or on any defect.  Honours the
// "acpi" (off, rsdt) and "acpi_rsdp" options.
int32_t collect_srat_fixed_ranges();

int bp_efi_kind(const kernel_handoff_page* page);
uint64_t bp_system_table(const kernel_handoff_page* page);
// Address and entry count of the EFI configuration tables: 0, or -22 when
// an out pointer is null, there is no system table or no EFI boot.
int bp_config_tables(const kernel_handoff_page* page, uint64_t* tables, uint32_t* count);
// Address of the table whose entry has the GUID, 0 when absent, count is 0
// or there is no EFI boot.
uint64_t bp_table_by_guid(const kernel_handoff_page* page, uint64_t tables, uint32_t count, const EFI_GUID& guid);
