// The Secure Boot decision against the fake firmware's variable store, in
// both widths.
#include <optional>
#include <string>
#include <vector>

#include "efi_base/stub_options.h"
#include "efi_services/secure_boot.h"
#include "unit/efi_core/fixture.h"

namespace {

class secure_boot : public on_firmware {
protected:
    void SetUp() override {
        on_firmware::SetUp();
        secure_boot_mode_cache = 0;
        stub_log_level = 10;  // show the informational line too
    }
    void TearDown() override {
        secure_boot_mode_cache = 0;
        stub_log_level = 5;
        on_firmware::TearDown();
    }
};
ON_BOTH_WIDTHS(secure_boot);

constexpr uint32_t nv_bs_rt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t volatile_bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const char* const error_line = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const char* const enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";

TEST_P(secure_boot, decision_table) {
    struct row {
        const char* what;
        std::vector<uint8_t> sb;           // empty: no variable
        std::optional<uint8_t> setup;
        std::optional<uint8_t> mok;
        uint32_t mok_attributes;
        EFI_STATUS sb_read_failure;        // 0: none
        uint8_t result;
        const char* message;
    } rows[] = {
        {"no SecureBoot", {}, 1, std::nullopt, 0, 0, 2, ""},
        {"enabled", {1}, 0, std::nullopt, 0, 0, 3, enabled_line},
        {"enabled, no SetupMode", {1}, std::nullopt, std::nullopt, 0, 0, 3, enabled_line},
        {"setup mode", {1}, 1, std::nullopt, 0, 0, 2, ""},
        {"SecureBoot 0", {0}, 0, std::nullopt, 0, 0, 2, ""},
        {"volatile MokSBStateRT 1", {1}, 0, 1, volatile_bs_rt, 0, 2, ""},
        {"non-volatile MokSBStateRT 1", {1}, 0, 1, nv_bs_rt, 0, 3, enabled_line},
        {"volatile MokSBStateRT 0", {1}, 0, 0, volatile_bs_rt, 0, 3, enabled_line},
        // A read that fails decides at once: no later variable can turn it
        // into "enabled".
        {"SecureBoot of 2 bytes", {1, 1}, 0, std::nullopt, 0, 0, 1, error_line},
        {"SecureBoot unreadable", {1}, 0, std::nullopt, 0, EFI_DEVICE_ERROR, 1, error_line},
    };
    for (const auto& r : rows) {
        fw.reset();
        fw = std::make_unique<fake_efi::firmware>(GetParam());
        fake_efi::attach_stub(*fw);
        con_attach(reinterpret_cast<EFI_SYSTEM_TABLE*>(fw->system_table()));
        secure_boot_mode_cache = 0;
        if (!r.sb.empty()) fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_bs_rt, r.sb);
        if (r.setup) fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {*r.setup});
        if (r.mok) fw->set_variable(u"MokSBStateRT", mok_vendor_guid, r.mok_attributes, {*r.mok});
        if (r.sb_read_failure) fw->fail_service("GetVariable", r.sb_read_failure);
        EXPECT_EQ(query_secure_boot(), r.result) << r.what;
        EXPECT_EQ(fw->console_text(), r.message) << r.what;
        EXPECT_EQ(secure_boot_mode_cache, r.result) << r.what;
    }
}

// Each read has room for one byte, whatever size an earlier failed read
// reported: a two-byte MokSBStateRT is never read into it (nor taken as an
// override).
TEST_P(secure_boot, every_read_has_room_for_one_byte) {
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {1});
    fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {0, 0});
    fw->set_variable(u"MokSBStateRT", mok_vendor_guid, volatile_bs_rt, {1, 0});
    EXPECT_EQ(query_secure_boot(), 3);
    EXPECT_EQ(fw->console_text(), enabled_line);
}

// A read that succeeds but gives no byte does not decide either way.
TEST_P(secure_boot, empty_secure_boot_variable_is_unknown) {
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {});
    fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {0});
    EXPECT_EQ(query_secure_boot(), 1);
    EXPECT_EQ(fw->console_text(), error_line);
}

TEST_P(secure_boot, second_call_reads_nothing) {
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {1});
    fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {0});
    EXPECT_EQ(query_secure_boot(), 3);
    const size_t reads = fw->call_count("GetVariable");
    EXPECT_EQ(reads, 3u);
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_bs_rt, {0});
    EXPECT_EQ(query_secure_boot(), 3);
    EXPECT_EQ(fw->call_count("GetVariable"), reads);
    // The informational line is printed once.
    EXPECT_EQ(fw->console_text(), enabled_line);
}

}  // namespace
