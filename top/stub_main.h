// The EFI stub's common entry and main sequence.
//
// Every EFI entry (the PE entry, the two handover entries and the 32-bit
// compatibility entry) ends in stub_entry_common, which checks the system
// table, creates the hand-off page when the image was started as a PE
// application, and runs efi_stub_entry: complete the page, place and
// unpack the kernel, record what the kernel needs from the firmware, leave
// boot services and jump to the kernel with the page in RSI.  A failure
// while boot services run ends in Exit with a status for the firmware (or
// a plain return from the entry); a failure once they are being left
// halts.
#pragma once

#include <stdint.h>

#include "base/build_constants.h"
#include "efi.h"
#include "handoff.h"

// This image's EFI_LOADED_IMAGE_PROTOCOL interface (an address in the
// firmware's layout), found when the stub creates the hand-off page; 0 on
// the handover roads.
extern uint64_t fw_loaded_image;

extern "C" {
// Build constants of the unpacked kernel: its main code runs from the
// buffer's start for kernel_text_extent bytes, its initialisation code
// from second_exec_offset for second_exec_size bytes, each up to the page
// where the data after it starts (which the kernel may write before it
// runs on page tables of its own).  Both ranges are made read-only and
// executable.  A build that does not give them (0) leaves the firmware's
// attributes alone.
extern uint64_t kernel_text_extent;
extern uint64_t second_exec_offset;
extern uint64_t second_exec_size;

// Common entry of all EFI entries (System V convention).  page is null
// when the stub must create the hand-off page (PE road).
[[noreturn]] void stub_entry_common(void* image_handle, uint64_t system_table, kernel_handoff_page* page);

// Jumps to the kernel entry with the hand-off page in RSI; never returns.
[[noreturn]] void enter_kernel(uint64_t entry, kernel_handoff_page* page);

// Returns from the EFI entry that started the image to its caller with
// status (folded to 32 bits on 32-bit firmware), as if the entry had
// returned: the firmware's registers, stack and, on 32-bit firmware, its
// descriptor tables and control registers are back.  Only while boot
// services run.
[[noreturn]] void return_to_firmware(EFI_STATUS status);
}

// The main sequence, with the image handle and a complete page header.
[[noreturn]] void efi_stub_entry(EFI_HANDLE image_handle, kernel_handoff_page* page);

// Creates the hand-off page of the PE road: zeroed, with mount_root_ro 1,
// requested_video_mode 0xffff, loader_kind 0x21, initrd_limit 0x7fffffff
// and the command line converted from the load options.
EFI_STATUS make_handoff_page(EFI_HANDLE image_handle, kernel_handoff_page** page);

// Hands status back to the firmware through Exit.  When Exit comes back
// (a loader's handover passes a handle that is not the running image) or
// cannot be made (the system table failed its check), the entry returns to
// its caller with status instead.  Once boot services are being left
// there is nobody to return to: it halts.
[[noreturn]] void stub_fatal_exit(EFI_HANDLE image_handle, EFI_STATUS status);

// The error routine handed to kernel_unpack: prints a warning and returns.
void on_decompress_error(const char* message);

// The first option of the placement-blocking table that occurs on the
// command line as a word of its own (at the start or after a blank), at
// any of its occurrences; null when none does (or cmdline is null).
const char* scan_placement_blockers(const char* cmdline);
