// The firmware-call convention of the EFI stub.
//
// The stub runs on 64-bit UEFI firmware, or on 32-bit UEFI firmware on a
// 64-bit processor (mixed mode).  fw_64bit_flag says which, and every
// firmware call picks its form from it:
//   * 64-bit form: the function pointer is read from the 64-bit layout of
//     its table and called directly with the UEFI calling convention; the
//     status is the 64-bit EFI_STATUS;
//   * 32-bit form: the function pointer is read as 32 bits from the 32-bit
//     layout (the *_32 structures) and called through call_fw32, which
//     drops to 32-bit protected mode for the call.  Every argument is
//     passed as its low 32 bits; a UINT64 passed by value takes two
//     positions, low half first (wrap it in fw_u64); at most eight
//     positions exist.  The 32-bit status is widened: the error bit moves
//     from bit 31 to bit 63.
//
// Rules for callers of the 32-bit form:
//   * everything the stub hands to the firmware lies below 4 GiB on this
//     road (the firmware's stack and memory, the image);
//   * a natural-width out-value (returned pointer, UINTN count or size,
//     map key, descriptor size) that is later read as 64 bits must start
//     out as 0: the firmware writes only its low 32 bits;
//   * arrays of natural-width values, in either direction (handle buffers
//     returned by the firmware, event arrays passed to it), hold entries
//     of the firmware's width: use fw_natural_size / fw_array_entry /
//     fw_set_array_entry;
//   * an EFI_STATUS handed to the firmware (Exit's ExitStatus) is folded
//     to 32 bits: wrap it in fw_status_arg.
//
// Example, the same source for both widths:
//     uint64_t addr = 0;
//     EFI_STATUS s = fw_boot_call(FW_BS(AllocatePages), AllocateMaxAddress,
//                                 EfiLoaderData, pages, &addr);
//     fw_call_member(iface, FW_MEMBER(EFI_PCI_IO_PROTOCOL, Pci.Read),
//                    iface, EfiPciIoWidthUint16, 0x0a, 1, &class_word);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "efi.h"

extern "C" {
// 1 on 64-bit firmware (the value in the image); enter_long_mode clears
// it on the 32-bit roads.  Lives in initialised data, so the handover
// entries' clearing of the zero-initialised area leaves it alone.
extern uint8_t fw_64bit_flag;

// Calls the 32-bit firmware function at `function` with eight 32-bit
// arguments (a standard 32-bit stack frame, argument 1 lowest) and returns
// its 32-bit status.  Only on 32-bit firmware, after enter_long_mode.
uint32_t call_fw32(uint32_t function, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6, uint32_t a7, uint32_t a8);
}

// The firmware's system table (its address, in the firmware's layout), set
// by the stub's common entry once the table is checked.
extern uint64_t fw_system_table;

// ---------------------------------------------------------------------------
// Status conversions.

// A 32-bit status widened to 64 bits: 0x80000005 -> 0x8000000000000005.
constexpr EFI_STATUS fw_widen_status(uint32_t status) {
    return (static_cast<uint64_t>(status) & 0x7fffffffu) | (static_cast<uint64_t>(status >> 31) << 63);
}

// A 64-bit status folded to 32 bits (high half OR low half):
// 0x8000000000000002 -> 0x80000002.
constexpr uint32_t fw_fold_status(EFI_STATUS status) {
    return static_cast<uint32_t>(status >> 32) | static_cast<uint32_t>(status);
}

// ---------------------------------------------------------------------------
// Argument kinds.

// A UINT64 passed by value (physical address, length, attribute mask,
// timer trigger time): one argument on 64-bit firmware, two (low half,
// high half) on 32-bit firmware.
struct fw_u64 {
    uint64_t value;
};

// An EFI_STATUS handed to the firmware: folded on 32-bit firmware.
struct fw_status_arg {
    EFI_STATUS value;
};

namespace fw_detail {

template <typename T>
constexpr unsigned slots_of() {
    return std::is_same_v<T, fw_u64> ? 2 : 1;
}

template <typename T>
inline uint64_t arg64(T v) {
    if constexpr (std::is_same_v<T, fw_u64> || std::is_same_v<T, fw_status_arg>) {
        return v.value;
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uint64_t>(v);
    } else if constexpr (std::is_same_v<T, decltype(nullptr)>) {
        return 0;
    } else {
        return static_cast<uint64_t>(v);
    }
}

template <typename T>
inline void put32(uint32_t* slots, unsigned& n, T v) {
    if constexpr (std::is_same_v<T, fw_u64>) {
        slots[n++] = static_cast<uint32_t>(v.value);
        slots[n++] = static_cast<uint32_t>(v.value >> 32);
    } else if constexpr (std::is_same_v<T, fw_status_arg>) {
        slots[n++] = fw_fold_status(v.value);
    } else {
        slots[n++] = static_cast<uint32_t>(arg64(v));
    }
}

template <typename T>
using as_u64 = uint64_t;

}  // namespace fw_detail

// ---------------------------------------------------------------------------
// Table members.

inline bool fw_is_64bit() { return fw_64bit_flag != 0; }

