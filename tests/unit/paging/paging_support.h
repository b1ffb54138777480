// Shared set-up of the page-table and early-exception tests: the paging
// globals back at their image values, a fresh simulated machine with a
// serial console, and pools of host pages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/early_console.h"
#include "base/early_idt.h"
#include "base/ident_map.h"
#include "base/paging_globals.h"
#include "handoff.h"
#include "page_walker.h"
#include "sim_machine.h"

namespace paging_test {

constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB = uint64_t(1) << 20;

inline uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// 4 KiB-aligned, zeroed host pages.
struct host_pages {
    explicit host_pages(size_t count)
        : bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, count * 4096))), count(count) {
        std::memset(bytes, 0, count * 4096);
    }
    ~host_pages() { std::free(bytes); }
    host_pages(const host_pages&) = delete;
    host_pages& operator=(const host_pages&) = delete;
    uint64_t base() const { return addr(bytes); }
    uint64_t* page(size_t i) const { return reinterpret_cast<uint64_t*>(bytes + i * 4096); }
    uint8_t* bytes;
    size_t count;
};

// Everything this code keeps in globals, back to the image's values.
inline void reset_globals() {
    set_paging_globals(false);
    phys_addr_mask = 0x000fffffffffffffull;
    cc_status = 0;
    mem_enc_mask = 0;
    boot_map_params = {};
    boot_table_pool = {};
    boot_map_root = 0;
    ignored_nmi_count = 0;
    active_handoff_page = nullptr;
    std::memset(idt64_table, 0, sizeof idt64_table);
    idt64_desc = {idt64_limit, 0};
}

struct paging_fixture : ::testing::Test {
    sim::uart16550* uart = nullptr;
    void SetUp() override {
        sim::machine& m = sim::reset();
        uart = &m.add_uart(0x3f8);
        reset_globals();
        port_io_install_defaults();
        console_serial_port = 0x3f8;
        text_columns = text_rows = 0;
    }
    void TearDown() override {
        reset_globals();
        console_serial_port = 0;
    }
    // Serial output without the carriage returns the console adds.
    std::string output() const {
        std::string s;
        for (char c : uart->output)
            if (c != '\r') s.push_back(c);
        return s;
    }
    // Makes pool (size bytes from pages) the tree of boot_map_params with
    // the image's flags, and takes the root from it.
    void use_boot_tree(host_pages& pages, uint64_t size) {
        phys_addr_mask &= ~mem_enc_mask;  // as identity_map_setup does
        boot_table_pool = {pages.base(), size, 0};
        boot_map_params.alloc_page = pool_take_page;
        boot_map_params.alloc_context = &boot_table_pool;
        boot_map_params.table_flags = mem_enc_mask | pte::table_default;
        boot_map_params.leaf_flags = mem_enc_mask | pte::leaf_default;
        boot_map_root = addr(pool_take_page(&boot_table_pool));
    }
    sim::page_walker walker(uint64_t root) const {
        sim::page_walker w{root, l5_active != 0};
        w.addr_mask = phys_addr_mask & ~mem_enc_mask & ~uint64_t(0xfff);
        return w;
    }
};

}  // namespace paging_test
