// The hand-off page: the one page of boot information that travels from
// whoever starts the image (BIOS setup, boot loader, EFI stub) to the
// kernel, with the loader-facing header, the screen block, the firmware
// block, the memory-map and disk records and the chain of typed extra
// records.  Every multi-byte value is little-endian; every structure here
// is packed and its size and field offsets are pinned below.
//
// The same header serves 16-bit, 32-bit and 64-bit code and host tools:
// fixed-width types only, no bit-fields.
#pragma once

#include <stddef.h>
#include <stdint.h>

// --- screen block (page offset 0x000) ------------------------------------
struct [[gnu::packed]] video_state {
    uint8_t cursor_col;          // 0x00 text cursor column
    uint8_t cursor_row;          // 0x01 text cursor row
    uint16_t bios88_mem_kib;     // 0x02 KiB above 1 MiB (int 15h AH=0x88)
    uint16_t display_page;       // 0x04
    uint8_t text_mode;           // 0x06 mode & 0x7f; 7 = monochrome
    uint8_t screen_cols;         // 0x07 text columns
    uint8_t display_flags;       // 0x08 bit 0: cursor hidden
    uint8_t reserved_09;         // 0x09
    uint16_t ega_query_bx;       // 0x0a
    uint16_t reserved_0c;        // 0x0c
    uint8_t screen_rows;         // 0x0e text rows
    uint8_t display_kind;        // 0x0f 1 VGA text, 0x23 VESA LFB, 0x70 EFI FB
    uint16_t char_height;        // 0x10
    uint16_t frame_width_px;     // 0x12
    uint16_t frame_height_px;    // 0x14
    uint16_t frame_bpp;          // 0x16
    uint32_t frame_base_lo;      // 0x18
    uint32_t frame_mem_size;     // 0x1c
    uint32_t reserved_20;        // 0x20
    uint16_t frame_line_bytes;   // 0x24
    uint8_t red_size;            // 0x26
    uint8_t red_pos;             // 0x27
    uint8_t green_size;          // 0x28
    uint8_t green_pos;           // 0x29
    uint8_t blue_size;           // 0x2a
    uint8_t blue_pos;            // 0x2b
    uint8_t pad_size;            // 0x2c
    uint8_t pad_pos;             // 0x2d
    uint16_t pm_iface_segment;   // 0x2e
    uint16_t pm_iface_offset;    // 0x30
    uint16_t image_pages;        // 0x32
    uint16_t mode_attributes;    // 0x34
    uint32_t frame_flags;        // 0x36 bit 0: described by the stub; bit 1: frame_base_hi != 0
    uint32_t frame_base_hi;      // 0x3a
    uint8_t reserved_3e[2];      // 0x3e
};
static_assert(sizeof(video_state) == 64);
static_assert(offsetof(video_state, cursor_col) == 0x00);
static_assert(offsetof(video_state, cursor_row) == 0x01);
static_assert(offsetof(video_state, bios88_mem_kib) == 0x02);
static_assert(offsetof(video_state, display_page) == 0x04);
static_assert(offsetof(video_state, text_mode) == 0x06);
static_assert(offsetof(video_state, screen_cols) == 0x07);
static_assert(offsetof(video_state, display_flags) == 0x08);
static_assert(offsetof(video_state, ega_query_bx) == 0x0a);
static_assert(offsetof(video_state, screen_rows) == 0x0e);
static_assert(offsetof(video_state, display_kind) == 0x0f);
static_assert(offsetof(video_state, char_height) == 0x10);
static_assert(offsetof(video_state, frame_width_px) == 0x12);
static_assert(offsetof(video_state, frame_height_px) == 0x14);
static_assert(offsetof(video_state, frame_bpp) == 0x16);
static_assert(offsetof(video_state, frame_base_lo) == 0x18);
static_assert(offsetof(video_state, frame_mem_size) == 0x1c);
static_assert(offsetof(video_state, frame_line_bytes) == 0x24);
static_assert(offsetof(video_state, red_size) == 0x26);
static_assert(offsetof(video_state, red_pos) == 0x27);
static_assert(offsetof(video_state, green_size) == 0x28);
static_assert(offsetof(video_state, green_pos) == 0x29);
static_assert(offsetof(video_state, blue_size) == 0x2a);
static_assert(offsetof(video_state, blue_pos) == 0x2b);
static_assert(offsetof(video_state, pad_size) == 0x2c);
static_assert(offsetof(video_state, pad_pos) == 0x2d);
static_assert(offsetof(video_state, pm_iface_segment) == 0x2e);
static_assert(offsetof(video_state, pm_iface_offset) == 0x30);
static_assert(offsetof(video_state, image_pages) == 0x32);
static_assert(offsetof(video_state, mode_attributes) == 0x34);
static_assert(offsetof(video_state, frame_flags) == 0x36);
static_assert(offsetof(video_state, frame_base_hi) == 0x3a);

