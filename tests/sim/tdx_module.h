// A simulated Intel TDX module (with the host behind it) for host tests.
//
// Installed on a sim::machine, it answers TDCALL as Intel's TDX module ABI
// says the module does, and serves the hypercalls (TDG.VP.VMCALL) the way
// the TDX Guest-Hypervisor Communication Interface says a host does:
//
//   - CPUID leaf 0x21 reports the TDX vendor text once make_td() ran;
//   - TDG.VP.VMCALL (leaf 0): RCX names the registers the host may see;
//     a mask that hands over RAX, RCX or RSP, or leaves out a register the
//     call needs, is an operand error.  R10 = 0 selects the standard
//     hypercalls; Instruction.IO (R11 = 30) reaches the machine's port
//     devices directly (the guest's own port instructions would not reach
//     them in a TD, so a test can check that machine::port_log stays
//     empty).  Registers the host may see and does not answer in come back
//     with junk, as a host may leave them;
//   - TDG.MEM.PAGE.ACCEPT (leaf 6): RCX = address | level (0 4 KiB, 1
//     2 MiB, 2 1 GiB).  A page is accepted once; an address not aligned to
//     its level is an operand error; a larger page over memory of which
//     some is accepted already, or at a level the host has not mapped
//     (refuse_level), is a size mismatch.
//
// Failure injection: every TDCALL can fail (fail_every_tdcall), or
// hypercalls report a status (vmcall_status).  Everything is logged.
//
// Written from the public TDX documents alone; it shares no constants or
// code with the image's TDX routines.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim_machine.h"

namespace sim {

struct tdx_module {
    // Completion status codes (RAX).
    static constexpr uint64_t success = 0;
    static constexpr uint64_t operand_invalid = 0xc000010000000000ull;
    static constexpr uint64_t page_already_accepted = 0xc0000b0a00000000ull;
    static constexpr uint64_t page_size_mismatch = 0xc0000b0b00000000ull;
    // Hypercall status codes (R10).
    static constexpr uint64_t vmcall_success = 0;
    static constexpr uint64_t vmcall_invalid_operand = 0x8000000000000000ull;
    // What a host leaves in the exposed registers it does not answer in.
    static constexpr uint64_t junk = 0x5a5a5a5a5a5a5a5aull;

    explicit tdx_module(machine& m = current());
    ~tdx_module();
    tdx_module(const tdx_module&) = delete;
    tdx_module& operator=(const tdx_module&) = delete;

    // CPUID 0x21 with the vendor text (the machine becomes a TD guest).
    void make_td();

    // --- failure injection ----------------------------------------------------
    bool fail_every_tdcall = false;          // every TDCALL: operand_invalid
    uint64_t vmcall_status = vmcall_success;  // R10 of every hypercall
    std::set<uint64_t> refuse_level;         // ACCEPT at these levels: size mismatch

    // --- records -----------------------------------------------------------------
    struct accept_call {
        uint64_t gpa;
        uint32_t level;
        uint64_t status;
    };
    std::vector<accept_call> accepts;
    // Accepted 4 KiB frames (by address).
    std::set<uint64_t> accepted;
    bool is_accepted(uint64_t gpa, uint64_t size) const;

    struct io_call {
        uint16_t port;
        int size;
        bool out;
        uint64_t value;  // written, or read
    };
    std::vector<io_call> io;
    // Every hypercall's registers as the module received them.
    std::vector<hw::tdcall_regs> vmcalls;
    int tdcalls = 0;

private:
    uint64_t on_tdcall(hw::tdcall_regs* r);
    uint64_t vp_vmcall(hw::tdcall_regs* r);
    uint64_t page_accept(uint64_t rcx);
    machine& m_;
};

}  // namespace sim
