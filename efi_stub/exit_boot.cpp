// The firmware memory map, the exit from boot services and the firmware
// information block of the hand-off page.
#include "efi_stub/exit_boot.h"

#include "confidential/unaccepted_memory.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "libc.h"

uint8_t boot_services_exit_started;

namespace {

EFI_STATUS install_memory_map_table(void* table) {
    EFI_GUID guid = memory_map_table_guid;
    return fw_boot_call(FW_BS(InstallConfigurationTable), &guid, table);
}

// The room for descriptors in a buffer for the map the probe described:
// its size plus the slack.  Refused (false) when the descriptors would lie
// closer together than the descriptor the stub reads or further apart than
// the hand-off page can tell, when the sum does not fit 64 bits, when the
// room is more than the hand-off page's 32-bit map size can describe (a
// map read into it could be larger than the kernel is told), or when the
// buffer with its header is more than the firmware's UINTN carries (32-bit
// firmware would allocate from the low 32 bits while every reader of the
// map trusts the whole).  So every map read into the buffer, which the
// read keeps within the room, fits the hand-off page; and the room fits
// the firmware's UINTN, so the size it writes back has no stale upper
// half.
bool map_capacity(uint64_t probe_bytes, uint64_t desc_size, uint64_t* capacity) {
    if (!descriptor_stride_usable(desc_size)) return false;
    // A usable stride is below 2^32: the slack cannot pass 2^64.
    if (__builtin_add_overflow(probe_bytes, desc_size * memory_map_slack_descriptors, capacity)) return false;
    return *capacity <= memory_map_room_max && fw_size_fits(*capacity + sizeof(memory_map_table));
}

// GetMemoryMap into the buffer; the natural-width out-values start at 0,
// since 32-bit firmware writes only their low halves.  A success that
// claims more bytes than the buffer holds cannot be: the descriptors
// behind its end are not the firmware's, and every reader of the map would
// walk past the buffer.  Such an answer counts as the buffer being too
// small.  A success whose descriptors lie closer together than the
// descriptor gives no map that can be read, one whose descriptors lie
// further apart than the hand-off page's 32-bit descriptor size can tell
// none that can be handed over.  A failure keeps its status, whatever
// size it reports.
EFI_STATUS read_memory_map(memory_map_table* map) {
    map->used_bytes = map->capacity_bytes;
    map->desc_stride = 0;
    map->memmap_key = 0;
    const EFI_STATUS status = fw_boot_call(FW_BS(GetMemoryMap), &map->used_bytes, map->descriptors(),
                                           &map->memmap_key, &map->desc_stride, &map->desc_revision);
    if (status != EFI_SUCCESS) return status;
    if (map->used_bytes > map->capacity_bytes) return EFI_BUFFER_TOO_SMALL;
    if (!descriptor_stride_usable(map->desc_stride)) return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

// A failed exit while boot services still run leaves nothing behind: the
// unaccepted-memory table built for the kernel (whatever the firmware
// starts next would take its memory as accepted) and the E820 extension
// go.  After the first ExitBootServices call the firmware may be half shut
// down and a loader may call nothing but GetMemoryMap and ExitBootServices:
// what was made stays.
EFI_STATUS exit_failed(boot_exit_context* context, EFI_STATUS status) {
    if (boot_services_exit_started) return status;
    discard_unaccepted_memory_table();
    if (context->e820_extension) fw_boot_call(FW_BS(FreePool), context->e820_extension);
    return status;
}

}  // namespace

void free_memory_map(memory_map_table* map) { fw_boot_call(FW_BS(FreePool), map); }

EFI_STATUS fetch_memory_map(memory_map_table** out, bool install) {
    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(GetMemoryMap), &size, nullptr, &key, &desc_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    // Sizes no buffer can be made for are refused like a probe that failed.
    uint64_t capacity = 0;
    if (!map_capacity(size, desc_size, &capacity)) return EFI_LOAD_ERROR;
    uint64_t buffer = 0;
    status = fw_boot_call(FW_BS(AllocatePool), uint32_t(install ? EfiACPIReclaimMemory : EfiLoaderData),
                          sizeof(memory_map_table) + capacity, &buffer);
    if (status != EFI_SUCCESS) return status;
    auto* map = reinterpret_cast<memory_map_table*>(buffer);

    if (install) {
        status = install_memory_map_table(map);
        if (status != EFI_SUCCESS) {
            free_memory_map(map);
            return status;
        }
    }
    map->capacity_bytes = capacity;
    map->pad = 0;
    status = read_memory_map(map);
    if (status != EFI_SUCCESS) {
        if (install) install_memory_map_table(nullptr);
        free_memory_map(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE handle, boot_exit_context* context, exit_boot_callback callback) {
    if (opt_pci_dma_off) quiesce_pci_dma();

    memory_map_table* map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS) return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        // The table must not point at freed memory.
        install_memory_map_table(nullptr);
        free_memory_map(map);
        return status;
    }

    // From the first call on, the firmware may have shut parts of itself
    // down: nothing may print any more.
    boot_services_exit_started = 1;
    con_boot_services_gone();
    status = fw_boot_call(FW_BS(ExitBootServices), handle, map->memmap_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed since it was read: read it again into the same
    // buffer (no allocation, no output) and try once more.
    status = read_memory_map(map);
    if (status != EFI_SUCCESS) return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;
    return fw_boot_call(FW_BS(ExitBootServices), handle, map->memmap_key);
}

EFI_STATUS fill_firmware_info(memory_map_table* map, boot_exit_context* context) {
    firmware_info* fw = context->info_block;
    const uint64_t descriptors = reinterpret_cast<uintptr_t>(map->descriptors());
    fw->loader_tag = fw_is_64bit() ? loader_tag_el64 : loader_tag_el32;
    fw->system_table_lo = static_cast<uint32_t>(fw_system_table);
    fw->system_table_hi = static_cast<uint32_t>(fw_system_table >> 32);
    fw->desc_stride = static_cast<uint32_t>(map->desc_stride);
    fw->desc_revision = map->desc_revision;
    fw->map_addr_lo = static_cast<uint32_t>(descriptors);
    fw->map_addr_hi = static_cast<uint32_t>(descriptors >> 32);
    fw->map_bytes = static_cast<uint32_t>(map->used_bytes);
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot(EFI_HANDLE handle, kernel_handoff_page* page, uint32_t* e820_count) {
    boot_exit_context context{page, &page->fw_info, nullptr, 0};

    // A private map only to count descriptors and to build the
    // unaccepted-memory table.
    memory_map_table* map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    const uint32_t descriptors = static_cast<uint32_t>(map->descriptor_count());
    const uint64_t extension_size = e820_extension_bytes(descriptors);
    if (extension_size) {
        uint64_t buffer = 0;
        status = fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiLoaderData), extension_size, &buffer);
        if (status != EFI_SUCCESS) {
            free_memory_map(map);
            return status;
        }
        context.e820_extension = reinterpret_cast<boot_data_record*>(buffer);
        context.e820_extension_size = extension_size;
    }

    status = create_unaccepted_memory_table(descriptors, map);
    free_memory_map(map);
    if (status == EFI_SUCCESS) status = leave_boot_services(handle, &context, fill_firmware_info);
    if (status != EFI_SUCCESS) return exit_failed(&context, status);

    page->extended_mem_kib = 0x8000;
    return convert_memory_map_to_e820(&context, e820_count);
}
