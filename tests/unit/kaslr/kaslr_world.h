// A small world for the load-address choice: a hand-off page and record
// chain in host memory placed (when the host allows) at a low address
// inside the tests' 16 GiB universe, the command line, ACPI tables and EFI
// map in simulated physical memory, a UART that records the warnings, and
// a processor with a time-stamp counter.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../extract/synthetic_kernel.h"  // synth::reset_heap
#include "acpi_builder.h"
#include "base/boot_heap.h"
#include "base/cpu_features.h"
#include "base/early_console.h"
#include "base/firmware_tables.h"
#include "base/paging_globals.h"
#include "handoff.h"
#include "randomise/kaslr.h"
#include "sim_machine.h"

namespace kworld {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

constexpr uint64_t cmdline_phys = 0x90000;
constexpr uint64_t acpi_phys = 0xe0000;  // RSDP; RSDT +0x1000; SRAT +0x2000
constexpr uint64_t map_phys = 0x100000;  // EFI map or region list, 1 MiB
constexpr uint64_t block_hint = 0x380000000ull;  // 14 GiB
constexpr uint64_t block_size = 0x100000;

struct world {
    sim::machine* m = nullptr;
    sim::uart16550* uart = nullptr;
    uint8_t* block = nullptr;  // page, then records
    kernel_handoff_page* page = nullptr;
    uint64_t record_next = 0x1000;
    boot_data_record* last_record = nullptr;

    world() {
        void* p = mmap(reinterpret_cast<void*>(block_hint), block_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            p = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        block = static_cast<uint8_t*>(p);
        reset();
    }
    ~world() { munmap(block, block_size); }

    uint64_t block_addr() const { return reinterpret_cast<uintptr_t>(block); }

    void reset() {
        m = &sim::reset();
        m->set_cpuid(0, {1, 0, 0, 0});
        m->set_cpuid(1, {0, 0, 0, 1u << 4});  // TSC
        cpu_features_loaded = 0;
        uart = &m->add_uart(0x3f8);
        console_serial_port = 0x3f8;
        text_columns = text_rows = 0;
        port_io_install_defaults();
        m->add_memory(cmdline_phys, 0x1000);
        m->add_memory(acpi_phys, 0x4000);
        m->add_memory(map_phys, 0x100000);
        std::memset(block, 0, block_size);
        page = reinterpret_cast<kernel_handoff_page*>(block);
        page->header_copy.footprint_size = 0x400000;  // the image: [output, output + 4 MiB)
        active_handoff_page = page;
        record_next = 0x1000;
        last_record = nullptr;
        synth::reset_heap();
        bump_heap_place();
        placement_state_reset();
        l5_active = 0;
    }

    void set_cmdline(const char* text) {
        std::memset(m->mem(cmdline_phys), 0, 0x1000);
        std::strcpy(reinterpret_cast<char*>(m->mem(cmdline_phys)), text);
        page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(cmdline_phys);
    }

    // Appends a record with the given type and body length; body bytes
    // (at most 64) are copied from body.
    boot_data_record* add_record(uint32_t type, uint32_t body_len, const void* body = nullptr, size_t body_bytes = 0) {
        auto* rec = reinterpret_cast<boot_data_record*>(block + record_next);
        record_next += 0x100;
        rec->next_addr = 0;
        rec->record_type = type;
        rec->body_len = body_len;
        if (body) std::memcpy(rec->body(), body, body_bytes);
        if (last_record)
            last_record->next_addr = reinterpret_cast<uintptr_t>(rec);
        else
            page->header_copy.extra_records = reinterpret_cast<uintptr_t>(rec);
        last_record = rec;
        return rec;
    }

    void add_e820(uint64_t base, uint64_t length, uint32_t kind = e820_usable) {
        e820_record& r = page->e820_ranges[page->e820_count++];
        r.base = base;
        r.length = length;
        r.kind = kind;
    }

    // EFI memory map in simulated memory.
    struct efi_desc {
        uint32_t type;
        uint64_t start, pages, attr;
    };
    void set_efi_map(const std::vector<efi_desc>& descs, uint32_t stride = 48, uint32_t tag = loader_tag_el64) {
        std::memset(m->mem(map_phys), 0, 0x100000);
        for (size_t i = 0; i < descs.size(); ++i) {
            uint8_t* d = m->mem(map_phys) + i * stride;
            std::memcpy(d + 0x00, &descs[i].type, 4);
            std::memcpy(d + 0x08, &descs[i].start, 8);
            std::memcpy(d + 0x18, &descs[i].pages, 8);
            std::memcpy(d + 0x20, &descs[i].attr, 8);
        }
        page->fw_info.loader_tag = tag;
        page->fw_info.desc_stride = stride;
        page->fw_info.map_addr_lo = static_cast<uint32_t>(map_phys);
        page->fw_info.map_bytes = static_cast<uint32_t>(descs.size() * stride);
    }

    // A region-list record whose list lies in simulated memory.
    void set_region_list(const std::vector<memory_region>& list, uint64_t bytes_override = ~0ull) {
        std::memcpy(m->mem(map_phys), list.data(), list.size() * sizeof(memory_region));
        placement_regions_body body{};
        body.region_list_addr = map_phys;
        body.region_list_bytes = bytes_override != ~0ull ? bytes_override : list.size() * sizeof(memory_region);
        add_record(boot_data_type::placement_regions_record, sizeof(body), &body, sizeof(body));
    }

    // RSDP, RSDT and an SRAT with memory-affinity entries {base, length,
    // hot-pluggable}.
    struct srat_entry {
        uint64_t base, length;
        bool hotplug;
    };
    void set_srat(const std::vector<srat_entry>& entries) {
        std::memset(m->mem(acpi_phys), 0, 0x4000);
        const uint32_t rsdt_addr = acpi_phys + 0x1000, srat_addr = acpi_phys + 0x2000;
        sim::acpi::write_rsdp(acpi_phys, 0, rsdt_addr, 0);
        sim::acpi::write_rsdt(rsdt_addr, {srat_addr});
        std::vector<sim::acpi::srat_memory> ranges;
        for (const srat_entry& e : entries)
            ranges.push_back({e.base, e.length,
                              sim::acpi::srat_enabled | (e.hotplug ? sim::acpi::srat_hot_pluggable : 0u)});
        sim::acpi::write_srat(srat_addr, ranges);
        page->acpi_root_pointer = acpi_phys;
    }

    // Every slot the code counted, in run order.
    static std::vector<uint64_t> counted_slots() {
        std::vector<uint64_t> v;
        for (uint32_t i = 0; i < slot_run_count; ++i)
            for (uint64_t k = 0; k < slot_runs[i].count; ++k) v.push_back(slot_runs[i].start + k * (2 * MiB));
        return v;
    }

    std::string serial() const { return uart->output; }
};

// How a warning appears on the serial console.
inline std::string shown(const std::string& message) {
    std::string out = "\r\n\r\n";
    for (char c : message) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out + "\r\n\r\n";
}

}  // namespace kworld
