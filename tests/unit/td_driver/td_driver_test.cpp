// The extraction driver in a TDX guest, after firmware: its console goes
// out as hypercalls through the simulated TDX module (no port instruction
// of its own), and the units of the unaccepted-memory table that the
// kernel's output area overlaps are accepted before the kernel is unpacked
// there, the others left marked.
#include "confidential/unaccepted_memory.h"
#include "sim/tdx_module.h"
#include "unit/driver/driver_world.h"

namespace {

constexpr uint64_t st_at = 0x7f100000, tables_at = 0x7f101000;

struct TdDriver : Driver {
    std::unique_ptr<sim::tdx_module> td;
    std::vector<uint8_t> table_bytes;

    void SetUp() override {
        Driver::SetUp();
        unaccepted_memory_table_in_use = nullptr;
        accept_platform_probed = accept_platform_is_tdx = 0;
        td = std::make_unique<sim::tdx_module>(*m);
        td->make_td();
    }
    void TearDown() override {
        td.reset();
        unaccepted_memory_table_in_use = nullptr;
        accept_platform_probed = accept_platform_is_tdx = 0;
        console_serial_port = 0;
        Driver::TearDown();
    }
    // An EFI hand-off with the table among the configuration tables: units
    // of the given size from base (default: 2 MiB from the output area
    // on), the given units marked.
    unaccepted_memory_table* give_table(std::initializer_list<uint64_t> marked, uint32_t unit = 2 * MiB,
                                        uint64_t base = 0) {
        table_bytes.assign(24 + 2, 0);
        auto* t = reinterpret_cast<unaccepted_memory_table*>(table_bytes.data());
        t->format_version = 1;
        t->unit_bytes = unit;
        t->first_addr = base ? base : output();
        t->bitmap_bytes = 2;
        for (uint64_t b : marked) t->bitmap[b / 8] |= uint8_t(1u << (b % 8));
        m->add_identity(table_bytes.data(), table_bytes.size());
        m->add_memory(st_at, 0x2000);
        page->fw_info.loader_tag = loader_tag_el64;
        page->fw_info.system_table_lo = static_cast<uint32_t>(st_at);
        const uint64_t count = 1, tables = tables_at, addr = reinterpret_cast<uint64_t>(t);
        std::memcpy(m->mem(st_at + 0x68), &count, 8);
        std::memcpy(m->mem(st_at + 0x70), &tables, 8);
        std::memcpy(m->mem(tables_at), &unaccepted_memory_table_guid, 16);
        std::memcpy(m->mem(tables_at + 16), &addr, 8);
        return t;
    }
};

TEST_F(TdDriver, ConsoleAsHypercallsAndOutputAccepted) {
    set_cmdline(console);
    unaccepted_memory_table* t = give_table({0, 1, 5});
    const uint64_t needed = kernel_bytes_needed();
    ASSERT_LE(needed, 4 * MiB);
    EXPECT_EQ(run(), output() + k.entry_offset);

    // The UART was programmed through the module only.
    EXPECT_EQ(uart->divisor, 1);
    EXPECT_FALSE(td->io.empty());
    EXPECT_TRUE(m->port_log.empty());

    // The area's units were accepted whole and cleared; those past it stay.
    const uint64_t units = (needed + 2 * MiB - 1) / (2 * MiB);
    EXPECT_TRUE(td->is_accepted(output(), units * 2 * MiB));
    EXPECT_EQ(t->bitmap[0], (units > 1 ? 0u : 1u << 1) | 1u << 5);
    EXPECT_FALSE(td->is_accepted(output() + 10 * MiB, 4096));
}

TEST_F(TdDriver, AreaAcceptedToItsLastByte) {
    // 4 KiB units from the page that holds the area's last byte.
    set_cmdline(console);
    const uint64_t needed = kernel_bytes_needed();
    ASSERT_GT(needed, 4096u);
    const uint64_t last_page = output() + ((needed - 1) & ~uint64_t(0xfff));
    unaccepted_memory_table* t = give_table({0, 1}, 4096, last_page);
    EXPECT_EQ(run(), output() + k.entry_offset);
    EXPECT_TRUE(td->is_accepted(last_page, 4096));
    EXPECT_FALSE(td->is_accepted(last_page + 4096, 4096));
    EXPECT_EQ(t->bitmap[0], 1u << 1);
}

TEST_F(TdDriver, FailedAcceptanceHalts) {
    set_cmdline(console);
    give_table({0});
    td->refuse_level = {1, 0};
    const std::string text = run_fatal(output());
    const std::string want = fatal_text("TDX: Failed to accept memory");
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(text.substr(text.size() - want.size()), want);
    EXPECT_TRUE(m->port_log.empty());
}

}  // namespace