// Bytes of a pointer, handle or UINTN in the firmware's layout: 8 or 4.
inline uint32_t fw_natural_size() { return fw_is_64bit() ? 8 : 4; }

// The highest address the firmware can hand out or take: all of the 64-bit
// space, or the low 4 GiB on 32-bit firmware.
inline uint64_t fw_max_address() { return fw_is_64bit() ? ~0ull : 0xffffffffull; }

// Whether the firmware's UINTN carries a size (of an allocation, of a
// buffer it fills): 32-bit firmware would get only its low 32 bits, and
// hand out or fill a smaller block than the stub then uses.
inline bool fw_size_fits(uint64_t bytes) { return bytes <= fw_max_address(); }

// Offsets of one member in the two layouts, for the *_call_member helpers:
// FW_MEMBER(EFI_BOOT_SERVICES, FreePages) names the member of
// EFI_BOOT_SERVICES and of EFI_BOOT_SERVICES_32.
#define FW_MEMBER(type, member) \
    static_cast<uint32_t>(offsetof(type, member)), static_cast<uint32_t>(offsetof(type##_32, member))
#define FW_BS(member) FW_MEMBER(EFI_BOOT_SERVICES, member)
#define FW_RT(member) FW_MEMBER(EFI_RUNTIME_SERVICES, member)
#define FW_ST(member) FW_MEMBER(EFI_SYSTEM_TABLE, member)

// A natural-width member (pointer, handle, UINTN) of the structure at
// `base`: 8 bytes at off64 on 64-bit firmware, 4 bytes at off32, zero-
// extended, on 32-bit firmware.
uint64_t fw_read_natural(uint64_t base, uint32_t off64, uint32_t off32);

// Entry `index` of an array of natural-width values (handle buffer, event
// array), and storing one.
uint64_t fw_array_entry(uint64_t array, uint64_t index);
void fw_set_array_entry(uint64_t array, uint64_t index, uint64_t value);

// Members of fw_system_table.
uint64_t fw_boot_services();
uint64_t fw_runtime_services();
uint64_t fw_con_in();
uint64_t fw_con_out();
uint64_t fw_firmware_vendor();
// NumberOfTableEntries, read as 32 bits in both layouts.
uint32_t fw_config_table_count();
uint64_t fw_config_table_array();

// Configuration-table entries: {EFI_GUID, pointer}, 24 bytes on 64-bit
// firmware, 20 on 32-bit firmware.
uint32_t fw_config_entry_size();
// Entry `index` of the system table's array: its GUID into *guid (may be
// null) and its table pointer as the result.
uint64_t fw_config_entry(uint32_t index, EFI_GUID* guid);

// ---------------------------------------------------------------------------
// Calls.

// Calls the firmware function whose 64-bit form is the pointer `fn64` and
// whose 32-bit form is the 32-bit address `fn32` (only the one for the
// firmware's width is used).
template <typename... A>
inline EFI_STATUS fw_call_function(uint64_t fn64, uint32_t fn32, A... args) {
    static_assert((0 + ... + fw_detail::slots_of<A>()) <= 8, "at most eight argument positions");
    if (fw_is_64bit()) {
        using fn_type = EFI_STATUS(EFIAPI*)(fw_detail::as_u64<A>...);
        return reinterpret_cast<fn_type>(fn64)(fw_detail::arg64(args)...);
    }
    uint32_t s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned n = 0;
    (fw_detail::put32(s, n, args), ...);
    return fw_widen_status(call_fw32(fn32, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]));
}

// Calls the function member at (off64, off32) of the firmware structure at
// `base` (a table or a protocol interface).  Protocol members that take the
// interface pointer get it as their first argument like any other.
template <typename... A>
inline EFI_STATUS fw_call_member(uint64_t base, uint32_t off64, uint32_t off32, A... args) {
    const uint64_t fn = fw_read_natural(base, off64, off32);
    return fw_call_function(fn, static_cast<uint32_t>(fn), args...);
}

// Calls a function member that returns a value (a pointer) instead of a
// status: the value as returned, zero-extended on 32-bit firmware.
template <typename... A>
inline uint64_t fw_call_member_value(uint64_t base, uint32_t off64, uint32_t off32, A... args) {
    static_assert((0 + ... + fw_detail::slots_of<A>()) <= 8, "at most eight argument positions");
    const uint64_t fn = fw_read_natural(base, off64, off32);
    if (fw_is_64bit()) {
        using fn_type = uint64_t(EFIAPI*)(fw_detail::as_u64<A>...);
        return reinterpret_cast<fn_type>(fn)(fw_detail::arg64(args)...);
    }
    uint32_t s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned n = 0;
    (fw_detail::put32(s, n, args), ...);
    return call_fw32(static_cast<uint32_t>(fn), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

// Boot services and runtime services of fw_system_table.
template <typename... A>
inline EFI_STATUS fw_boot_call(uint32_t off64, uint32_t off32, A... args) {
    return fw_call_member(fw_boot_services(), off64, off32, args...);
}

template <typename... A>
inline EFI_STATUS fw_runtime_call(uint32_t off64, uint32_t off32, A... args) {
    return fw_call_member(fw_runtime_services(), off64, off32, args...);
}
