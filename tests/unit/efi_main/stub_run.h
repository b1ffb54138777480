// A whole stub boot on the fake firmware into the synthetic kernel, shared
// by the fixtures that boot the stub from its common entry.
#pragma once

#include <gtest/gtest.h>

#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "fake_efi.h"
#include "handoff.h"
#include "kernel_jump_sim.h"
#include "top/stub_main.h"

namespace stub_run {

// Sets back what an earlier boot leaves in the stub's state: the exit of
// boot services begun, the console gone or attached, the log level, the
// "nokaslr" option and the hand-off page in use.
inline void reset_state() {
    boot_services_exit_started = 0;
    con_gone = 0;
    con_system_table = 0;
    stub_log_level = 5;
    opt_nokaslr = 0;
    active_handoff_page = nullptr;
}

// Runs the stub from its common entry on `fw`; returns where it entered the
// kernel (a test failure, and an empty record, if it returned instead).
inline sim::kernel_entered enter_kernel(fake_efi::firmware& fw, kernel_handoff_page* page = nullptr) {
    try {
        stub_entry_common(reinterpret_cast<void*>(fw.image_handle()), fw.system_table(), page);
    } catch (const sim::kernel_entered& e) {
        return e;
    }
    ADD_FAILURE() << "the kernel was not entered";
    return {};
}

}  // namespace stub_run