// --- firmware block (page offset 0x1c0) ----------------------------------
struct [[gnu::packed]] firmware_info {
    uint32_t loader_tag;       // 0x00 "EL64" or "EL32"; anything else: not UEFI
    uint32_t system_table_lo;  // 0x04
    uint32_t desc_stride;      // 0x08 EFI memory descriptor size
    uint32_t desc_revision;    // 0x0c
    uint32_t map_addr_lo;      // 0x10
    uint32_t map_bytes;        // 0x14
    uint32_t system_table_hi;  // 0x18
    uint32_t map_addr_hi;      // 0x1c
};
static_assert(sizeof(firmware_info) == 32);
static_assert(offsetof(firmware_info, loader_tag) == 0x00);
static_assert(offsetof(firmware_info, system_table_lo) == 0x04);
static_assert(offsetof(firmware_info, desc_stride) == 0x08);
static_assert(offsetof(firmware_info, desc_revision) == 0x0c);
static_assert(offsetof(firmware_info, map_addr_lo) == 0x10);
static_assert(offsetof(firmware_info, map_bytes) == 0x14);
static_assert(offsetof(firmware_info, system_table_hi) == 0x18);
static_assert(offsetof(firmware_info, map_addr_hi) == 0x1c);

// "EL64" and "EL32" as the little-endian u32 that loader_tag holds.
constexpr uint32_t loader_tag_el64 = 0x34364c45u;
constexpr uint32_t loader_tag_el32 = 0x32334c45u;

// --- memory-map record ----------------------------------------------------
struct [[gnu::packed]] e820_record {
    uint64_t base;
    uint64_t length;
    uint32_t kind;
};
static_assert(sizeof(e820_record) == 20);
static_assert(offsetof(e820_record, length) == 8);
static_assert(offsetof(e820_record, kind) == 16);

constexpr uint32_t e820_usable = 1;
constexpr uint32_t e820_reserved = 2;
constexpr uint32_t e820_acpi_reclaim = 3;
constexpr uint32_t e820_acpi_nvs = 4;
constexpr uint32_t e820_unusable = 5;
constexpr uint32_t e820_persistent = 7;
constexpr uint32_t e820_soft_reserved = 0xefffffffu;

// --- BIOS disk record -----------------------------------------------------
struct [[gnu::packed]] edd_record {
    uint8_t drive_number;
    uint8_t edd_version;
    uint16_t feature_bits;
    uint16_t chs_max_cyl;
    uint8_t chs_max_head;
    uint8_t chs_sectors;
    uint8_t drive_params[74];
};
static_assert(sizeof(edd_record) == 82);
static_assert(offsetof(edd_record, feature_bits) == 2);
static_assert(offsetof(edd_record, chs_max_cyl) == 4);
static_assert(offsetof(edd_record, chs_max_head) == 6);
static_assert(offsetof(edd_record, chs_sectors) == 7);
static_assert(offsetof(edd_record, drive_params) == 8);

// --- chained extra records ------------------------------------------------
// A 16-byte header followed by body_len bytes of body.
struct [[gnu::packed]] boot_data_record {
    uint64_t next_addr;    // physical address of the next record; 0 = last
    uint32_t record_type;
    uint32_t body_len;
    uint8_t* body() { return reinterpret_cast<uint8_t*>(this) + 16; }
    const uint8_t* body() const { return reinterpret_cast<const uint8_t*>(this) + 16; }
};
static_assert(sizeof(boot_data_record) == 16);
static_assert(offsetof(boot_data_record, record_type) == 8);
static_assert(offsetof(boot_data_record, body_len) == 12);

