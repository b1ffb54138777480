// The extraction driver's test world (include it in one file of a test
// program: it defines the heap-address hook): the simulated machine with a UART,
// low memory and ROM, a hand-off page and a small synthetic kernel.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "acpi_builder.h"
#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "base/cpu_features.h"
#include "base/early_console.h"
#include "base/early_idt.h"
#include "base/paging_globals.h"
#include "handoff.h"
#include "randomise/kaslr.h"
#include "sim_machine.h"
#include "top/extraction_main.h"
#include "unit/extract/synthetic_kernel.h"

// The heap's address as the checks see it: the host's data lies far above
// anything the image's identity maps could reach, so the tests choose it.
static uint64_t heap_address_for_test = 0x5000000;
uint64_t running_heap_address() { return heap_address_for_test; }

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t cmdline_phys = 0x90000;

// A UART that also notes whether an IDT was loaded when each byte left.
struct watched_uart : sim::uart16550 {
    using sim::uart16550::uart16550;
    std::string sent_without_idt;
    void write(uint16_t port, int width, uint32_t value) override {
        if (port == base && !(lcr & 0x80) && sim::current().idt.limit == 0) sent_without_idt += static_cast<char>(value);
        sim::uart16550::write(port, width, value);
    }
};

struct Driver : ::testing::Test {
    sim::machine* m = nullptr;
    watched_uart* uart = nullptr;
    kernel_handoff_page* page = nullptr;
    synth::kernel k;
    uint8_t* out = nullptr;

    void SetUp() override {
        std::free(page);
        std::free(out);
        m = &sim::reset();
        m->set_cpuid(0, {1, 0, 0, 0});
        m->set_cpuid(1, {0, 0, 0, 1u << 4});
        cpu_features_loaded = 0;
        auto dev = std::make_unique<watched_uart>(0x3f8);
        uart = dev.get();
        m->attach(uart, 0x3f8, 8);
        m->devices.push_back(std::move(dev));
        m->idt = {0x1ff, 0x123000};
        m->add_memory(0, 0x1000);          // BIOS data area
        m->add_memory(cmdline_phys, 0x1000);
        m->add_memory(0xb0000, 0x10000);   // text memory, both windows
        m->add_memory(0xe0000, 0x20000);   // BIOS ROM area
        console_serial_port = 0;
        text_video_base = text_columns = text_rows = crtc_index_port = 0;
        active_port_io = {};
        synth::reset_heap();
        placement_state_reset();
        ignored_nmi_count = 0;
        cc_status = 0;
        heap_address_for_test = 0x5000000;
        page = static_cast<kernel_handoff_page*>(std::aligned_alloc(4096, 4096));
        std::memset(page, 0, 4096);
        page->header_copy.footprint_size = 0x400000;
        out = static_cast<uint8_t*>(std::aligned_alloc(2 * MiB, 4 * MiB));
        k.build().install();
    }
    void TearDown() override {
        cc_status = 0;
        active_handoff_page = nullptr;
        std::free(page);
        std::free(out);
        page = nullptr;
        out = nullptr;
    }

    void set_cmdline(const std::string& line) {
        std::strcpy(reinterpret_cast<char*>(m->mem(cmdline_phys)), line.c_str());
        page->header_copy.cmdline_addr_lo = cmdline_phys;
    }
    uint64_t output() const { return reinterpret_cast<uintptr_t>(out); }
    uint64_t run(uint64_t at) { return extraction_main(page, at); }
    uint64_t run() { return run(output()); }
    // Runs and expects a fatal stop; returns the serial text.
    std::string run_fatal(uint64_t at) {
        EXPECT_THROW(run(at), sim::halted);
        return uart->output;
    }
};

constexpr const char* console = "earlyprintk=serial,ttyS0,115200 nokaslr";

std::string fatal_text(const std::string& message) {
    return "\r\n\r\n" + message + "\r\n\r\n -- System halted";
}

}  // namespace
