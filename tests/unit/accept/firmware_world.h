// The set-up of the unaccepted-memory tests on the firmware's side: a
// fresh simulated machine, the fake firmware of the test's width with the
// stub attached, the stub's and the acceptance globals at their image
// values, and room for the simulated TDX module.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "accept_world.h"
#include "fake_efi.h"
#include "tests/unit/efi_main/stub_run.h"

namespace accept_test {

class firmware_world : public ::testing::TestWithParam<fake_efi::width> {
protected:
    void SetUp() override {
        m = &sim::reset();
        m->tsc_step = 0;
        reset_accept_globals();
        fw = std::make_unique<fake_efi::firmware>(GetParam());
        fake_efi::attach_stub(*fw);
        stub_run::reset_state();
    }
    void TearDown() override {
        td.reset();
        fw.reset();
        reset_accept_globals();
    }
    sim::machine* m = nullptr;
    std::unique_ptr<fake_efi::firmware> fw;
    std::unique_ptr<sim::tdx_module> td;
};

}  // namespace accept_test
