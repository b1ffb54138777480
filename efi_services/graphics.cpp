// Graphics output under UEFI and the screen description for the kernel.
#include "efi_services/graphics.h"

#include "base/cmdline.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "libc.h"

// Turns a textual mode request into a firmware mode switch, then describes the resulting screen
// for the kernel. Parsing leaves its result in the variable below, so it has to run before
// setup_framebuffer, which picks one GOP, applies the request to it and only then reads the mode
// record for the description. Mode searches share one walker, scan_modes, which hands each
// readable mode to a matcher and frees the record afterwards. The firmware may be 32-bit or
// 64-bit, so pointers and sizes in its structures are read through width-aware helpers. A request
// that cannot be met leaves the current mode in force.
fb_request requested_fb_mode;

namespace {

// Ten seconds, as the messages in list_modes promise; the key wait and the fallback Stall both use
// it, so text and value have to change together.
constexpr uint64_t list_wait_microseconds = 10000000;

// --- the GOP and its mode record, in the firmware's layout ------------------

uint64_t gop_mode_record(uint64_t gop) { return fw_read_natural(gop, FW_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode)); }

// MaxMode and Mode are the first two 32-bit fields of the record, ahead of any pointer, so offsets
// 0 and 4 hold for both firmware widths.
uint32_t mode_max(uint64_t record) { return *reinterpret_cast<const uint32_t*>(record); }
uint32_t mode_current(uint64_t record) { return *reinterpret_cast<const uint32_t*>(record + 4); }

// A mode-information record the firmware sized shorter than the structure
// cannot be read whole: its mode is skipped.
bool info_size_fits(uint64_t size) { return size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION); }

// The current mode's information, or null when there is none to read.
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode_info(uint64_t record) {
    // SizeOfInfo is checked before Info is followed, so callers must expect null even when the
    // record itself exists.
    if (!info_size_fits(fw_read_natural(record, FW_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo))))
        return nullptr;
    return reinterpret_cast<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
        fw_read_natural(record, FW_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info)));
}

uint64_t mode_frame_base(uint64_t record) {
    // The base is 64 bits wide in both layouts, but the pointer and the size before it are not: it
    // sits at offset 24 on 64-bit firmware and at 16 on 32-bit firmware.
    const uint32_t off = fw_is_64bit() ? offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase)
                                       : offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, FrameBufferBase);
    uint64_t base;
    // Copied bytewise, so the read does not depend on the field's alignment.
    memcpy(&base, reinterpret_cast<const void*>(record + off), sizeof base);
    return base;
}

// QueryMode: the firmware-allocated record (0 when none was handed back)
// and the status; a record shorter than the structure is a failure.
EFI_STATUS query_mode(uint64_t gop, uint32_t mode, uint64_t* info) {
    uint64_t size = 0;
    *info = 0;
    const EFI_STATUS status =
        fw_call_member(gop, FW_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode), gop, mode, &size, info);
    // *info stays set on this path: the firmware did allocate a record, and the caller has to free
    // it although the status is an error.
    if (!EFI_ERROR(status) && !info_size_fits(size)) return EFI_BAD_BUFFER_SIZE;
    return status;
}

// Accepts 0, so callers can free without checking whether the firmware handed anything back.
void free_pool(uint64_t p) {
    if (p) fw_boot_call(FW_BS(FreePool), p);
}

// Passes the formats numbered 0 to 2 (RGB, BGR, bit mask). PixelBltOnly, the next value, has no
// linear frame buffer for the kernel to draw in.
bool usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) { return info->PixelFormat <= PixelBitMask; }

// The GOP interface on `handle` when its current mode is usable, else 0.
uint64_t usable_gop(uint64_t handle) {
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    uint64_t gop = 0;
    if (EFI_ERROR(fw_boot_call(FW_BS(HandleProtocol), handle, &guid, &gop)) || !gop) return 0;
    const uint64_t record = gop_mode_record(gop);
    if (!record) return 0;
    // Passing this test also means that apply_request can read the current mode's information
    // without a null check of its own.
    const auto* info = mode_info(record);
    if (!info || !usable(info)) return 0;
    return gop;
}

