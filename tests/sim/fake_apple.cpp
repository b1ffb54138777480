// Apple firmware's protocols and SMBIOS data on the fake firmware.
#include "fake_apple.h"

#include <algorithm>
#include <cstring>

#include "efi_apple.h"

namespace fake_efi {

namespace {

template <typename T = uint8_t>
T* host(uint64_t addr) {
    return reinterpret_cast<T*>(addr);
}

// Copies data into the firmware's own low region, so the address fits a 32-bit pointer too. An
// empty input still takes one byte and so gets an address of its own.
uint64_t copy_low(firmware& fw, const void* data, size_t size) {
    void* p = fw.alloc_low(size ? size : 1);
    std::memcpy(p, data, size);
    return reinterpret_cast<uint64_t>(p);
}

// The structure after the one at p (past its strings' double NUL).
const uint8_t* next_structure(const uint8_t* p, const uint8_t* end) {
    // The length byte covers the header and the formatted part only, so this lands on the first
    // string. The scan then stops at the double NUL, which follows directly when there are no
    // strings. If none turns up, the returned pointer lies past end and the caller's bound stops
    // the walk.
    p += p[1];
    while (p + 1 < end && !(p[0] == 0 && p[1] == 0)) ++p;
    return p + 2;
}

}  // namespace

void set_firmware_vendor(firmware& fw, const std::u16string& vendor) {
    const uint64_t text = copy_low(fw, vendor.c_str(), (vendor.size() + 1) * sizeof(char16_t));
    // The 64-bit offset serves both widths, because FirmwareVendor is the first member after the
    // table header, which has the same size in both. Only the width of the stored pointer differs.
    fw.write_natural(host<void>(fw.system_table() + offsetof(EFI_SYSTEM_TABLE, FirmwareVendor)), text);
}

std::shared_ptr<apple_properties> install_apple_properties(firmware& fw, uint64_t version,
                                                           std::vector<uint8_t> blob) {
    auto state = std::make_shared<apple_properties>();
    state->blob = std::move(blob);
    service get_all = [state](args& a) -> EFI_STATUS {
        a.natural();  // This
        auto* buffer = a.ptr<uint8_t>();
        auto* size = a.ptr<uint32_t>();
        if (!size) return EFI_INVALID_PARAMETER;
        // Both records are taken before an answer is chosen, so scripted and too-small calls are
        // logged too, in step with each other. A call without a Size pointer is not logged.
        state->sizes_in.push_back(*size);
        state->null_buffer.push_back(buffer == nullptr);
        if (!state->script.empty()) {
            const auto [status, reported] = state->script.front();
            state->script.pop_front();
            *size = reported;
            return status;
        }
        const uint32_t needed = static_cast<uint32_t>(state->blob.size());
        if (!buffer || *size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, state->blob.data(), needed);
        *size = needed;
        return EFI_SUCCESS;
    };
    // The version word takes the first slot; GetAll is the fourth function.
    const uint64_t iface = fw.make_interface(
        "AppleProperties", {{"", nullptr}, {"", nullptr}, {"", nullptr}, {"", nullptr}, {"GetAll", get_all}});
    // make_interface has put a failing function into slot 0; the version replaces it, in natural
    // width.
    fw.write_natural(host<void>(iface), version);
    state->handle = fw.install_protocol(0, apple_properties_protocol_guid, iface);
    state->interface = iface;
    return state;
}

std::shared_ptr<apple_set_os> install_apple_set_os(firmware& fw, uint64_t version) {
    auto state = std::make_shared<apple_set_os>();
    auto call = [state](bool vendor) -> service {
        return [state, vendor](args& a) -> EFI_STATUS {
            const char* text = a.ptr<const char>();
            state->calls.push_back(std::string(vendor ? "vendor:" : "version:") + (text ? text : "(null)"));
            return vendor ? state->vendor_status : state->version_status;
        };
    };
    // {u64 version, SetOsVersion, SetOsVendor} in either layout.
    const uint32_t version_slots = 8 / fw.natural_size();
    // The version is 64 bits wide in both layouts: one slot of 8 bytes or two of 4. The functions
    // therefore start at offset 8 either way, and the memcpy below overwrites the placeholder
    // slots.
    std::vector<std::pair<std::string, service>> slots(version_slots, {"", nullptr});
    slots.push_back({"SetOsVersion", call(false)});
    slots.push_back({"SetOsVendor", call(true)});
    const uint64_t iface = fw.make_interface("AppleSetOs", slots);
    std::memcpy(host<void>(iface), &version, sizeof version);
    state->handle = fw.install_protocol(0, apple_set_os_protocol_guid, iface);
    state->interface = iface;
    return state;
}

std::vector<uint8_t> smbios_structure(uint8_t type, uint16_t handle, const std::vector<uint8_t>& formatted,
                                      const std::vector<std::string>& strings) {
    std::vector<uint8_t> s = {type, static_cast<uint8_t>(4 + formatted.size()), static_cast<uint8_t>(handle),
                              static_cast<uint8_t>(handle >> 8)};
    for (const uint8_t b : formatted) s.push_back(b);
    for (const auto& str : strings) {
        s.insert(s.end(), str.begin(), str.end());
        s.push_back(0);
    }
    // Each string brings its own NUL and the last push adds the second. Without strings this line
    // supplies the first, so the structure still ends in two.
    if (strings.empty()) s.push_back(0);
    s.push_back(0);
    return s;
}

std::vector<uint8_t> smbios_system_information(uint16_t handle, const std::string& product) {
    // Manufacturer, product name, version, serial number: strings 1..4.
    std::vector<uint8_t> formatted(0x1b - 4, 0);
    // formatted begins at structure offset 4, so these are offsets 4 and 5, the manufacturer and
    // product string numbers. The other string numbers stay 0, which means no string.
    formatted[0] = 1;
    formatted[1] = 2;
    return smbios_structure(smbios_type_system_information, handle, formatted, {"Apple Inc.", product});
}

uint64_t install_smbios_protocol(firmware& fw, const std::vector<uint8_t>& table) {
    const uint64_t base = copy_low(fw, table.data(), table.size());
    const uint64_t size = table.size();
    service get_next = [&fw, base, size](args& a) -> EFI_STATUS {
        a.natural();  // This
        auto* handle = a.ptr<uint16_t>();
        auto* type = a.ptr<uint8_t>();
        void* record = a.ptr();
        if (!handle || !record) return EFI_INVALID_PARAMETER;
        const uint8_t* end = host(base + size);
        // The reserved handle asks for the first match. With another value the walk skips up to
        // and including the structure with that handle, and the type filter applies only after it.
        // An unknown handle ends in EFI_NOT_FOUND.
        bool started = *handle == SMBIOS_HANDLE_PI_RESERVED;
        for (const uint8_t* p = host(base); p + 4 <= end; p = next_structure(p, end)) {
            const uint16_t h = static_cast<uint16_t>(p[2] | (p[3] << 8));
            if (!started) {
                started = h == *handle;
                continue;
            }
            if (type && p[0] != *type) continue;
            *handle = h;
            fw.write_natural(record, reinterpret_cast<uint64_t>(p));
            return EFI_SUCCESS;
        }
        *handle = SMBIOS_HANDLE_PI_RESERVED;
        return EFI_NOT_FOUND;
    };
    const uint64_t iface =
        fw.make_interface("Smbios", {{"", nullptr}, {"", nullptr}, {"", nullptr}, {"GetNext", get_next}}, 2);
    fw.install_protocol(0, EFI_SMBIOS_PROTOCOL_GUID, iface);
    return iface;
}

uint64_t install_smbios_entry_point(firmware& fw, const std::vector<uint8_t>& table, size_t declared) {
    const uint64_t copy = copy_low(fw, table.data(), table.size());
    // The clamp keeps the entry point from naming bytes past the copy, and turns the default
    // SIZE_MAX into the real size.
    return install_smbios_entry_point(fw, copy, std::min(declared, table.size()));
}

uint64_t install_smbios_entry_point(firmware& fw, uint64_t table, size_t length) {
    smbios_entry_point e{};
    std::memcpy(e.anchor, "_SM_", 4);
    e.length = sizeof e;
    e.major = 2;
    e.minor = 8;
    std::memcpy(e.intermediate_anchor, "_DMI_", 5);
    e.table_length = static_cast<uint16_t>(length);
    e.table_address = static_cast<uint32_t>(table);
    e.structure_count = 1;
    e.bcd_revision = 0x28;
    auto* bytes = reinterpret_cast<uint8_t*>(&e);
    uint8_t sum = 0;
    // The intermediate checksum covers the 15 bytes from 0x10 to 0x1e. It has to be final before
    // the full sum is taken, since that sum includes it.
    for (size_t i = 0x10; i < 0x1f; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    e.intermediate_checksum = static_cast<uint8_t>(-sum);
    sum = 0;
    for (size_t i = 0; i < sizeof e; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    e.checksum = static_cast<uint8_t>(-sum);
    const uint64_t eps = copy_low(fw, &e, sizeof e);
    fw.install_config_table(SMBIOS_TABLE_GUID, eps);
    return eps;
}

}  // namespace fake_efi
