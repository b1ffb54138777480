// The Secure Boot state that the kernel is told about under UEFI.
#pragma once

#include <stdint.h>

#include "efi.h"

// The shim's variables live under this vendor GUID.
constexpr EFI_GUID mok_vendor_guid = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Values of the hand-off page's secboot_state byte.
enum : uint8_t {
    secure_boot_unknown = 1,
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};

// 0 until query_secure_boot has answered once, then its answer.
extern uint32_t secure_boot_mode_cache;

// From "SecureBoot" and "SetupMode" (EFI_GLOBAL_VARIABLE) and a volatile
// "MokSBStateRT" = 1 under mok_vendor_guid, which turns an enabled state
// into disabled: secure_boot_unknown when "SecureBoot" cannot be read
// (with an error message), secure_boot_disabled, or secure_boot_enabled
// (with an informational message).  Reads the variables only once.
uint8_t query_secure_boot();