bool has_console_out_tag(uint64_t handle) {
    EFI_GUID guid = EFI_CONSOLE_OUT_DEVICE_GUID;
    uint64_t iface = 0;
    // Only the presence of the protocol counts; the interface pointer is dropped.
    return !EFI_ERROR(fw_boot_call(FW_BS(HandleProtocol), handle, &guid, &iface));
}

// Request 1: the mode by number, when it exists and is usable.
uint32_t target_by_number(uint64_t gop, uint32_t current, uint32_t max) {
    const uint32_t wanted = requested_fb_mode.width_or_mode;
    // The mode in force needs no query, and returning it makes apply_request skip SetMode.
    if (wanted == current) return current;
    if (wanted >= max) {
        stub_log_message(STUB_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    uint64_t info = 0;
    // Stays at the current mode unless all checks below pass, so a failed check only prints its
    // message.
    uint32_t target = current;
    if (EFI_ERROR(query_mode(gop, wanted, &info)) || !info)
        stub_log_message(STUB_ERROR "ERROR: Couldn't get mode information\n");
    else if (!usable(reinterpret_cast<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(info)))
        stub_log_message(STUB_ERROR "ERROR: Invalid PixelFormat\n");
    else
        target = wanted;
    // Runs after failures too, since query_mode may report an error and still hand back a record.
    free_pool(info);
    return target;
}

// Request 4: the list of modes, then a pause for a key.
void list_modes(uint64_t gop, uint32_t current, uint32_t max) {
    stub_log_message("Available graphics modes are 0-%u\n", max - 1);
    con_write_utf8("  * = current mode\n  - = unusable mode\n");
    // print_mode_line never matches, so the walk covers the whole list; the context carries the
    // current mode's number for the "*" mark.
    scan_modes(gop, print_mode_line, current);
    con_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_key_timeout(list_wait_microseconds, &key);
    // A key press and a timeout both end the pause normally. Any other status may have come back
    // at once, so the Stall below gives the reader the promised time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log_message(STUB_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        fw_boot_call(FW_BS(Stall), list_wait_microseconds);
    }
}

// Carries out the request on the chosen GOP.
void apply_request(uint64_t gop) {
    const uint32_t request = requested_fb_mode.request;
    if (request == fb_request_none) return;
    const uint64_t record = gop_mode_record(gop);
    const uint32_t current = mode_current(record);
    const uint32_t max = mode_max(record);
    uint32_t target = current;
    switch (request) {
        case fb_request_mode:
            target = target_by_number(gop, current, max);
            break;
        case fb_request_size:
            // The current mode is tried first: if it already fits, no switch happens, even when a
            // lower-numbered mode would fit as well. If nothing fits, scan_modes returns its
            // context, the current mode, and again nothing is switched.
            if (!match_requested_size(mode_info(record), current, current))
                target = scan_modes(gop, match_requested_size, current);
            break;
        case fb_request_largest: {
            fb_best_mode best{};
            // The result arrives through best; the return value is just the low half of its
            // address and is ignored.
            scan_modes(gop, match_largest, reinterpret_cast<uint64_t>(&best));
            // No usable mode of any size: keep the one in force rather
            // than switching blindly to mode 0.
            if (best.area) target = best.mode;
            break;
        }
        case fb_request_list:
            list_modes(gop, current, max);
            break;
    }
    // A failed SetMode is only reported; setup_framebuffer goes on and describes whatever mode is
    // then in force.
    if (target != current &&
        EFI_ERROR(fw_call_member(gop, FW_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode), gop, target)))
        stub_log_message(STUB_ERROR "ERROR: Failed to set requested mode\n");
}

