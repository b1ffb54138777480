// The initial RAM disk under UEFI.
#include "efi_services/initrd.h"

#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_media.h"
#include "efi_services/load_options.h"
#include "efi_services/measurement.h"
#include "libc.h"

uint64_t devpath_text_protocol;

namespace {

// The vendor media device path on which a loader installs its LoadFile2
// instance: one vendor node and the end node.
struct [[gnu::packed]] initrd_media_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
const initrd_media_device_path initrd_media_path = {
    {{MEDIA_DEVICE_PATH, 3, {20, 0}}, initrd_media_guid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};
static_assert(sizeof(initrd_media_path) == 24);

// Longest file name kept, in UTF-16 units (the buffer holds a NUL more).
constexpr uint32_t file_name_units = 255;
// GetInfo's buffer: EFI_FILE_INFO with room for its name.
constexpr uint32_t file_info_bytes = 0x250;

inline uint16_t unit_at(const uint8_t* p, uint32_t i) {
    return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

template <typename T>
inline T load(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

void close_file(uint64_t file) { fw_call_member(file, FW_MEMBER(EFI_FILE_PROTOCOL, Close), file); }

// The loader's LoadFile2 road.  *present is false when no loader offers a
// RAM disk (nothing else happened then).
EFI_STATUS load_from_loader(uint64_t hard_limit, uint64_t* base, uint64_t* size, bool* present) {
    *present = false;
    EFI_GUID guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
    uint64_t path = reinterpret_cast<uint64_t>(&initrd_media_path);
    uint64_t handle = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(LocateDevicePath), &guid, &path, &handle);
    if (status == EFI_NOT_FOUND) return status;
    if (status != EFI_SUCCESS) {
        *present = true;
        return status;
    }
    uint64_t protocol = 0;
    status = fw_boot_call(FW_BS(HandleProtocol), handle, &guid, &protocol);
    if (status == EFI_NOT_FOUND) return status;
    *present = true;
    if (status != EFI_SUCCESS) return status;

    uint64_t bytes = 0;
    status = fw_call_member(protocol, FW_MEMBER(EFI_LOAD_FILE2_PROTOCOL, LoadFile), protocol, path, uint32_t(0),
                            &bytes, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    uint64_t pages = 0;
    status = alloc_pages_below(bytes, &pages, hard_limit);
    if (status != EFI_SUCCESS) return status;
    // A failed call may name another size (the room it would now need):
    // the pages go back as they were allocated.
    const uint64_t allocated = bytes;
    status = fw_call_member(protocol, FW_MEMBER(EFI_LOAD_FILE2_PROTOCOL, LoadFile), protocol, path, uint32_t(0),
                            &bytes, pages);
    // The size that comes back is what was transferred: more than the
    // room given cannot be, and the bytes behind it are not the loader's.
    if (status != EFI_SUCCESS || bytes > allocated) {
        free_pages_range(allocated, pages);
        return EFI_LOAD_ERROR;
    }
    *base = pages;
    *size = bytes;
    return EFI_SUCCESS;
}

// The volume to open `name` on: a file system that a text device path in
// the name leads to (the name then becomes the path's file part), or the
// image's own volume.  *root is the opened root directory.
EFI_STATUS open_volume_for(uint64_t loaded_image, CHAR16* name, uint64_t* root, bool* no_file_system) {
    EFI_GUID fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    if (!devpath_text_protocol) {
        EFI_GUID text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
        uint64_t iface = 0;
        if (fw_boot_call(FW_BS(LocateProtocol), &text_guid, nullptr, &iface) == EFI_SUCCESS)
            devpath_text_protocol = iface;
    }
    if (devpath_text_protocol) {
        uint64_t path = fw_call_member_value(devpath_text_protocol,
                                             FW_MEMBER(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath),
                                             name);
        uint64_t handle = 0, fs = 0;
        if (path && fw_boot_call(FW_BS(LocateDevicePath), &fs_guid, &path, &handle) == EFI_SUCCESS &&
            fw_boot_call(FW_BS(HandleProtocol), handle, &fs_guid, &fs) == EFI_SUCCESS) {
            const auto* node = reinterpret_cast<const uint8_t*>(path);
            if (node[0] != MEDIA_DEVICE_PATH || node[1] != 4) {
                stub_log_message(STUB_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node[0],
                                 node[1]);
                return EFI_LOAD_ERROR;
            }
            const EFI_STATUS status =
                fw_call_member(fs, FW_MEMBER(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume), fs, root);
            if (status == EFI_SUCCESS) {
                // The node's PathName replaces the name: at most as many
                // units as the buffer holds before its terminator.
                const uint32_t length = static_cast<uint32_t>(node[2] | (node[3] << 8));
                uint32_t units = length > 4 ? (length - 4) / 2 : 0;
                if (units > file_name_units) units = file_name_units;
                uint32_t i = 0;
                for (; i < units; ++i) {
                    name[i] = unit_at(node + 4, i);
                    if (!name[i]) break;
                }
                name[i] = 0;
                return status;
            }
            stub_log_message(STUB_ERROR "ERROR: Failed to open volume\n");
            if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;
            *root = 0;
        }
    }

    // The volume the image was loaded from.
    const uint64_t device = fw_read_natural(loaded_image, FW_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle));
    uint64_t fs = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(HandleProtocol), device, &fs_guid, &fs);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to handle fs_proto\n");
        if (status == EFI_UNSUPPORTED && no_file_system) *no_file_system = true;
        return status;
    }
    status = fw_call_member(fs, FW_MEMBER(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume), fs, root);
    if (status != EFI_SUCCESS) stub_log_message(STUB_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// Room for `new_total` bytes: new pages when the held ones (for `total`
// bytes at *buffer) are too few, with what they hold copied over.
EFI_STATUS grow_buffer(uint64_t* buffer, uint64_t total, uint64_t new_total, uint64_t soft_limit,
                       uint64_t hard_limit) {
    if (page_count(new_total) <= page_count(total)) return EFI_SUCCESS;
    uint64_t fresh = 0;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = alloc_pages_below(new_total, &fresh, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_below(new_total, &fresh, hard_limit);
    } else {
        status = alloc_pages_below(new_total, &fresh, hard_limit);
    }
    if (status != EFI_SUCCESS) return status;
    if (*buffer) {
        memcpy(reinterpret_cast<void*>(fresh), reinterpret_cast<const void*>(*buffer), total);
        free_pages_range(total, *buffer);
    }
    *buffer = fresh;
    return EFI_SUCCESS;
}

// Appends one file, opened on `root`, at *buffer + *total.  Closes the file
// but not the root.  On failure the pages held are left to the caller,
// who frees them for *held bytes.
EFI_STATUS append_file(uint64_t root, const CHAR16* name, uint64_t* buffer, uint64_t* total, uint64_t* held,
                       uint64_t soft_limit, uint64_t hard_limit) {
    uint64_t file = 0;
    EFI_STATUS status = fw_call_member(root, FW_MEMBER(EFI_FILE_PROTOCOL, Open), root, &file, name,
                                       fw_u64{EFI_FILE_MODE_READ}, fw_u64{0});
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to open file: %ls\n", name);
        return status;
    }
    alignas(8) uint8_t info[file_info_bytes];
    uint64_t info_size = file_info_bytes;
    EFI_GUID info_id = EFI_FILE_INFO_ID;
    status = fw_call_member(file, FW_MEMBER(EFI_FILE_PROTOCOL, GetInfo), file, &info_id, &info_size, info);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to get file info\n");
        close_file(file);
        return status;
    }
    if (load<uint64_t>(info + efi_file_info_attribute) & EFI_FILE_DIRECTORY) {
        stub_log_message(STUB_ERROR "ERROR: Not a file: %ls\n", name);
        close_file(file);
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t file_size = load<uint64_t>(info + efi_file_info_file_size);
    const uint64_t new_total = *total + file_size;
    // A size that wraps the total around can never be held.
    status = new_total < *total ? EFI_OUT_OF_RESOURCES
                                : grow_buffer(buffer, *total, new_total, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
        close_file(file);
        return status;
    }
    *held = new_total > *held ? new_total : *held;

    uint64_t at = *buffer + *total;
    uint64_t left = file_size;
    while (left) {
        const uint64_t request = opt_nochunk || left < initrd_read_piece ? left : initrd_read_piece;
        uint64_t count = request;
        status = fw_call_member(file, FW_MEMBER(EFI_FILE_PROTOCOL, Read), file, &count, at);
        // A read that brings nothing (or claims more than asked) before the
        // end would never finish.
        if (status == EFI_SUCCESS && (count == 0 || count > request)) status = EFI_END_OF_FILE;
        if (status != EFI_SUCCESS) {
            stub_log_message(STUB_ERROR "ERROR: Failed to read file\n");
            close_file(file);
            return status;
        }
        at += count;
        left -= count;
    }
    close_file(file);
    *total = new_total;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_option_files(void* loaded_image, const CHAR16* name, uint32_t name_bytes, uint64_t soft_limit,
                             uint64_t hard_limit, uint64_t* base, uint64_t* size, bool* no_file_system) {
    if (!base || !size) return EFI_INVALID_PARAMETER;
    if (no_file_system) *no_file_system = false;
    const uint64_t image = reinterpret_cast<uint64_t>(loaded_image);
    const uint8_t* options = nullptr;
    uint32_t bytes = 0;
    read_load_options(image, &options, &bytes);
    unwrap_load_option(&options, &bytes);
    const uint32_t units = bytes / 2;
    const uint32_t name_units = name_bytes / 2;
    const auto* name_raw = reinterpret_cast<const uint8_t*>(name);

    uint64_t buffer = 0, total = 0, held = 0;
    EFI_STATUS status = EFI_SUCCESS;
    uint32_t from = 0;
    for (;;) {
        // The next item: the name followed by at least one unit.
        uint32_t p = from;
        for (; p + name_units < units; ++p) {
            if (memcmp(options + 2 * p, name_raw, name_bytes) == 0) break;
        }
        if (p + name_units >= units) break;
        uint32_t i = p + name_units;
        while (i < units && (unit_at(options, i) == '/' || unit_at(options, i) == '\\')) ++i;

        CHAR16 file_name[file_name_units + 1];
        uint32_t n = 0;
        bool ended = false;
        while (i < units && n < file_name_units) {
            const uint16_t u = unit_at(options, i);
            if (u == 0 || u == '\n' || u == ' ') {
                ended = true;
                break;
            }
            file_name[n++] = u;
            ++i;
        }
        file_name[n] = 0;
        from = ended ? i + 1 : i;
        // "initrd=" with nothing but separators names no file.
        if (n == 0) continue;

        uint64_t root = 0;
        status = open_volume_for(image, file_name, &root, no_file_system);
        if (status != EFI_SUCCESS) break;
        for (CHAR16* c = file_name; *c; ++c)
            if (*c == '/') *c = '\\';
        status = append_file(root, file_name, &buffer, &total, &held, soft_limit, hard_limit);
        close_file(root);
        if (status != EFI_SUCCESS) break;
    }
    if (status != EFI_SUCCESS) {
        if (buffer) free_pages_range(held, buffer);
        return status;
    }
    *base = buffer;
    *size = total;
    return total ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS acquire_initrd(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                          initrd_location_table** location) {
    if (opt_noinitrd) return EFI_SUCCESS;

    uint64_t base = 0, size = 0;
    bool present = false;
    EFI_STATUS status = load_from_loader(hard_limit, &base, &size, &present);
    if (status == EFI_SUCCESS) {
        stub_log_message(STUB_INFO "Loaded initrd from QUVIX_EFI_INITRD_MEDIA_GUID device path\n");
    } else if (!present) {
        if (!loaded_image) return EFI_SUCCESS;
        static const CHAR16 option_name[] = u"initrd=";
        bool no_file_system = false;
        status = load_option_files(loaded_image, option_name, 14, soft_limit, hard_limit, &base, &size,
                                   &no_file_system);
        if (status == EFI_NOT_READY || (status == EFI_UNSUPPORTED && no_file_system)) return EFI_SUCCESS;
        if (status == EFI_SUCCESS) stub_log_message(STUB_INFO "Loaded initrd from command line option\n");
    }
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
        return status;
    }

    if (size && log_tagged_measurement(base, size, 0) == EFI_SUCCESS)
        stub_log_message(STUB_INFO "Measured initrd data into PCR 9\n");

    uint64_t table = 0;
    status = fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiLoaderData), uint64_t(sizeof(initrd_location_table)),
                          &table);
    if (status == EFI_SUCCESS) {
        auto* t = reinterpret_cast<initrd_location_table*>(table);
        t->base = base;
        t->size = size;
        EFI_GUID guid = initrd_media_guid;
        status = fw_boot_call(FW_BS(InstallConfigurationTable), &guid, table);
        if (status != EFI_SUCCESS) fw_boot_call(FW_BS(FreePool), table);
    }
    if (status != EFI_SUCCESS) {
        free_pages_range(size, base);
        stub_log_message(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
        return status;
    }
    if (location) *location = reinterpret_cast<initrd_location_table*>(table);
    return EFI_SUCCESS;
}
