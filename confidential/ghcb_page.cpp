// The GHCB page: its set-up on first use, the general exit to the
// hypervisor, and its teardown before the kernel starts.
#include "confidential/ghcb_page.h"

#include "base/cpu_features.h"
#include "base/early_console.h"
#include "base/ident_map.h"
#include "base/paging_globals.h"
#include "confidential/sev_detect.h"
#include "confidential/vc_handler.h"
#include "hw.h"
#include "libc.h"

// Shares one page with the hypervisor for exits that need more than the MSR. ghcb_page_setup
// decrypts the page and publishes it in active_ghcb; ghcb_hypervisor_exit fills in a request,
// exits and has ghcb_exit_result_check translate the answer. ghcb_page_teardown withdraws the page
// and does nothing if active_ghcb is null.
alignas(4096) uint8_t ghcb_page_storage[4096];
[[gnu::section(".data")]] ghcb* active_ghcb = nullptr;

bool ghcb_page_setup() {
    const uint64_t page = address_of(ghcb_page_storage);
    if (page_clear_enc(page) != 0) return false;
    // Zeroed after the encryption change, since bytes written under the old mapping would not read
    // back the same through the new one.
    memset(ghcb_page_storage, 0, sizeof ghcb_page_storage);
    active_ghcb = reinterpret_cast<ghcb*>(ghcb_page_storage);
    decoder_tables_runtime_init();
    if (cc_status & sev_status_snp) ghcb_register_gpa_msr(page);
    return true;
}

bool require_rdrand_for_sev_es() {
    if (!cpu_feature_test(cpu_feature_rdrand))
        fatal_halt("RDRAND instruction not supported - no trusted source of randomness available\n");
    return true;
}

void ghcb_page_teardown() {
    if (!active_ghcb) return;
    require_rdrand_for_sev_es();
    // Cleared before the mapping changes, so code that tests active_ghcb no longer finds a page
    // being withdrawn.
    active_ghcb = nullptr;
    const uint64_t page = address_of(ghcb_page_storage);
    if (page_set_enc(page) != 0) fatal_halt("Can't map GHCB page encrypted");
    if (page_clear_present(page) != 0) fatal_halt("Can't unmap GHCB page");
}

int ghcb_hypervisor_exit(ghcb* g, vc_context& ctx, uint64_t exit_code, uint64_t info1, uint64_t info2) {
    // Marks only the three exit fields; a caller passing registers must fill and mark those itself
    // beforehand.
    g->usage_field = 0;
    g->version_field = ghcb_protocol_version;
    g->exitcode_field = exit_code;
    g->exitinfo1_field = info1;
    g->exitinfo2_field = info2;
    ghcb_mark_valid(g, offsetof(ghcb, exitcode_field));
    ghcb_mark_valid(g, offsetof(ghcb, exitinfo1_field));
    ghcb_mark_valid(g, offsetof(ghcb, exitinfo2_field));
    // Written on every exit because MSR protocol exchanges overwrite the same register.
    hw::wrmsr(ghcb_msr_index, address_of(g));
    hw::vmgexit();
    return ghcb_exit_result_check(g, ctx);
}

int ghcb_exit_result_check(ghcb* g, vc_context& ctx) {
    const uint32_t r = static_cast<uint32_t>(g->exitinfo1_field);
    if (r == 0) return vc_result::done;
    if (r == 1) {
        // For example, 0x80000b0d in the low half is a valid exception 13 with an error code.
        // Vectors other than 6 and 13 end as hv_error.
        const uint64_t info2 = g->exitinfo2_field;
        const uint64_t vector = info2 & 0xff;
        // Event injection format: vector in bits 7:0, type in 10:8 (3 =
        // exception), error code valid in bit 11, valid in bit 31, the
        // error code in 63:32.
        if ((info2 & (1ull << 31)) && ((info2 >> 8) & 7) == 3 && (vector == 6 || vector == 13)) {
            ctx.exception_vector = vector;
            if (info2 & (1u << 11)) ctx.exception_error_code = info2 >> 32;
            return vc_result::exception;
        }
    }
    return vc_result::hv_error;
}