// The monitor's EDID from the EDID Active protocol, else EDID Discovered;
// zeros when neither gives 128 bytes.
void copy_edid(uint64_t handle, uint8_t* edid) {
    EFI_GUID active = EFI_EDID_ACTIVE_PROTOCOL_GUID;
    EFI_GUID discovered = EFI_EDID_DISCOVERED_PROTOCOL_GUID;
    uint64_t proto = 0;
    // Discovered is asked only when the lookup of Active fails. Resetting proto to 0 discards
    // whatever a failed call may have stored there.
    if (EFI_ERROR(fw_boot_call(FW_BS(HandleProtocol), handle, &active, &proto))) {
        proto = 0;
        if (EFI_ERROR(fw_boot_call(FW_BS(HandleProtocol), handle, &discovered, &proto))) proto = 0;
    }
    uint64_t data = 0;
    uint32_t size = 0;
    if (proto) {
        // The size is the first field, 32 bits in both layouts; the pointer after it has the
        // firmware's width.
        size = *reinterpret_cast<const uint32_t*>(proto);
        data = fw_read_natural(proto, FW_MEMBER(EFI_EDID_PROTOCOL, Edid));
    }
    // Only the first 128 bytes are kept: of a 256-byte EDID, the second block is left out.
    if (data && size >= 128)
        memcpy(edid, reinterpret_cast<const void*>(data), 128);
    else
        memset(edid, 0, 128);
}

}  // namespace

// strncmp stops at the NUL of a shorter text, so the parser can test for a prefix at any position
// in its string.
bool has_prefix(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void parse_fb_options(const char* text) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        // Each token works on a copy that is stored only once the whole token is accepted, so
        // "1024x768-foo" leaves the earlier request untouched.
        fb_request r = requested_fb_mode;
        const char* end = p;
        bool recognised = true;
        if (has_prefix(p, "mode=")) {
            r.request = fb_request_mode;
            r.width_or_mode = static_cast<uint32_t>(parse_ulong(p + 5, &end, 0));
        } else if (*p >= '0' && *p <= '9') {
            r.request = fb_request_size;
            r.width_or_mode = static_cast<uint32_t>(parse_ulong(p, &end, 10));
            // Cleared for every size token; otherwise "800x600-rgb,1024x768" would carry "rgb"
            // over to the second size.
            r.pixel_order = -1;
            r.depth = 0;
            // Tests run left to right, so end[1] is read only after an "x". For "1024x768-bgr",
            // width 1024 stops at "x", height 768 stops at "-", and the suffix sets pixel_order 1.
            if (end[0] == 'x' && end[1] >= '0' && end[1] <= '9') {
                r.height = static_cast<uint32_t>(parse_ulong(end + 1, &end, 10));
                if (end[0] == '-') {
                    if (has_prefix(end + 1, "rgb")) {
                        r.pixel_order = 0;
                        // Steps over the "-" and the three letters, to where the token has to end.
                        end += 4;
                    } else if (has_prefix(end + 1, "bgr")) {
                        r.pixel_order = 1;
                        end += 4;
                    } else if (end[1] >= '0' && end[1] <= '9') {
                        r.depth = static_cast<uint8_t>(parse_ulong(end + 1, &end, 10));
                    }
                    // A lone "-" stays where it is and spoils the token.
                }
            } else {
                recognised = false;
            }
        } else if (has_prefix(p, "auto")) {
            r.request = fb_request_largest;
            end = p + 4;
        } else if (has_prefix(p, "list")) {
            r.request = fb_request_list;
            end = p + 4;
        } else {
            recognised = false;
        }
        // The token must be used up to its comma or the NUL; "autox" fails here and is skipped
        // below.
        if (recognised && (*end == 0 || *end == ',')) {
            requested_fb_mode = r;
            // Moves past a comma but stays on the NUL, which ends the loop.
            p = *end ? end + 1 : end;
            continue;
        }
        // Not a token of ours: skip it and its comma.
        while (*p && *p != ',') ++p;
        if (*p) ++p;
    }
}