// Record types the system writes or reads.
namespace boot_data_type {
constexpr uint32_t e820_extension_record = 1;
constexpr uint32_t pci_rom_record = 3;
constexpr uint32_t config_tables_record = 4;
constexpr uint32_t device_properties_record = 5;
constexpr uint32_t cc_blob_record = 7;
constexpr uint32_t placement_regions_record = 10;
constexpr uint32_t indirect_record = 0x80000000u;
}  // namespace boot_data_type

// Bodies of the record types whose layout the system reads.
struct [[gnu::packed]] config_tables_body {
    uint8_t unread[16];
    uint64_t config_table_addr;  // 0 = none
};
static_assert(offsetof(config_tables_body, config_table_addr) == 16);

struct [[gnu::packed]] cc_blob_body {
    uint32_t cc_blob_addr32;  // physical address of a cc_handoff_blob; 0 = none
};
static_assert(sizeof(cc_blob_body) == 4);

struct [[gnu::packed]] placement_regions_body {
    uint8_t unread[16];
    uint64_t region_list_addr;   // list of {u64 start, u64 size}
    uint64_t region_list_bytes;
};
static_assert(offsetof(placement_regions_body, region_list_addr) == 16);
static_assert(offsetof(placement_regions_body, region_list_bytes) == 24);

struct [[gnu::packed]] indirect_record_body {
    uint32_t inner_type;
    uint32_t reserved;
    uint64_t target_len;
    uint64_t target_addr;
};
static_assert(sizeof(indirect_record_body) == 24);
static_assert(offsetof(indirect_record_body, target_len) == 8);
static_assert(offsetof(indirect_record_body, target_addr) == 16);

