// Files and media for the fake UEFI firmware (tests/sim/fake_efi.h), in
// either width: simple file systems holding files, their file protocol
// instances, a boot loader's LoadFile2 instance on a device path, and the
// text to device path protocol.  Volumes and the loader's instance carry
// device paths, which the firmware's LocateDevicePath finds.
//
// Built from the UEFI standard's definitions of these protocols:
//   * Open on a volume's root takes names as the file system would,
//     case-sensitively here; "" and "\" open the root directory itself;
//   * Read moves the file position and returns fewer bytes only at the end;
//     on a directory it returns nothing here (0 bytes);
//   * GetInfo(EFI_FILE_INFO_ID) writes Size, FileSize, PhysicalSize,
//     Attribute and the name, or EFI_BUFFER_TOO_SMALL.
// Faults can be injected per file and per loader.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"
#include "fake_efi.h"

namespace fake_efi {

// Device-path nodes.
std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload);
std::vector<uint8_t> dp_file_node(const std::u16string& name);
std::vector<uint8_t> dp_end();

struct fake_file {
    std::vector<uint8_t> data;
    bool directory = false;
    bool has_size_override = false;
    uint64_t size_override = 0;   // FileSize that GetInfo reports instead of the data's
    EFI_STATUS open_status = EFI_SUCCESS;
    EFI_STATUS info_status = EFI_SUCCESS;
    int read_fail_at = -1;         // this Read call (0-based) fails with read_status
    EFI_STATUS read_status = EFI_DEVICE_ERROR;
    int zero_read_at = -1;         // this Read call succeeds with 0 bytes
    int overclaim_read_at = -1;    // this Read call reports a byte more than asked (writing none)
    uint64_t read_max = 0;         // each Read brings at most this many bytes (0: as many as asked)
};

class media {
public:
    explicit media(firmware& fw);
    ~media();

    // A volume (simple file system) on a new handle whose device path is
    // `nodes` (without the end node; empty: no device path).  Returns the
    // handle.
    uint64_t add_volume(const std::vector<uint8_t>& nodes = {});
    // A file on a volume; the name as Open receives it ("boot\\x").
    fake_file& add_file(uint64_t volume, const std::u16string& name, const std::vector<uint8_t>& data);
    EFI_STATUS open_volume_status = EFI_SUCCESS;  // every OpenVolume fails with this when set
    std::map<uint64_t, EFI_STATUS> volume_open_status;  // OpenVolume of that volume fails with this

    // The loaded image's DeviceHandle.
    void set_image_device(uint64_t handle);

    // A boot loader's LoadFile2 instance on the initial RAM disk's media
    // path.  The first LoadFile call (no buffer) answers first_status with
    // the size (loader_first_size when not 0: the data grew afterwards);
    // the second copies the data or answers second_status.  A successful
    // second call reports loader_second_size when set (a loader that
    // claims another size than it copied).
    void add_loader_initrd(const std::vector<uint8_t>& data);
    EFI_STATUS loader_first_status = EFI_BUFFER_TOO_SMALL;
    uint64_t loader_first_size = 0;
    EFI_STATUS loader_second_status = EFI_SUCCESS;
    std::optional<uint64_t> loader_second_size;

    // The text to device path protocol.  A text given here converts to its
    // nodes; any other text to a single file-path node holding it.
    void install_text_to_path();
    void add_text_path(const std::u16string& text, const std::vector<uint8_t>& nodes);

    // What happened.
    std::vector<std::u16string> opened;          // names given to Open
    std::vector<uint64_t> read_requests;         // byte counts asked by Read
    std::vector<std::u16string> converted;       // texts given to ConvertTextToDevicePath
    int open_handles() const { return open_handles_; }  // roots and files not closed

private:
    struct volume {
        uint64_t handle;
        std::map<std::u16string, std::unique_ptr<fake_file>> files;
    };
    struct open_file {
        volume* vol;
        fake_file* file;  // null: the root directory
        uint64_t position = 0;
        int reads = 0;
    };
    uint64_t path_in_arena(const std::vector<uint8_t>& nodes_with_end);
    uint64_t new_file_interface(volume* v, fake_file* f);

    firmware& fw_;
    std::vector<std::unique_ptr<volume>> volumes_;
    std::map<uint64_t, open_file> files_;                // interface -> state
    std::map<uint64_t, volume*> fs_by_interface_;
    uint64_t open_fn_ = 0, close_fn_ = 0, read_fn_ = 0, info_fn_ = 0;
    std::vector<uint8_t> loader_data_;
    std::map<std::u16string, std::vector<uint8_t>> text_paths_;
    int open_handles_ = 0;
};

}  // namespace fake_efi
