// The Secure Boot state under UEFI.
#include "efi_services/secure_boot.h"

#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "libc.h"

uint32_t secure_boot_mode_cache;

namespace {

// A variable read with the name and GUID copied to the stack (as on the
// 32-bit road, where what the firmware is handed must lie below 4 GiB).
template <size_t N>
EFI_STATUS read_byte(const char16_t (&name)[N], const EFI_GUID& guid, uint32_t* attributes, uint64_t* size,
                     uint8_t* value) {
    CHAR16 n[N];
    memcpy(n, name, sizeof n);
    EFI_GUID g = guid;
    return fw_get_variable(n, &g, attributes, size, value);
}

uint8_t decide() {
    const EFI_GUID global = EFI_GLOBAL_VARIABLE;

    // "SecureBoot" decides alone when it cannot be read: missing means
    // disabled, any other failure (a value of the wrong size among them)
    // unknown.  Nothing read later may then turn into "enabled".
    uint8_t secure_boot = 0;
    uint64_t size = 1;
    EFI_STATUS status = read_byte(u"SecureBoot", global, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND) return secure_boot_disabled;
    if (EFI_ERROR(status) || size != 1) {
        stub_log_message(STUB_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }

    // A failed "SetupMode" read counts as "not in setup mode".
    uint8_t setup_mode = 0;
    size = 1;
    if (EFI_ERROR(read_byte(u"SetupMode", global, nullptr, &size, &setup_mode))) setup_mode = 0;
    if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

    // The shim's volatile override.
    uint8_t mok_state = 0;
    uint32_t attributes = 0;
    size = 1;
    status = read_byte(u"MokSBStateRT", mok_vendor_guid, &attributes, &size, &mok_state);
    if (!EFI_ERROR(status) && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return secure_boot_disabled;

    stub_log_message(STUB_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}

}  // namespace

uint8_t query_secure_boot() {
    if (secure_boot_mode_cache) return static_cast<uint8_t>(secure_boot_mode_cache);
    secure_boot_mode_cache = decide();
    return static_cast<uint8_t>(secure_boot_mode_cache);
}