// --- loader-facing header (image and page offsets 0x1f1 to 0x26b) --------
// Offsets in the comments are page (and image) offsets.
struct [[gnu::packed]] boot_header {
    uint8_t setup_sector_count;      // 0x1f1
    uint16_t mount_root_ro;          // 0x1f2
    uint32_t image_size_16b;         // 0x1f4
    uint16_t obsolete_ram_word;      // 0x1f8
    uint16_t requested_video_mode;   // 0x1fa
    uint16_t root_device_id;         // 0x1fc
    uint16_t boot_signature;         // 0x1fe 0xaa55
    uint8_t setup_entry_jump[2];     // 0x200 eb 6a
    uint8_t header_magic[4];         // 0x202 "HdrS"
    uint16_t protocol_level;         // 0x206 0x020f
    uint32_t rm_switch_hook;         // 0x208
    uint16_t load_segment_obsolete;  // 0x20c
    uint16_t banner_offset;          // 0x20e
    uint8_t loader_kind;             // 0x210
    uint8_t load_mode_flags;         // 0x211
    uint16_t setup_copy_size;        // 0x212
    uint32_t pm_entry_addr;          // 0x214
    uint32_t initrd_base_lo;         // 0x218
    uint32_t initrd_len_lo;          // 0x21c
    uint32_t obsolete_220;           // 0x220
    uint16_t setup_heap_end;         // 0x224
    uint8_t loader_version_ext;      // 0x226
    uint8_t loader_kind_ext;         // 0x227
    uint32_t cmdline_addr_lo;        // 0x228
    uint32_t initrd_limit;           // 0x22c
    uint32_t load_alignment;         // 0x230
    uint8_t can_relocate;            // 0x234
    uint8_t min_align_log2;          // 0x235
    uint16_t capability_flags;       // 0x236
    uint32_t cmdline_max_len;        // 0x238
    uint32_t platform_kind;          // 0x23c
    uint64_t platform_data;          // 0x240
    uint32_t payload_start;          // 0x248
    uint32_t payload_size;           // 0x24c
    uint64_t extra_records;          // 0x250 first boot_data_record; 0 = none
    uint64_t preferred_load_addr;    // 0x258
    uint32_t footprint_size;         // 0x260
    uint32_t fw_handover_entry;      // 0x264
    uint32_t info_block_offset;      // 0x268
};
static_assert(sizeof(boot_header) == 0x7b);
#define BOOT_HEADER_AT(field, off) static_assert(offsetof(boot_header, field) + 0x1f1 == (off))
BOOT_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_AT(mount_root_ro, 0x1f2);
BOOT_HEADER_AT(image_size_16b, 0x1f4);
BOOT_HEADER_AT(obsolete_ram_word, 0x1f8);
BOOT_HEADER_AT(requested_video_mode, 0x1fa);
BOOT_HEADER_AT(root_device_id, 0x1fc);
BOOT_HEADER_AT(boot_signature, 0x1fe);
BOOT_HEADER_AT(setup_entry_jump, 0x200);
BOOT_HEADER_AT(header_magic, 0x202);
BOOT_HEADER_AT(protocol_level, 0x206);
BOOT_HEADER_AT(rm_switch_hook, 0x208);
BOOT_HEADER_AT(load_segment_obsolete, 0x20c);
BOOT_HEADER_AT(banner_offset, 0x20e);
BOOT_HEADER_AT(loader_kind, 0x210);
BOOT_HEADER_AT(load_mode_flags, 0x211);
BOOT_HEADER_AT(setup_copy_size, 0x212);
BOOT_HEADER_AT(pm_entry_addr, 0x214);
BOOT_HEADER_AT(initrd_base_lo, 0x218);
BOOT_HEADER_AT(initrd_len_lo, 0x21c);
BOOT_HEADER_AT(obsolete_220, 0x220);
BOOT_HEADER_AT(setup_heap_end, 0x224);
BOOT_HEADER_AT(loader_version_ext, 0x226);
BOOT_HEADER_AT(loader_kind_ext, 0x227);
BOOT_HEADER_AT(cmdline_addr_lo, 0x228);
BOOT_HEADER_AT(initrd_limit, 0x22c);
BOOT_HEADER_AT(load_alignment, 0x230);
BOOT_HEADER_AT(can_relocate, 0x234);
BOOT_HEADER_AT(min_align_log2, 0x235);
BOOT_HEADER_AT(capability_flags, 0x236);
BOOT_HEADER_AT(cmdline_max_len, 0x238);
BOOT_HEADER_AT(platform_kind, 0x23c);
BOOT_HEADER_AT(platform_data, 0x240);
BOOT_HEADER_AT(payload_start, 0x248);
BOOT_HEADER_AT(payload_size, 0x24c);
BOOT_HEADER_AT(extra_records, 0x250);
BOOT_HEADER_AT(preferred_load_addr, 0x258);
BOOT_HEADER_AT(footprint_size, 0x260);
BOOT_HEADER_AT(fw_handover_entry, 0x264);
BOOT_HEADER_AT(info_block_offset, 0x268);
#undef BOOT_HEADER_AT

// Bits of load_mode_flags and capability_flags that code touches.
constexpr uint8_t load_mode_loaded_high = 0x01;
constexpr uint8_t load_mode_randomised = 0x02;
constexpr uint8_t load_mode_heap_end_valid = 0x80;
constexpr uint16_t capability_mem_encrypt = 0x80;

// --- the page ---------------------------------------------------------------
constexpr uint32_t handoff_e820_max = 128;
constexpr uint32_t handoff_edd_max = 6;
constexpr uint32_t handoff_disk_sig_max = 16;