// For 5-6-5 masks 0xf800, 0x07e0 and 0x001f the union is 0xffff: highest bit 15, lowest bit 0, so
// 16.
uint8_t mode_bpp(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
    if (info->PixelFormat != PixelBitMask) return 32;
    const EFI_PIXEL_BITMASK& m = info->PixelInformation;
    const uint32_t all = m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask;
    // __builtin_clz and __builtin_ctz are undefined for 0.
    if (!all) return 0;
    return static_cast<uint8_t>((31 - __builtin_clz(all) + 1) - __builtin_ctz(all));
}

// Mask 0x07e0 has its lowest bit at 5 and its highest at 10, giving position 5 and size 6. Gaps
// inside a mask count towards the size.
void mask_pos_size(uint32_t mask, uint8_t* pos, uint8_t* size) {
    if (!mask) {
        *pos = 0;
        *size = 0;
        return;
    }
    *pos = static_cast<uint8_t>(__builtin_ctz(mask));
    *size = static_cast<uint8_t>(31 - __builtin_clz(mask) + 1 - *pos);
}

bool match_requested_size(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode, uint64_t context) {
    (void)mode;
    (void)context;
    // pixel_order can be compared directly because its 0 and 1 equal the PixelFormat values for
    // RGB and BGR. A bit-mask mode therefore never meets an "-rgb" or "-bgr" request, but can meet
    // a depth.
    const fb_request& r = requested_fb_mode;
    return usable(info) && info->HorizontalResolution == r.width_or_mode && info->VerticalResolution == r.height &&
           (r.pixel_order == -1 || static_cast<uint32_t>(r.pixel_order) == static_cast<uint32_t>(info->PixelFormat)) &&
           (r.depth == 0 || r.depth == mode_bpp(info));
}

bool match_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode, uint64_t context) {
    auto* best = reinterpret_cast<fb_best_mode*>(context);
    if (!usable(info)) return false;
    const uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    const uint8_t depth = mode_bpp(info);
    // On equal area the greater depth wins, and on a full tie the lower mode number stays.
    // 1920x1080 (2073600 pixels) beats 1600x1200 (1920000).
    if (area > best->area || (area == best->area && depth > best->depth)) *best = {mode, area, depth};
    // Refusing each mode keeps scan_modes going to the end, as the largest is known only then.
    return false;
}

bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode, uint64_t context) {
    // Plain characters, no table of pointers: the image has no relocations.
    static constexpr char orders[5][4] = {"rgb", "bgr", "", "blt", "xxx"};
    const uint32_t format = info->PixelFormat;
    // Formats beyond PixelBltOnly share the last entry, which keeps the index inside the table.
    const char* order = orders[format <= PixelBltOnly ? format : 4];
    // With precision 0, printf conventions print nothing for a 0, so the depth shows only for
    // bit-mask modes: "1024x768-rgb" against "1024x768-16", the same forms the parser accepts.
    const uint8_t depth = info->PixelFormat == PixelBitMask ? mode_bpp(info) : 0;
    stub_log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
                     mode == static_cast<uint32_t>(context) ? '*' : ' ',
                     info->PixelFormat >= PixelBltOnly ? '-' : ' ', info->HorizontalResolution,
                     info->VerticalResolution, order, depth);
    return false;
}

uint32_t scan_modes(uint64_t gop, mode_matcher matcher, uint64_t context) {
    const uint32_t max = mode_max(gop_mode_record(gop));
    for (uint32_t mode = 0; mode < max; ++mode) {
        uint64_t info = 0;
        const EFI_STATUS status = query_mode(gop, mode, &info);
        const bool match = !EFI_ERROR(status) && info &&
                           matcher(reinterpret_cast<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(info), mode, context);
        // Freed before the result is used, so a matcher must copy what it needs and keep no
        // pointer to the record.
        free_pool(info);
        if (match) return mode;
    }
    return static_cast<uint32_t>(context);
}

