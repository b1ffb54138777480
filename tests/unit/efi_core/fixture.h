// A fake firmware of either width with the stub attached to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "sim/fake_efi.h"
#include "sim/fw32_sim.h"

class on_firmware : public ::testing::TestWithParam<fake_efi::width> {
protected:
    void SetUp() override {
        fw = std::make_unique<fake_efi::firmware>(GetParam());
        fake_efi::attach_stub(*fw);
        stub_memattr_protocol = 0;
        stub_dxe_services = 0;
        con_gone = 0;
        con_attach(reinterpret_cast<EFI_SYSTEM_TABLE*>(fw->system_table()));
    }
    void TearDown() override {
        con_system_table = 0;
        stub_memattr_protocol = 0;
        stub_dxe_services = 0;
        fw.reset();
        fw_64bit_flag = 1;
        fw_system_table = 0;
    }
    // A new firmware of the same width for the next row of a table.
    void fresh_firmware() {
        fw.reset();
        fw = std::make_unique<fake_efi::firmware>(GetParam());
        fake_efi::attach_stub(*fw);
        con_attach(reinterpret_cast<EFI_SYSTEM_TABLE*>(fw->system_table()));
    }
    bool w64() const { return fw->is_64bit(); }
    // The offset of a member in the firmware's layout.
    static uint32_t pick(bool w64, uint32_t off64, uint32_t off32) { return w64 ? off64 : off32; }

    std::unique_ptr<fake_efi::firmware> fw;
};

inline std::string width_name(const ::testing::TestParamInfo<fake_efi::width>& info) {
    return info.param == fake_efi::width::fw64 ? "fw64" : "fw32";
}

#define ON_BOTH_WIDTHS(suite)                                                                                    \
    INSTANTIATE_TEST_SUITE_P(widths, suite, ::testing::Values(fake_efi::width::fw64, fake_efi::width::fw32), \
                             width_name)