struct [[gnu::packed]] kernel_handoff_page {
    video_state video;                             // 0x000
    uint8_t loader_area_040[20];                   // 0x040
    uint8_t reserved_054[4];                       // 0x054
    uint8_t loader_area_058[8];                    // 0x058
    uint32_t ist_query_result[4];                  // 0x060
    uint64_t acpi_root_pointer;                    // 0x070
    uint8_t reserved_078[8];                       // 0x078
    uint8_t loader_area_080[16];                   // 0x080
    uint8_t loader_area_090[16];                   // 0x090
    uint8_t loader_area_0a0[16];                   // 0x0a0
    uint8_t loader_area_0b0[16];                   // 0x0b0
    uint32_t initrd_base_hi;                       // 0x0c0
    uint32_t initrd_len_hi;                        // 0x0c4
    uint32_t cmdline_addr_hi;                      // 0x0c8
    uint8_t reserved_0cc[0x70];                    // 0x0cc
    uint32_t cc_handoff_addr;                      // 0x13c below 4 GiB only; 0 = none
    uint8_t monitor_edid[128];                     // 0x140
    firmware_info fw_info;                         // 0x1c0
    uint32_t extended_mem_kib;                     // 0x1e0
    uint32_t entry_stack_slot;                     // 0x1e4
    uint8_t e820_count;                            // 0x1e8 at most 128 (see handoff_e820_count)
    uint8_t edd_record_count;                      // 0x1e9 at most 6 (see handoff_edd_record_count)
    uint8_t disk_sig_count;                        // 0x1ea
    uint8_t keyboard_flags;                        // 0x1eb
    uint8_t secboot_state;                         // 0x1ec
    uint8_t reserved_1ed[2];                       // 0x1ed
    uint8_t stale_copy_marker;                     // 0x1ef
    uint8_t reserved_1f0;                          // 0x1f0
    boot_header header_copy;                       // 0x1f1
    uint8_t reserved_26c[0x24];                    // 0x26c
    uint32_t disk_sig_table[handoff_disk_sig_max]; // 0x290
    e820_record e820_ranges[handoff_e820_max];     // 0x2d0
    uint8_t reserved_cd0[0x30];                    // 0xcd0
    edd_record disk_param_records[handoff_edd_max];// 0xd00
    uint8_t reserved_eec[0x114];                   // 0xeec
};
static_assert(sizeof(kernel_handoff_page) == 4096);
static_assert(offsetof(kernel_handoff_page, video) == 0x000);
static_assert(offsetof(kernel_handoff_page, loader_area_040) == 0x040);
static_assert(offsetof(kernel_handoff_page, loader_area_058) == 0x058);
static_assert(offsetof(kernel_handoff_page, ist_query_result) == 0x060);
static_assert(offsetof(kernel_handoff_page, acpi_root_pointer) == 0x070);
static_assert(offsetof(kernel_handoff_page, loader_area_080) == 0x080);
static_assert(offsetof(kernel_handoff_page, loader_area_090) == 0x090);
static_assert(offsetof(kernel_handoff_page, loader_area_0a0) == 0x0a0);
static_assert(offsetof(kernel_handoff_page, loader_area_0b0) == 0x0b0);
static_assert(offsetof(kernel_handoff_page, initrd_base_hi) == 0x0c0);
static_assert(offsetof(kernel_handoff_page, initrd_len_hi) == 0x0c4);
static_assert(offsetof(kernel_handoff_page, cmdline_addr_hi) == 0x0c8);
static_assert(offsetof(kernel_handoff_page, cc_handoff_addr) == 0x13c);
static_assert(offsetof(kernel_handoff_page, monitor_edid) == 0x140);
static_assert(offsetof(kernel_handoff_page, fw_info) == 0x1c0);
static_assert(offsetof(kernel_handoff_page, extended_mem_kib) == 0x1e0);
static_assert(offsetof(kernel_handoff_page, entry_stack_slot) == 0x1e4);
static_assert(offsetof(kernel_handoff_page, e820_count) == 0x1e8);
static_assert(offsetof(kernel_handoff_page, edd_record_count) == 0x1e9);
static_assert(offsetof(kernel_handoff_page, disk_sig_count) == 0x1ea);
static_assert(offsetof(kernel_handoff_page, keyboard_flags) == 0x1eb);
static_assert(offsetof(kernel_handoff_page, secboot_state) == 0x1ec);
static_assert(offsetof(kernel_handoff_page, stale_copy_marker) == 0x1ef);
static_assert(offsetof(kernel_handoff_page, header_copy) == 0x1f1);
static_assert(offsetof(kernel_handoff_page, disk_sig_table) == 0x290);
static_assert(offsetof(kernel_handoff_page, e820_ranges) == 0x2d0);
static_assert(offsetof(kernel_handoff_page, disk_param_records) == 0xd00);
static_assert(offsetof(kernel_handoff_page, disk_param_records) + sizeof(edd_record) * handoff_edd_max == 0xeec);

// Ranges of the page that survive the scrub of a stale copy, in the order
// they are copied.
struct preserved_range {
    uint32_t offset;
    uint32_t length;
};
constexpr preserved_range preserved_boot_fields[20] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10},  {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20},  {0x1e0, 0x04},
    {0x1e4, 0x04},  {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01},  {0x290, 0x40},
    {0x1ec, 0x01},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