void fill_video_state(video_state* video, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint64_t frame_base) {
    video->display_kind = 0x70;
    video->frame_width_px = static_cast<uint16_t>(info->HorizontalResolution);
    video->frame_height_px = static_cast<uint16_t>(info->VerticalResolution);
    video->frame_base_lo = static_cast<uint32_t>(frame_base);
    video->frame_base_hi = static_cast<uint32_t>(frame_base >> 32);
    // The second bit tells that the high half of the base is in use: base 0x4000000000 gives high
    // half 0x40, low half 0 and flags 3.
    video->frame_flags = 1u | (video->frame_base_hi ? 2u : 0u);
    video->image_pages = 1;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& m = info->PixelInformation;
        mask_pos_size(m.RedMask, &video->red_pos, &video->red_size);
        mask_pos_size(m.GreenMask, &video->green_pos, &video->green_size);
        mask_pos_size(m.BlueMask, &video->blue_pos, &video->blue_size);
        mask_pos_size(m.ReservedMask, &video->pad_pos, &video->pad_size);
        video->frame_bpp = static_cast<uint16_t>(video->red_size + video->green_size + video->blue_size +
                                                 video->pad_size);
        // Line length comes from PixelsPerScanLine, which may exceed the visible width.
        // Multiplying before dividing matters for odd depths: 15 bits by 1024 pixels gives 1920
        // bytes, whereas 15 / 8 first would give 1024.
        video->frame_line_bytes = static_cast<uint16_t>(video->frame_bpp * info->PixelsPerScanLine / 8);
    } else {
        // Red sits in the lowest byte for RGB and at bit 16 for BGR; green and the padding byte
        // are in the same place in both.
        const bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        video->red_size = video->green_size = video->blue_size = video->pad_size = 8;
        video->red_pos = rgb ? 0 : 16;
        video->green_pos = 8;
        video->blue_pos = rgb ? 16 : 0;
        video->pad_pos = 24;
        video->frame_bpp = 32;
        video->frame_line_bytes = static_cast<uint16_t>(4 * info->PixelsPerScanLine);
    }
    // The cast keeps the product in unsigned 32-bit arithmetic: 4096 bytes a line by 768 lines
    // gives 3145728.
    video->frame_mem_size = static_cast<uint32_t>(video->frame_line_bytes) * video->frame_height_px;
}

EFI_STATUS setup_framebuffer(video_state* video, uint8_t* edid) {
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    uint64_t count = 0;
    uint64_t handles = 0;
    // The firmware allocates the handle array; it belongs to this function, and each way out frees
    // it.
    EFI_STATUS status = fw_boot_call(FW_BS(LocateHandleBuffer), ByProtocol, &guid, nullptr, &count, &handles);
    if (EFI_ERROR(status)) {
        free_pool(handles);
        return status;
    }

    uint64_t gop = 0, handle = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Entries have the firmware's pointer width, so the array cannot be indexed as uint64_t on
        // 32-bit firmware.
        const uint64_t h = fw_array_entry(handles, i);
        const uint64_t g = usable_gop(h);
        if (!g) continue;
        // A tagged handle ends the search and replaces an untagged one found earlier; without any
        // tag, the first usable one stays.
        if (has_console_out_tag(h)) {
            gop = g;
            handle = h;
            break;
        }
        if (!gop) {
            gop = g;
            handle = h;
        }
    }

    if (!gop) {
        status = EFI_NOT_FOUND;
    } else {
        apply_request(gop);
        // The mode in force now (a mode set may have left one whose
        // information cannot be read: then nothing is described).
        const uint64_t record = gop_mode_record(gop);
        if (video && mode_info(record)) fill_video_state(video, mode_info(record), mode_frame_base(record));
        // Uses the handle the chosen GOP came from, so the EDID and the mode description refer to
        // the same output.
        if (edid) copy_edid(handle, edid);
        status = EFI_SUCCESS;
    }
    free_pool(handles);
    return status;
}
