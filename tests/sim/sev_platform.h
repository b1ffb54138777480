// A simulated AMD SEV / SEV-ES / SEV-SNP platform for host tests.
//
// One object stands for everything outside the guest that an SEV guest
// talks to or depends on, written from AMD's public standards (the
// architecture manual for PVALIDATE and RMPADJUST, the GHCB standard for
// the hypervisor, the SEV-SNP firmware ABI for the CPUID and secrets
// pages, the SVSM standard for the service module):
//
//   - the guest's kind (none, SEV, SEV-ES, SNP) as the SEV status MSR and
//     CPUID 0x8000001f report it, and the VMPL the guest runs at;
//   - the hypervisor of the GHCB MSR protocol (sev_hypervisor, member hv),
//     whose page-state changes update the RMP below, and a dispatcher of
//     GHCB page exits by exit code (ghcb_exits) that later layers fill;
//   - the RMP: per 4 KiB frame, assigned (private) or not, validated or
//     not, part of a 2 MiB entry or not, and the permissions of VMPLs 1-3;
//   - PVALIDATE and RMPADJUST with their architectural results;
//   - firmware blocks placed in simulated memory: the CPUID page, the
//     secrets page and the confidential-computing hand-off block;
//   - an SVSM at VMPL 0 that answers the core protocol's calls through its
//     calling area when the guest runs at VMPL 1 to 3;
//   - CPUID routed through a #VC handler (vc_cpuid) for SEV-ES guests;
//   - a write to the GHCB MSR in a plain SEV guest, which has no GHCB MSR,
//     faults (platform_fault, for the #GP a hypervisor may answer).
//
// Every action that matters for ordering lands in one trace, as text:
//   "pvalidate 4k 0x1000 validate", "psc 0x1000 private", "svsm pvalidate
//   0x1000 rescind", "touch 0x1000", "rmpadjust 0x... vmpl1 perms0x0".
//
// It shares no code or constants with the image's SEV routines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sev_hypervisor.h"
#include "sim_machine.h"

