// Files and media for the fake UEFI firmware.
#include "fake_media.h"

#include <cstring>

namespace fake_efi {

namespace {

// The vendor GUID of the initial RAM disk's media path.
constexpr EFI_GUID initrd_vendor_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// Offset of the name in a GetInfo answer: the 8-byte attribute at 0x48 ends here and the text
// follows directly.
constexpr uint32_t file_info_header = 0x50;

// Joins two bytes per character, low byte first, so the text may lie at an odd address. A zero
// address gives an empty string; otherwise the text must end in a 16-bit zero, the only thing that
// stops the loop.
std::u16string read_text(const firmware& fw, uint64_t addr) {
    std::u16string s;
    if (!addr) return s;
    const auto* p = static_cast<const uint8_t*>(fw.host_ptr(addr));
    for (size_t i = 0;; i += 2) {
        const char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
        if (!c) return s;
        s += c;
    }
}

// Masking the top bit accepts both 0x7f and 0xff as the type. The node's length bytes are not
// looked at.
bool is_end(const uint8_t* n) { return (n[0] & 0x7f) == 0x7f && n[1] == 0xff; }

}  // namespace

// The length counts the 4-byte header and is stored low byte first: a 16-byte payload gives 20,
// stored as 0x14, 0x00. The payload may hold at most 65531 bytes for the length to fit its 16
// bits.
std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload) {
    const uint16_t len = static_cast<uint16_t>(4 + payload.size());
    std::vector<uint8_t> n = {type, subtype, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
    n.insert(n.end(), payload.begin(), payload.end());
    return n;
}

// The payload is the name in UTF-16, low byte first, with its terminator: "ab" becomes 61 00 62 00
// 00 00, a node of 10 bytes.
std::vector<uint8_t> dp_file_node(const std::u16string& name) {
    std::vector<uint8_t> payload;
    for (char16_t c : name) {
        payload.push_back(static_cast<uint8_t>(c));
        payload.push_back(static_cast<uint8_t>(c >> 8));
    }
    payload.push_back(0);
    payload.push_back(0);
    return dp_node(MEDIA_DEVICE_PATH, 4, payload);
}

std::vector<uint8_t> dp_end() { return {0x7f, 0xff, 4, 0}; }

// The four functions are made once and shared by every file interface. Each finds its own state by
// looking up its first argument, the interface address, in files_. They capture this, so the
// object must stay in place for as long as the firmware may call them.
media::media(firmware& fw) : fw_(fw) {
    open_fn_ = fw.make_function("File.Open", [this](args& a) -> EFI_STATUS {
        const uint64_t self = a.natural();
        void* out = a.ptr();
        const std::u16string name = read_text(fw_, a.natural());
        const uint64_t mode = a.u64();
        a.u64();
        // Recorded before the checks, so refused and failed opens are listed too.
        opened.push_back(name);
        auto it = files_.find(self);
        // Only a root handle can open names; one that stands for a file is refused, as is a mode
        // other than 1.
        if (it == files_.end() || it->second.file || !out || mode != 1) return EFI_INVALID_PARAMETER;
        volume* v = it->second.vol;
        // Leading backslashes are dropped before the lookup: "\boot\x" finds the key "boot\x",
        // while "\" becomes empty and leaves f null, which means the root directory.
        std::u16string key = name;
        while (!key.empty() && key[0] == u'\\') key.erase(0, 1);
        fake_file* f = nullptr;
        if (!key.empty()) {
            auto found = v->files.find(key);
            if (found == v->files.end()) return EFI_NOT_FOUND;
            f = found->second.get();
            if (f->open_status != EFI_SUCCESS) return f->open_status;
        }
        fw_.write_natural(out, new_file_interface(v, f));
        return EFI_SUCCESS;
    });
    close_fn_ = fw.make_function("File.Close", [this](args& a) -> EFI_STATUS {
        // Erasing the entry makes a second Close of the same interface fail without lowering the
        // count again.
        if (!files_.erase(a.natural())) return EFI_INVALID_PARAMETER;
        --open_handles_;
        return EFI_SUCCESS;
    });
    read_fn_ = fw.make_function("File.Read", [this](args& a) -> EFI_STATUS {
        auto it = files_.find(a.natural());
        void* size_ptr = a.ptr();
        auto* buffer = a.ptr<uint8_t>();
        if (it == files_.end() || !size_ptr) return EFI_INVALID_PARAMETER;
        open_file& o = it->second;
        const uint64_t requested = fw_.read_natural(size_ptr);
        read_requests.push_back(requested);
        // Counts each call that passes the check above, including those that fail or bring
        // nothing. With read_fail_at = 1 the first Read brings data, the second fails and the
        // third continues from the unchanged position.
        const int index = o.reads++;
        if (!o.file || o.file->directory) {
            fw_.write_natural(size_ptr, 0);
            return EFI_SUCCESS;
        }
        if (index == o.file->read_fail_at) return o.file->read_status;
        if (index == o.file->zero_read_at) {
            fw_.write_natural(size_ptr, 0);
            return EFI_SUCCESS;
        }
        if (index == o.file->overclaim_read_at) {
            fw_.write_natural(size_ptr, requested + 1);
            return EFI_SUCCESS;
        }
        // With 10 bytes of data, position 8 and 5 requested, left is 2 and 2 bytes are copied; the
        // next call gets 0, the end of the file. The comparison keeps the unsigned subtraction
        // from wrapping if a test shrinks the data after some was read.
        const uint64_t left = o.file->data.size() > o.position ? o.file->data.size() - o.position : 0;
        uint64_t n = requested < left ? requested : left;
        if (o.file->read_max && n > o.file->read_max) n = o.file->read_max;
        if (n) std::memcpy(buffer, o.file->data.data() + o.position, n);
        o.position += n;
        fw_.write_natural(size_ptr, n);
        return EFI_SUCCESS;
    });
    info_fn_ = fw.make_function("File.GetInfo", [this](args& a) -> EFI_STATUS {
        auto it = files_.find(a.natural());
        auto* guid = a.ptr<EFI_GUID>();
        void* size_ptr = a.ptr();
        auto* buffer = a.ptr<uint8_t>();
        if (it == files_.end() || !guid || !size_ptr) return EFI_INVALID_PARAMETER;
        if (!(*guid == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
        const fake_file* f = it->second.file;
        if (f && f->info_status != EFI_SUCCESS) return f->info_status;
        // A fake_file doesn't hold its own name, so it is found by comparing pointers in the
        // volume's map. The root keeps an empty name.
        std::u16string name;
        if (f) {
            for (const auto& [n, file] : it->second.vol->files)
                if (file.get() == f) name = n;
        }
        // The size includes the name's terminator: "ab" needs 0x50 + 6 = 86 bytes, the root 82.
        const uint64_t need = file_info_header + (name.size() + 1) * 2;
        // The buffer isn't touched on this path, so a caller may ask for the size with 0 and no
        // buffer.
        if (fw_.read_natural(size_ptr) < need) {
            fw_.write_natural(size_ptr, need);
            return EFI_BUFFER_TOO_SMALL;
        }
        // Clearing first supplies the name's terminator, which the copy below leaves out, and
        // zeroes the fields not set here.
        std::memset(buffer, 0, need);
        // The separate flag lets a test report a size of 0 for a file that has data.
        const uint64_t file_size = !f ? 0 : f->has_size_override ? f->size_override : f->data.size();
        const uint64_t attribute = !f || f->directory ? 0x10 : 0;
        std::memcpy(buffer + 0x00, &need, 8);
        std::memcpy(buffer + 0x08, &file_size, 8);
        std::memcpy(buffer + 0x10, &file_size, 8);
        std::memcpy(buffer + 0x48, &attribute, 8);
        std::memcpy(buffer + file_info_header, name.c_str(), name.size() * 2);
        fw_.write_natural(size_ptr, need);
        return EFI_SUCCESS;
    });
}

media::~media() = default;

// The extra byte makes room for the shift from an even address to an odd one, so readers of the
// path can't rely on alignment. The nodes must already include the end node.
uint64_t media::path_in_arena(const std::vector<uint8_t>& nodes_with_end) {
    auto* p = static_cast<uint8_t*>(fw_.alloc_low(nodes_with_end.size() + 1, 2)) + 1;  // at an odd address
    std::memcpy(p, nodes_with_end.data(), nodes_with_end.size());
    return reinterpret_cast<uint64_t>(p);
}

// The block holds the 8-byte revision and ten pointers: 8 + 10 * 8 = 0x58, or 8 + 10 * 4 = 0x30 in
// 32-bit. A null f makes a root handle. Each call adds a separate entry, so two handles on one
// file have their own positions and read counts.
uint64_t media::new_file_interface(volume* v, fake_file* f) {
    auto* block = static_cast<uint8_t*>(fw_.alloc_low(fw_.is_64bit() ? 0x58 : 0x30, 16));
    const uint64_t revision = 0x00010000;
    std::memcpy(block, &revision, 8);
    const uint32_t ns = fw_.natural_size();
    // Members after the 8-byte Revision: Open, Close, Delete, Read, Write,
    // GetPosition, SetPosition, GetInfo.
    fw_.write_natural(block + 8 + 0 * ns, open_fn_);
    fw_.write_natural(block + 8 + 1 * ns, close_fn_);
    fw_.write_natural(block + 8 + 3 * ns, read_fn_);
    fw_.write_natural(block + 8 + 7 * ns, info_fn_);
    const uint64_t iface = reinterpret_cast<uint64_t>(block);
    files_[iface] = open_file{v, f};
    ++open_handles_;
    return iface;
}

uint64_t media::add_volume(const std::vector<uint8_t>& nodes) {
    auto v = std::make_unique<volume>();
    // The volume lives on the heap, so this pointer stays valid when volumes_ grows. The function
    // below reads the handle through it at call time, after it has been set.
    volume* vp = v.get();
    auto* block = static_cast<uint8_t*>(fw_.alloc_low(16, 16));
    const uint64_t revision = 0x00010000;
    std::memcpy(block, &revision, 8);
    fw_.write_natural(block + 8, fw_.make_function("SimpleFileSystem.OpenVolume", [this, vp](args& a) -> EFI_STATUS {
        a.natural();
        void* out = a.ptr();
        if (!out) return EFI_INVALID_PARAMETER;
        // Both settings are read on each call, so tests can change them after adding the volume;
        // the general one wins.
        if (open_volume_status != EFI_SUCCESS) return open_volume_status;
        const auto failing = volume_open_status.find(vp->handle);
        if (failing != volume_open_status.end()) return failing->second;
        fw_.write_natural(out, new_file_interface(vp, nullptr));
        return EFI_SUCCESS;
    }));
    v->handle = fw_.install_protocol(0, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<uint64_t>(block));
    if (!nodes.empty()) {
        std::vector<uint8_t> path = nodes;
        const auto end = dp_end();
        path.insert(path.end(), end.begin(), end.end());
        const uint64_t p = path_in_arena(path);
        fw_.install_protocol(v->handle, EFI_DEVICE_PATH_PROTOCOL_GUID, p);
    }
    volumes_.push_back(std::move(v));
    return vp->handle;
}

// The name must have no leading backslash, since Open strips those before its lookup. The returned
// reference stays valid as other files are added, but adding the same name again replaces the file
// and ends the life of the old one.
fake_file& media::add_file(uint64_t volume_handle, const std::u16string& name, const std::vector<uint8_t>& data) {
    for (auto& v : volumes_) {
        if (v->handle != volume_handle) continue;
        auto f = std::make_unique<fake_file>();
        f->data = data;
        fake_file& ref = *f;
        v->files[name] = std::move(f);
        return ref;
    }
    throw std::logic_error("fake media: no such volume");
}

// The field's offset and width both depend on the firmware's width.
void media::set_image_device(uint64_t handle) {
    auto* li = reinterpret_cast<uint8_t*>(fw_.loaded_image());
    fw_.write_natural(li + (fw_.is_64bit() ? offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle)
                                           : offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, DeviceHandle)),
                      handle);
}

void media::add_loader_initrd(const std::vector<uint8_t>& data) {
    loader_data_ = data;
    const uint64_t iface = fw_.make_interface(
        "LoadFile2", {{"LoadFile", [this](args& a) -> EFI_STATUS {
                           a.natural();
                           const auto* path = a.ptr<uint8_t>();
                           const uint64_t boot_policy = a.natural();
                           void* size_ptr = a.ptr();
                           auto* buffer = a.ptr<uint8_t>();
                           // The rest of the path after the handle's part: the end node.
                           if (!path || !is_end(path) || boot_policy || !size_ptr) return EFI_INVALID_PARAMETER;
                           // A call without a buffer is the size query. The size is written only
                           // when the status is EFI_BUFFER_TOO_SMALL; another status leaves it
                           // alone.
                           if (!buffer) {
                               if (loader_first_status == EFI_BUFFER_TOO_SMALL)
                                   fw_.write_natural(size_ptr,
                                                     loader_first_size ? loader_first_size : loader_data_.size());
                               return loader_first_status;
                           }
                           if (loader_second_status != EFI_SUCCESS) return loader_second_status;
                           // With 80 bytes of data and loader_first_size 50, a caller that brings
                           // 50 bytes ends up here and is told 80.
                           if (fw_.read_natural(size_ptr) < loader_data_.size()) {
                               fw_.write_natural(size_ptr, loader_data_.size());
                               return EFI_BUFFER_TOO_SMALL;
                           }
                           std::memcpy(buffer, loader_data_.data(), loader_data_.size());
                           // Only the reported size can differ; the whole data has been copied by
                           // now.
                           fw_.write_natural(size_ptr, loader_second_size.value_or(loader_data_.size()));
                           return EFI_SUCCESS;
                       }}});
    const uint64_t handle = fw_.install_protocol(0, EFI_LOAD_FILE2_PROTOCOL_GUID, iface);
    // The node's payload is the GUID's 16 bytes as they lie in memory, so the path is 20 + 4 = 24
    // bytes with its end node.
    std::vector<uint8_t> vendor(reinterpret_cast<const uint8_t*>(&initrd_vendor_guid),
                                reinterpret_cast<const uint8_t*>(&initrd_vendor_guid) + 16);
    std::vector<uint8_t> path = dp_node(MEDIA_DEVICE_PATH, 3, vendor);
    const auto end = dp_end();
    path.insert(path.end(), end.begin(), end.end());
    const uint64_t p = path_in_arena(path);
    fw_.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, p);
}

void media::install_text_to_path() {
    const uint64_t iface = fw_.make_interface(
        "DevicePathFromText",
        {{"ConvertTextToDeviceNode", nullptr},
         {"ConvertTextToDevicePath", [this](args& a) -> EFI_STATUS {
              const std::u16string text = read_text(fw_, a.natural());
              converted.push_back(text);
              // Looked up on each call by exact text, so add_text_path works before or after the
              // protocol is installed.
              auto it = text_paths_.find(text);
              std::vector<uint8_t> path = it != text_paths_.end() ? it->second : dp_file_node(text);
              const auto end = dp_end();
              path.insert(path.end(), end.begin(), end.end());
              return path_in_arena(path);  // a pointer, not a status
          }}});
    fw_.install_protocol(0, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, iface);
}

// The nodes go in without an end node, as the conversion appends one. Giving the same text again
// replaces its nodes.
void media::add_text_path(const std::u16string& text, const std::vector<uint8_t>& nodes) { text_paths_[text] = nodes; }

}  // namespace fake_efi
