// Graphics output under UEFI: the "video=efifb:" request, the choice of
// the Graphics Output Protocol instance, the mode switch, and the screen
// description (video_state and the monitor's EDID) for the kernel.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "efi_graphics.h"
#include "handoff.h"

// What "video=efifb:..." asked for.
enum : uint32_t {
    fb_request_none = 0,
    fb_request_mode = 1,     // "mode=N"
    fb_request_size = 2,     // "WxH", "WxH-rgb", "WxH-bgr", "WxH-D"
    fb_request_largest = 3,  // "auto"
    fb_request_list = 4,     // "list"
};

struct fb_request {
    uint32_t request;        // fb_request_*
    uint32_t width_or_mode;  // the mode number (mode), the width (size)
    uint32_t height;         // size
    int32_t pixel_order;     // -1 any, 0 red-green-blue, 1 blue-green-red
    uint8_t depth;           // bits per pixel, 0 any
};

// Zero at start; written only by parse_fb_options.
extern fb_request requested_fb_mode;

// Reads the text after "efifb:" of a "video" option: comma-separated
// tokens, the last accepted one deciding; a token with trailing characters
// is skipped.  Keeps numbers, not pointers into the text.
void parse_fb_options(const char* text);

// Picks the GOP (the first usable one that carries the console-out tag,
// else the first usable one), carries out the request, and fills `video`
// (may be null) and the 128-byte `edid` block (may be null).  EFI_SUCCESS
// when a GOP was used (mode errors are only reported), EFI_NOT_FOUND when
// none is usable (nothing written), or the handle lookup's error.
EFI_STATUS setup_framebuffer(video_state* video, uint8_t* edid);

// A matcher sees each mode's information, its number and the caller's
// context; scan_modes stops at the first true.
using mode_matcher = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode, uint64_t context);

// Walks modes 0 .. MaxMode - 1 of the GOP interface `gop` (firmware
// layout); the first mode the matcher accepts, or the low 32 bits of
// context.  Every information record QueryMode hands back is freed.
uint32_t scan_modes(uint64_t gop, mode_matcher matcher, uint64_t context);

// The largest usable mode seen so far (match_largest's context).
struct fb_best_mode {
    uint32_t mode;
    uint32_t area;
    uint8_t depth;
};

bool match_requested_size(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode, uint64_t context);
bool match_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode, uint64_t context);
bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode, uint64_t context);

// Bits per pixel of a mode: 32 unless PixelFormat is PixelBitMask, then
// the span of the four masks together (0 when they are all 0).
uint8_t mode_bpp(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info);

// Position of the lowest set bit of `mask` and the span up to its highest
// set bit; both 0 for a zero mask.
void mask_pos_size(uint32_t mask, uint8_t* pos, uint8_t* size);

// Whether text starts with prefix.
bool has_prefix(const char* text, const char* prefix);

// Fills the frame-buffer fields of `video` for a mode and its frame
// buffer base; the other bytes stay as they are.
void fill_video_state(video_state* video, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint64_t frame_base);
