// A simulated SEV-ES / SEV-SNP hypervisor for host tests.
//
// Installed on a sim::machine, it answers VMGEXIT the way AMD's GHCB
// standard says a hypervisor does.  It reads the GHCB MSR
// (0xc0010130): a value whose bits 11:0 are a request code is an MSR-
// protocol request, answered by writing the response back into the MSR; a
// value with bits 11:0 clear is the address of a GHCB page, handed to
// ghcb_page_handler.
//
// Every request is logged; every termination request is recorded with its
// reason set and code.  Answers come from the configuration below and can
// be overridden per request code, so a test can make the hypervisor answer
// wrongly (wrong code, reserved bits set, a value for another register...).
// Later layers add request handlers (handlers[code]) or replace the built-in
// ones.
//
// This file is written from the GHCB standard alone: it shares no
// constants or code with the image's own GHCB routines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim_machine.h"

namespace sim {

struct sev_hypervisor {
    static constexpr uint32_t ghcb_msr = 0xc0010130;
    static constexpr uint32_t sev_status_msr = 0xc0010131;

    // MSR-protocol codes (the GHCB standard's "GHCB MSR protocol").
    enum code : uint16_t {
        ghcb_gpa = 0x000,  // the MSR holds a GHCB page address
        sev_info_resp = 0x001,
        sev_info_req = 0x002,
        cpuid_req = 0x004,
        cpuid_resp = 0x005,
        ap_reset_hold_req = 0x006,
        ap_reset_hold_resp = 0x007,
        preferred_gpa_req = 0x010,
        preferred_gpa_resp = 0x011,
        register_gpa_req = 0x012,
        register_gpa_resp = 0x013,
        psc_req = 0x014,
        psc_resp = 0x015,
        run_vmpl_req = 0x016,
        run_vmpl_resp = 0x017,
        hv_features_req = 0x080,
        hv_features_resp = 0x081,
        terminate_req = 0x100,
    };

    // One VMGEXIT as the hypervisor saw it.
    struct request {
        uint64_t value;     // the GHCB MSR at VMGEXIT
        uint16_t code;      // its bits 11:0
        uint64_t response;  // the MSR afterwards
        bool handled;       // a handler knew the code
    };
    struct termination {
        uint32_t set;
        uint32_t code;
        bool operator==(const termination&) const = default;
    };

    // --- configuration of the proper answers ---------------------------
    uint16_t protocol_min = 1, protocol_max = 2;
    uint8_t cbit_position = 51;          // reported in the SEV information
    uint64_t hv_features = 1;            // bitmap of the feature response
    // CPUID as the hypervisor reports it.  Unset: the machine's CPUID
    // table (subleaf 0).
    std::function<hw::cpuid_result(uint32_t leaf)> cpuid_source;
    bool refuse_gpa_registration = false;  // answer frame 0xfffffffffffff

    // Page states after page-state-change requests: frame -> operation
    // (1 private, 2 shared).
    std::map<uint64_t, uint32_t> page_state;
    uint32_t psc_error = 0;              // error code of the PSC response
    uint32_t run_vmpl_error = 0;         // error code of the run-at-VMPL response
    // Called for a run-at-VMPL request before it is answered (the SVSM runs
    // here): gets the VMPL.
    std::function<void(uint32_t vmpl)> on_run_vmpl;

    // GHCB page protocol: called with the page's address when VMGEXIT finds
    // an address in the MSR.  Unset: the exit is logged as unhandled.
    std::function<void(uint64_t gpa)> ghcb_page_handler;

    // --- overrides ------------------------------------------------------
    // For MSR-protocol requests (not GHCB page exits).  An override sees the request and the proper response and returns the
    // value to leave in the MSR.  count = -1: every such request.
    using answer_fn = std::function<uint64_t(uint64_t request, uint64_t proper)>;
    void override_answer(uint16_t code, answer_fn fn, int count = -1);
    // Convenience: answer the next `count` requests with this code by a
    // fixed value.
    void answer_with(uint16_t code, uint64_t value, int count = 1);

    // Request handlers, by code.  A handler gets the request and returns
    // the response, or nothing to leave the MSR as it is (termination).
    // The constructor fills the built-in ones; tests and later layers may
    // add or replace entries.
    using handler_fn = std::function<std::optional<uint64_t>(uint64_t request)>;
    std::map<uint16_t, handler_fn> handlers;

    // --- records ----------------------------------------------------------
    std::vector<request> log;
    std::vector<termination> terminations;
    std::vector<uint64_t> registered_gpas;  // accepted GHCB registrations

    // The MSR values of the logged requests, in order.
    std::vector<uint64_t> request_values() const;
    // The codes of the logged requests, in order.
    std::vector<uint16_t> request_codes() const;

    // The proper CPUID answer for a register (0 EAX .. 3 EDX) of a leaf.
    uint32_t cpuid_register(uint32_t leaf, unsigned reg) const;
    // The proper MSR-protocol CPUID response for a register of a leaf.
    uint64_t cpuid_response(uint32_t leaf, unsigned reg) const;

    // Installs itself on the machine (VMGEXIT hook).  Uninstalls on
    // destruction if the machine is still the current one.
    explicit sev_hypervisor(machine& m = current());
    ~sev_hypervisor();
    sev_hypervisor(const sev_hypervisor&) = delete;
    sev_hypervisor& operator=(const sev_hypervisor&) = delete;

    void set_sev_status(uint64_t status) { m_.msrs[sev_status_msr] = status; }
    // Makes the machine an SEV guest: the SEV status MSR, and CPUID leaves
    // 0x80000000 (highest extended leaf 0x8000001f) and 0x8000001f (SEV,
    // SEV-ES and SNP support as the status says, the encryption-bit
    // position cbit_position in EBX bits 5:0) to match.  Status bits: 0 SEV,
    // 1 SEV-ES, 2 SNP.
    void set_sev_guest(uint64_t status);
    uint64_t ghcb_msr_value() const;

    // Handles one VMGEXIT (what the machine's hook calls).
    void vmgexit();

private:
    struct override_entry {
        answer_fn fn;
        int remaining;
    };
    std::map<uint16_t, std::vector<override_entry>> overrides_;
    machine& m_;

    std::optional<uint64_t> answer(uint64_t value, uint16_t code, bool* handled);
};

}  // namespace sim