namespace sim {

// The guest did something the platform cannot let it survive (on hardware
// a fault that no guest handler could fix: an RMP violation seen by the
// hypervisor, PVALIDATE above VMPL 0...).
struct platform_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Return codes of PVALIDATE and RMPADJUST (EAX).
namespace rmp_rc {
inline constexpr uint32_t success = 0;
inline constexpr uint32_t fail_input = 1;
inline constexpr uint32_t fail_permission = 2;
inline constexpr uint32_t fail_size_mismatch = 6;
}  // namespace rmp_rc

// SVSM results (RAX after a call).
namespace svsm_rc {
inline constexpr uint64_t success = 0;
inline constexpr uint64_t incomplete = 0x80000000;
inline constexpr uint64_t unsupported_protocol = 0x80000001;
inline constexpr uint64_t unsupported_call = 0x80000002;
inline constexpr uint64_t invalid_address = 0x80000003;
inline constexpr uint64_t invalid_parameter = 0x80000005;
inline constexpr uint64_t busy = 0x80000007;
inline constexpr uint64_t pvalidate_fail_input = 0x80001001;
inline constexpr uint64_t pvalidate_fail_size_mismatch = 0x80001006;
inline constexpr uint64_t pvalidate_fail_unchanged = 0x80001010;
}  // namespace svsm_rc

struct rmp_entry {
    bool assigned = true;   // private to the guest
    bool validated = true;
    bool huge = false;      // part of a 2 MiB entry
    uint8_t perms[4] = {0xf, 0, 0, 0};  // VMPL 0..3: read, write, user and supervisor execute
};

// One CPUID page entry as the firmware writes it.
struct cpuid_page_entry {
    uint32_t leaf, subleaf;
    uint64_t xcr0 = 0, xss = 0;
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct sev_platform {
    enum class kind { none, sev, sev_es, snp };

    explicit sev_platform(machine& m = current());
    ~sev_platform();
    sev_platform(const sev_platform&) = delete;
    sev_platform& operator=(const sev_platform&) = delete;

    machine& m;
    sev_hypervisor hv;

    // --- the guest ---------------------------------------------------------
    // Sets the SEV status MSR (plus extra_status bits) and CPUID to the
    // kind; vmpl > 0 (SNP only) puts an SVSM at VMPL 0 below the guest.
    void make_guest(kind k, uint8_t vmpl = 0, uint64_t extra_status = 0);
    kind guest_kind = kind::none;
    uint8_t guest_vmpl = 0;

    // SEV-ES and SNP guests: CPUID raises #VC.  When set, this answers it
    // (the test's or the image's #VC handler); unset, CPUID answers from
    // the machine's table as if the handler had asked the hypervisor.
    std::function<hw::cpuid_result(uint32_t leaf, uint32_t subleaf)> vc_cpuid;

    // --- the RMP -----------------------------------------------------------
    // Frames not listed are private and validated 4 KiB pages (memory the
    // firmware validated before the guest started).
    std::map<uint64_t, rmp_entry> rmp;
    rmp_entry rmp_at(uint64_t gpa) const;
    // Sets [gpa, gpa + size) (whole 4 KiB frames) to the state.
    void rmp_set(uint64_t gpa, uint64_t size, bool assigned, bool validated, bool huge = false);
    // A page-state change of a 4 KiB frame inside a 2 MiB entry: true, the
    // hypervisor first splits the entry into 4 KiB entries (as it must);
    // false, it answers success and leaves the RMP alone.
    bool hv_splits_2m = true;

    uint32_t pvalidate(uint64_t vaddr, bool huge, bool validate, bool* no_change, uint8_t vmpl);
    uint32_t rmpadjust(uint64_t vaddr, bool huge, uint64_t attrs, uint8_t vmpl);

    // --- firmware blocks in simulated memory --------------------------------
    // The CPUID page: count (unless given) and entries.  Backs the page.
    void place_cpuid_page(uint64_t gpa, const std::vector<cpuid_page_entry>& entries,
                          std::optional<uint32_t> count = std::nullopt);
    // Entries as the firmware builds them from the hypervisor's CPUID (the
    // machine's table): one per listed leaf and subleaf.
    std::vector<cpuid_page_entry> cpuid_entries_from_machine() const;
    // The secrets page with its SVSM fields.  Backs the page.
    void place_secrets_page(uint64_t gpa, uint64_t svsm_size, uint64_t calling_area, uint8_t guest_vmpl);
    // The hand-off block.  Backs its 40 bytes (with a page around them).
    void place_cc_blob(uint64_t gpa, uint64_t secrets, uint32_t secrets_len, uint64_t cpuid, uint32_t cpuid_len,
                       uint32_t magic = 0x45444d41);

    // --- the SVSM ------------------------------------------------------------
    struct svsm_call {
        uint64_t rax, rcx, rdx, r8, r9;  // as the guest passed them
        bool taken;                      // call-pending byte was set and cleared
        uint64_t result;                 // RAX handed back
    };
    struct svsm_model {
        uint64_t calling_area = 0;  // its physical address (MSR 0xc001f000)
        int busy_rounds = 0;        // answer "busy" this many times first
        bool leave_pending = false; // never take a call
        std::optional<uint64_t> forced_result;  // answer every taken call so
        std::vector<svsm_call> calls;
    } svsm;

    // --- GHCB page exits ---------------------------------------------------
    // By exit code; the handler gets the page's address and the page.  The
    // termination request (0x8000fffe, usage 0) is built in and recorded in
    // hv.terminations; ghcb_termination_info2 keeps its exit information 2.
    // A page whose protocol version lies outside hv.protocol_min ..
    // hv.protocol_max is refused before any exit is looked at.
    std::map<uint64_t, std::function<void(uint64_t gpa, uint8_t* page)>> ghcb_exits;
    std::vector<uint64_t> ghcb_termination_info2;
    // The page behind a guest address: simulated memory, or host memory
    // registered with machine::add_identity.
    uint8_t* guest_page(uint64_t gpa) const;

    // --- the trace -----------------------------------------------------------
    std::vector<std::string> trace;
    // Also trace every guest memory access by physical address ("touch").
    bool trace_memory = false;
    // The trace entries that start with the prefix.
    std::vector<std::string> traced(const std::string& prefix) const;

private:
    void on_psc(uint64_t request, uint64_t response);
    void run_svsm();
    uint64_t svsm_pvalidate(uint64_t request_gpa);
};

}  // namespace sim
