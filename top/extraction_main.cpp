// The extraction driver.
#include "top/extraction_main.h"

#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "base/cmdline.h"
#include "base/early_console.h"
#include "base/early_idt.h"
#include "base/firmware_tables.h"
#include "base/paging_globals.h"
#include "confidential/tdx.h"
#include "confidential/unaccepted_memory.h"
#include "extract/unpack.h"
#include "handoff.h"
#include "randomise/kaslr.h"

// The boot heap's run-time address, which the identity map makes its
// physical address.  Weak: a host test, whose data does not sit where the
// image's would, gives its own.
[[gnu::weak]] uint64_t running_heap_address() { return reinterpret_cast<uintptr_t>(bump_heap_area); }

namespace {

// Scratch page for the scrub of a stale hand-off page copy.
alignas(16) uint8_t scrub_scratch[sizeof(kernel_handoff_page)];

constexpr uint64_t cc_status_sev_es = 0x2;

}  // namespace

uint64_t kernel_bytes_needed() {
    uint64_t needed = payload_decompressed_length;
    if (kernel_mem_extent > needed) needed = kernel_mem_extent;
    return (needed + driver_alignment_mask) & ~driver_alignment_mask;
}

extern "C" uint64_t extraction_main(kernel_handoff_page* page, uint64_t output) {
    active_handoff_page = page;
    page->header_copy.load_mode_flags &= static_cast<uint8_t>(~load_mode_randomised);
    uint64_t virt = driver_virtual_start;

    // The option whose first occurrence stands later wins; "on" alone
    // asks for encryption, and no command line (both -1) does not.
    const int32_t enc_on = cmdline_option_flag("mem_encrypt=on");
    const int32_t enc_off = cmdline_option_flag("mem_encrypt=off");
    if (enc_on > enc_off) page->header_copy.capability_flags |= capability_mem_encrypt;

    if (page->stale_copy_marker) scrub_handoff_page(page, scrub_scratch);

    console_set_text_screen(page->video.text_mode, page->video.screen_cols, page->video.screen_rows);
    port_io_install_defaults();
    tdx_detect_install_port_hooks();
    // An SEV-ES guest writes nothing to the text screen; serial stays.
    if (cc_status & cc_status_sev_es) console_disable_text_screen();
    early_console_config();

    page->acpi_root_pointer = find_acpi_rsdp();

    bump_heap_place();

    const uint64_t needed = kernel_bytes_needed();
    randomize_load_addresses(reinterpret_cast<uintptr_t>(compressed_payload), payload_compressed_length,
                             &output, needed, &virt);

    if (output & driver_alignment_mask) fatal_halt("Destination physical address inappropriately aligned");
    if (virt & driver_alignment_mask) fatal_halt("Destination virtual address inappropriately aligned");
    if (running_heap_address() >= driver_address_limit) fatal_halt("Destination address too large");
    if (virt > kernel_mapping_limit || kernel_mapping_limit - virt < needed)
        fatal_halt("Destination virtual address is beyond the kernel mapping area");

    if (locate_unaccepted_memory_table()) accept_from_bitmap(output, needed);

    const int64_t entry_offset = kernel_unpack(output, virt, fatal_halt);

    // Reported while the exception handlers still stand: in an SEV-ES guest
    // each serial port access raises an exception that only they handle.
    if (ignored_nmi_count != 0) {
        console_write("Spurious early NMIs ignored: ");
        console_write_number(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ignored_nmi_count))), 10, 1);
        console_write("\n");
    }
    idt_remove();

    return output + static_cast<uint64_t>(entry_offset);
}
