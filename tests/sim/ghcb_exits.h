// The hypervisor's side of the GHCB page protocol for the exits a guest's
// #VC handler makes (AMD's GHCB standard, "Standard VMGEXIT" exits for
// intercepted instructions): CPUID (0x72), IOIO (0x7b), RDTSC (0x6e) and
// RDTSCP (0x87).
//
// Attached to a sim::sev_platform, it fills the platform's ghcb_exits.
// Like a hypervisor it checks what the standard requires before acting
// (the platform has already refused a page of an unsupported protocol
// version): the usage field 0, the exit code and both exit information
// fields valid, the inputs of the exit valid (RAX and RCX for CPUID, RAX
// for OUT, the scratch area for string I/O, which must lie inside the
// page's shared buffer), and under SNP a GHCB page whose address was
// registered.  A refused exit answers exit information 1 = 2 with the
// standard's reason in exit information 2 (1 GHCB not registered, 2 bad
// usage field, 3 bad scratch area, 4 missing input, 5 bad input).  An
// accepted exit clears the valid bitmap and marks exactly the fields it
// returns.
//
// Port accesses reach the machine's port devices directly (as the
// hypervisor's device model), logged in io.  Tests may script the next
// answer: an exception to inject, an error, or a returned field left
// unmarked.
//
// Written from the GHCB standard alone; it shares no code or constants
// with the image's handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sev_platform.h"

namespace sim {

struct ghcb_exit_server {
    explicit ghcb_exit_server(sev_platform& p);

    // --- answers ---------------------------------------------------------------
    // CPUID as the hypervisor reports it; unset: the machine's table (the
    // subleaf's entry, else the leaf's).
    std::function<hw::cpuid_result(uint32_t leaf, uint32_t subleaf)> cpuid;
    uint64_t tsc = 0x0000001234567890ull;
    uint32_t tsc_aux = 0x2a;
    // OR'ed into RAX above the width of an IN (a hypervisor may leave junk).
    uint64_t in_junk_above = 0;

    // --- the next exit only ------------------------------------------------------
    std::optional<std::pair<uint64_t, uint64_t>> next_answer;  // exit information 1 and 2 to give
    std::optional<size_t> next_unmarked;                      // a returned field left unmarked (offset)

    // --- records -----------------------------------------------------------------
    struct exit_record {
        uint64_t code, info1, info2;
        uint64_t rax, rcx, xcr0, xss;  // as the guest passed them
        bool rax_valid, rcx_valid, xcr0_valid, xss_valid;
        uint16_t version;
    };
    std::vector<exit_record> exits;
    struct io_record {
        uint16_t port;
        int size;
        bool in;
        std::vector<uint32_t> values;  // one per element
    };
    std::vector<io_record> io;

private:
    void serve(uint64_t code, uint64_t gpa, uint8_t* page);
    sev_platform& p_;
};

}  // namespace sim
