// Shared set-up of the #VC tests: an SEV-ES guest on the simulated SEV
// platform whose hypervisor serves GHCB page exits, identity-mapped page
// tables around the GHCB page (so that its set-up really clears the
// encryption bit), a serial port, and helpers that raise a simulated #VC
// for given instruction bytes and registers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "confidential/vc_handler.h"
#include "sim/ghcb_exits.h"
#include "unit/paging/paging_support.h"
#include "unit/snp/snp_world.h"

namespace vc_test {

using term = sim::sev_hypervisor::termination;
using kind = sim::sev_platform::kind;
using paging_test::host_pages;

constexpr uint64_t enc_bit = 1ull << 51;

// Instruction bytes in a buffer of their own (at least 15 readable bytes).
struct insn {
    insn(std::initializer_list<uint8_t> b) {
        std::memset(bytes, 0x90, sizeof bytes);
        std::copy(b.begin(), b.end(), bytes);
    }
    uint64_t addr() const { return reinterpret_cast<uint64_t>(bytes); }
    uint8_t bytes[32];
};

struct world : paging_test::paging_fixture {
    sim::machine* m = nullptr;
    std::unique_ptr<sim::sev_platform> p;
    std::unique_ptr<sim::ghcb_exit_server> hv;
    std::unique_ptr<host_pages> pages;

    void SetUp() override {
        paging_fixture::SetUp();
        m = &sim::current();
        snp_test::reset_sev_globals();
        cpu_features_loaded = 0;
        // The decoder's selection tables are empty until the GHCB page's
        // set-up fills them, as in the image.
        std::memset(escape_map_tables, 0, sizeof escape_map_tables);
        std::memset(avx_map_tables, 0, sizeof avx_map_tables);
        std::memset(opcode_group_tables, 0, sizeof opcode_group_tables);
        std::memset(xop_map_tables, 0, sizeof xop_map_tables);
        p = std::make_unique<sim::sev_platform>(*m);
        hv = std::make_unique<sim::ghcb_exit_server>(*p);
        m->add_identity(ghcb_page_storage, sizeof ghcb_page_storage);
        m->set_cpuid(0, {0xd, 0x68747541, 0x444d4163, 0x69746e65});
        m->set_cpuid(1, {0x00a00f11, 0x800, 1u << 30, 0x178bfbff});  // RDRAND
        m->set_cpuid(7, {0, 0, 0, 0}, 0);
        m->set_cpuid(0xd, {0x240, 0x340, 0x988, 0}, 0);
        m->set_cpuid(0xd, {0xf, 0x3c0, 0x1800, 0}, 1);
        m->set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
        guest(kind::sev_es);
        // The page tables in force map the GHCB page encrypted.
        mem_enc_mask = enc_bit;
        pages = std::make_unique<host_pages>(16);
        use_boot_tree(*pages, 16 * 4096);
        const uint64_t page = paging_test::addr(ghcb_page_storage);
        ensure_identity_mapped(page, page + 4096);
        p->vc_cpuid = nullptr;
    }
    void TearDown() override {
        hv.reset();
        p.reset();
        snp_test::reset_sev_globals();
        cpu_features_loaded = 0;
        paging_fixture::TearDown();
    }
    void guest(kind k) {
        p->make_guest(k);
        cc_status = k == kind::snp ? 7 : 3;
        ghcb_protocol_version = 2;
    }
    // The leaf entry of the GHCB page in the tables in force.
    uint64_t ghcb_pte() const {
        const uint64_t* e = walker(boot_map_root).entry_at(paging_test::addr(ghcb_page_storage), 1);
        return e ? *e : 0;
    }

    // One #VC: the frame as given, RIP at the bytes.
    fault_frame frame_for(const insn& i) {
        fault_frame f{};
        f.rip = i.addr();
        f.rflags = 0x2;
        return f;
    }
    // Runs f, which must end in a termination request; returns it.
    template <typename F>
    term stops(F f) {
        EXPECT_THROW(f(), sim::halted);
        EXPECT_EQ(p->hv.terminations.size(), 1u);
        return p->hv.terminations.empty() ? term{99, 99} : p->hv.terminations.back();
    }
    // Every CPUID of the image code becomes a #VC handled by the second
    // stage (with the instruction bytes of CPUID).
    void route_cpuid_through_second_stage() {
        p->vc_cpuid = [](uint32_t leaf, uint32_t subleaf) {
            static const insn cpuid_insn{0x0f, 0xa2};
            fault_frame f{};
            f.rip = cpuid_insn.addr();
            f.rax = leaf;
            f.rcx = subleaf;
            vc_handler_with_ghcb(&f, vc_exit::cpuid);
            return hw::cpuid_result{uint32_t(f.rax), uint32_t(f.rbx), uint32_t(f.rcx), uint32_t(f.rdx)};
        };
    }
};

}  // namespace vc_test