// --- routines ---------------------------------------------------------------

// The page in use; null until the first of its writers runs.
extern kernel_handoff_page* active_handoff_page;

// When the page's stale_copy_marker is non-zero, keep only the ranges of
// preserved_boot_fields and zero every other byte (the marker included);
// otherwise leave the page alone.  scratch: 4096 bytes of the caller's.
void scrub_handoff_page(kernel_handoff_page* page, uint8_t* scratch);

// Counts as a reader may use them: a loader's value beyond the page's
// room (a stale copy carries 0xff) is clamped to 128 and 6.
inline uint32_t handoff_e820_count(const kernel_handoff_page* page) {
    uint32_t n = page->e820_count;
    return n > handoff_e820_max ? handoff_e820_max : n;
}
inline uint32_t handoff_edd_record_count(const kernel_handoff_page* page) {
    uint32_t n = page->edd_record_count;
    return n > handoff_edd_max ? handoff_edd_max : n;
}

// Split fields are joined as low | high << 32.
inline uint64_t join_halves(uint32_t lo, uint32_t hi) {
    return static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << 32);
}

// 64 or 32 when loader_tag says "EL64" or "EL32" (started under UEFI);
// 0 otherwise.
inline uint32_t firmware_info_bits(const firmware_info* fw) {
    if (fw->loader_tag == loader_tag_el64) return 64;
    if (fw->loader_tag == loader_tag_el32) return 32;
    return 0;
}

// Stores a 32-bit-only address field (for example a cc_blob_addr32 or a
// frame_base_lo without its high half) only when the value fits; returns
// false and stores 0 otherwise.
inline bool store_u32_address(uint32_t* field, uint64_t addr) {
    if (addr >> 32) {
        *field = 0;
        return false;
    }
    *field = static_cast<uint32_t>(addr);
    return true;
}

// The E801 rule for extended_mem_kib: first/second are AX/BX, or CX/DX when
// either of those is non-zero.  Below 0x3c00 the first is stored as it is;
// at 0x3c00 the field becomes 0x3c00 + 64 * second; above it, or when the
// call failed, the field is left alone.  Returns true when it stored.
inline bool e801_extended_mem_kib(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx,
                                  bool call_failed, uint32_t* field) {
    if (call_failed) return false;
    uint32_t first = ax, second = bx;
    if (cx || dx) {
        first = cx;
        second = dx;
    }
    if (first < 0x3c00) {
        *field = first;
        return true;
    }
    if (first == 0x3c00) {
        *field = 0x3c00 + 64 * second;
        return true;
    }
    return false;
}

// --- the boot_data_record chain ----------------------------------------------
// Every walk is bounded: a chain longer than this (a cycle or a stale,
// garbage chain) ends the walk there, so no reader can hang on it.
constexpr uint32_t boot_data_chain_limit = 1024;

// Record addresses are physical; the code runs identity-mapped.
inline boot_data_record* boot_data_at(uint64_t addr) {
    return reinterpret_cast<boot_data_record*>(static_cast<uintptr_t>(addr));
}

// Calls visit(record) for each record from extra_records on, in chain
// order, for at most boot_data_chain_limit records; stops early when visit
// returns false.  Returns the number of records visited.
template <typename Visit>
inline uint32_t boot_data_walk(const kernel_handoff_page* page, Visit&& visit) {
    uint64_t addr = page->header_copy.extra_records;
    uint32_t n = 0;
    while (addr && n < boot_data_chain_limit) {
        boot_data_record* rec = boot_data_at(addr);
        ++n;
        if (!visit(rec)) break;
        addr = rec->next_addr;
    }
    return n;
}

// The first record of the given type, or null (also when the chain ends
// at the bound before one is found).
boot_data_record* boot_data_find(const kernel_handoff_page* page, uint32_t type);

// Appends rec (its next_addr is set to 0) at the tail of the chain: its
// address goes into the last record's next_addr, or into extra_records when
// the chain is empty.  Returns 0, or -22 when the chain does not end
// within boot_data_chain_limit records (nothing is changed then).
int boot_data_append(kernel_handoff_page* page, boot_data_record* rec);
