// A Graphics Output Protocol instance on the fake firmware, in the
// firmware's layout: a mode list, QueryMode handing out pool records the
// caller must free, SetMode (which moves Mode.Info and the frame buffer),
// an optional console-out tag and EDID protocols on its handle.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi_base/fw_call.h"
#include "efi_graphics.h"
#include "sim/fake_efi.h"

struct fake_gop {
    fake_efi::firmware& fw;
    std::string name;
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    std::vector<EFI_STATUS> query_status;  // per mode; EFI_SUCCESS by default
    bool record_on_failure = false;         // a failed QueryMode still hands out a record
    // Per mode: the SizeOfInfo QueryMode answers, and the one the Mode
    // record shows while the mode is current (the structure's size by
    // default; select() again after changing the current mode's).
    std::vector<uint64_t> info_size, record_info_size;
    uint64_t handle = 0, iface = 0, record = 0, current_info = 0;
    std::vector<uint32_t> set_calls;

    static uint64_t frame_base_of(uint32_t mode) { return 0xc0000000ull + mode * 0x1000000ull; }

    fake_gop(fake_efi::firmware& f, std::string n, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> m,
             uint32_t current, bool console_out)
        : fw(f),
          name(std::move(n)),
          modes(std::move(m)),
          query_status(modes.size(), EFI_SUCCESS),
          info_size(modes.size(), sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)),
          record_info_size(info_size) {
        record = reinterpret_cast<uint64_t>(fw.alloc_low(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE), 8));
        current_info = reinterpret_cast<uint64_t>(fw.alloc_low(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), 8));
        iface = fw.make_interface(
            name,
            {{"QueryMode", [this](fake_efi::args& a) { return query(a); }},
             {"SetMode", [this](fake_efi::args& a) -> EFI_STATUS {
                  a.natural();
                  const uint32_t m = static_cast<uint32_t>(a.natural());
                  set_calls.push_back(m);
                  if (m >= modes.size()) return EFI_UNSUPPORTED;
                  select(m);
                  return EFI_SUCCESS;
              }},
             {"Blt", nullptr},
             {"", nullptr}});
        fw.write_natural(reinterpret_cast<void*>(iface + 3 * fw.natural_size()), record);
        *reinterpret_cast<uint32_t*>(record) = static_cast<uint32_t>(modes.size());
        fw.write_natural(reinterpret_cast<void*>(record + 8), current_info);
        select(current);
        handle = fw.install_protocol(0, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, iface);
        if (console_out)
            fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, reinterpret_cast<uint64_t>(fw.alloc_low(8)));
    }

    // Makes `m` the current mode, as SetMode does.
    void select(uint32_t m) {
        auto* rec = reinterpret_cast<uint8_t*>(record);
        *reinterpret_cast<uint32_t*>(rec + 4) = m;
        std::memcpy(reinterpret_cast<void*>(current_info), &modes[m], sizeof modes[m]);
        const uint64_t base = frame_base_of(m);
        const uint32_t base_off = fw.is_64bit() ? 24 : 16;
        std::memcpy(rec + base_off, &base, 8);
        fw.write_natural(rec + (fw.is_64bit() ? 16 : 12), record_info_size[m]);
    }

    uint32_t current() const { return *reinterpret_cast<const uint32_t*>(record + 4); }
    std::string service(const char* fn) const { return name + "." + fn; }

    // An EDID protocol (Active or Discovered) with `size` bytes 0, 1, 2, ...
    // (or a null pointer).
    void add_edid(const EFI_GUID& guid, uint32_t size, bool null_data = false, uint8_t first = 0) {
        auto* proto = static_cast<uint8_t*>(fw.alloc_low(16, 8));
        *reinterpret_cast<uint32_t*>(proto) = size;
        uint64_t data = 0;
        if (!null_data) {
            auto* bytes = static_cast<uint8_t*>(fw.alloc_low(size ? size : 1));
            for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
            data = reinterpret_cast<uint64_t>(bytes);
        }
        fw.write_natural(proto + (fw.is_64bit() ? 8 : 4), data);
        fw.install_protocol(handle, guid, reinterpret_cast<uint64_t>(proto));
    }

private:
    EFI_STATUS query(fake_efi::args& a) {
        a.natural();
        const uint32_t m = static_cast<uint32_t>(a.natural());
        void* size_out = a.ptr();
        void* info_out = a.ptr();
        if (m >= modes.size() || !size_out || !info_out) return EFI_INVALID_PARAMETER;
        const EFI_STATUS s = query_status[m];
        if (EFI_ERROR(s) && !record_on_failure) return s;
        uint64_t p = 0;
        const EFI_STATUS alloc = fw_boot_call(FW_BS(AllocatePool), EfiBootServicesData,
                                              uint64_t(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)), &p);
        if (EFI_ERROR(alloc)) return alloc;
        std::memcpy(reinterpret_cast<void*>(p), &modes[m], sizeof modes[m]);
        fw.write_natural(size_out, info_size[m]);
        fw.write_natural(info_out, p);
        return s;
    }
};

inline EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t w, uint32_t h, EFI_GRAPHICS_PIXEL_FORMAT f,
                                                     uint32_t ppsl = 0, EFI_PIXEL_BITMASK masks = {}) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i{};
    i.HorizontalResolution = w;
    i.VerticalResolution = h;
    i.PixelFormat = f;
    i.PixelInformation = masks;
    i.PixelsPerScanLine = ppsl ? ppsl : w;
    return i;
}
