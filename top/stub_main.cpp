// The EFI stub's common entry and main sequence.
#include "top/stub_main.h"

#include "base/cmdline.h"
#include "confidential/sev_detect.h"
#include "confidential/sev_startup.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_protocols.h"
#include "efi_services/graphics.h"
#include "efi_services/initrd.h"
#include "efi_services/load_options.h"
#include "efi_services/measurement.h"
#include "efi_services/random_seed.h"
#include "efi_services/secure_boot.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/firmware_quirks.h"
#include "efi_stub/paging_switch_fw.h"
#include "efi_stub/placement.h"
#include "extract/unpack.h"
#include "hw.h"
#include "libc.h"

uint64_t fw_loaded_image;

// Weak: the build that packs the kernel gives the real values.
extern "C" {
__attribute__((weak)) uint64_t kernel_text_extent = 0;
__attribute__((weak)) uint64_t second_exec_offset = 0;
__attribute__((weak)) uint64_t second_exec_size = 0;
}

namespace {

// Options that forbid physical randomisation, in the order they are
// looked for; 14 bytes each, NUL-padded (plain data, no pointers).
constexpr char placement_blocking_options[3][14] = {"mem=", "memmap=", "hugepages="};

// Set once the system table has passed its check: before that no firmware
// call may be made through it.
bool system_table_valid;

[[noreturn]] void sequence_failed(EFI_HANDLE handle, EFI_STATUS status) {
    stub_log_message(STUB_ERROR "ERROR: efi_stub_entry() failed!\n");
    stub_fatal_exit(handle, status);
}

uint64_t page_cmdline(const kernel_handoff_page* page) {
    return join_halves(page->header_copy.cmdline_addr_lo, page->cmdline_addr_hi);
}

void adopt_dxe_services() {
    stub_dxe_services = reinterpret_cast<uint64_t>(find_config_table(EFI_DXE_SERVICES_TABLE_GUID));
    if (stub_dxe_services && *reinterpret_cast<const uint64_t*>(stub_dxe_services) != DXE_SERVICES_SIGNATURE) {
        stub_log_message(STUB_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        stub_dxe_services = 0;
    }
    EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    stub_memattr_protocol = 0;
    fw_boot_call(FW_BS(LocateProtocol), &guid, nullptr, &stub_memattr_protocol);
}

void invoke_memory_acceptance_protocol() {
    EFI_GUID guid = memory_acceptance_protocol_guid;
    uint64_t iface = 0;
    if (fw_boot_call(FW_BS(LocateProtocol), &guid, nullptr, &iface) != EFI_SUCCESS || !iface) return;
    if (fw_call_member(iface, 0, 0, iface) != EFI_SUCCESS)
        stub_log_message(STUB_ERROR "ERROR: Memory acceptance protocol failed\n");
}

}  // namespace

void on_decompress_error(const char* message) {
    stub_log_message(STUB_WARNING "WARNING: Decompression failed: %s\n", message);
}

const char* scan_placement_blockers(const char* cmdline) {
    if (!cmdline) return nullptr;
    for (const auto& entry : placement_blocking_options) {
        for (const char* at = strstr(cmdline, entry); at; at = strstr(at + 1, entry)) {
            if (at == cmdline || char_is_space(at[-1])) return entry;
        }
    }
    return nullptr;
}

[[noreturn]] void stub_fatal_exit(EFI_HANDLE handle, EFI_STATUS status) {
    // Once boot services are being left there is nobody to return to.
    if (boot_services_exit_started) hw::halt_forever();
    // Exit needs a system table that passed its check.  It comes back when
    // the handle is not the running image (a loader's handover entry):
    // then the entry itself returns to its caller.
    if (system_table_valid) fw_boot_call(FW_BS(Exit), handle, fw_status_arg{status}, uint64_t(0), nullptr);
    return_to_firmware(status);
}

EFI_STATUS make_handoff_page(EFI_HANDLE handle, kernel_handoff_page** out) {
    EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    fw_loaded_image = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(HandleProtocol), handle, &guid, &fw_loaded_image);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return status;
    }
    uint64_t addr = 0;
    status = alloc_pages_below(4096, &addr, ~0ull);
    if (status != EFI_SUCCESS) return status;
    auto* page = reinterpret_cast<kernel_handoff_page*>(addr);
    memset(page, 0, sizeof(*page));
    page->header_copy.mount_root_ro = 1;
    page->header_copy.requested_video_mode = 0xffff;
    page->header_copy.loader_kind = 0x21;
    page->header_copy.initrd_limit = 0x7fffffff;

    const char* cmdline = load_options_to_cmdline(reinterpret_cast<void*>(fw_loaded_image));
    if (!cmdline) {
        free_pages_range(4096, addr);
        return EFI_OUT_OF_RESOURCES;
    }
    const uint64_t cmdline_addr = reinterpret_cast<uintptr_t>(cmdline);
    page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(cmdline_addr);
    page->cmdline_addr_hi = static_cast<uint32_t>(cmdline_addr >> 32);
    *out = page;
    return EFI_SUCCESS;
}

extern "C" [[noreturn]] void stub_entry_common(void* image_handle, uint64_t system_table, kernel_handoff_page* page) {
    fw_system_table = system_table;
    system_table_valid = false;
    // A table without its signature is never called through.
    if (!system_table || *reinterpret_cast<const volatile uint64_t*>(system_table) != EFI_SYSTEM_TABLE_SIGNATURE)
        stub_fatal_exit(image_handle, EFI_INVALID_PARAMETER);
    system_table_valid = true;
    con_attach(reinterpret_cast<EFI_SYSTEM_TABLE*>(system_table));

    if (!page) {
        EFI_STATUS status = make_handoff_page(image_handle, &page);
        if (status != EFI_SUCCESS) stub_fatal_exit(image_handle, status);
    } else {
        // A loader's page: no loaded image of the stub's own, so no load
        // options to read files from.
        fw_loaded_image = 0;
    }
    efi_stub_entry(image_handle, page);
}

[[noreturn]] void efi_stub_entry(EFI_HANDLE handle, kernel_handoff_page* page) {
    // SEV-SNP features this image cannot serve.
    const uint64_t unsupported = snp_unsupported_feature_mask(read_sev_status_if_present());
    if (unsupported) {
        stub_log_message(STUB_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                         static_cast<unsigned long long>(unsupported));
        stub_fatal_exit(handle, EFI_UNSUPPORTED);
    }

    // DXE services and the memory attribute protocol.
    adopt_dxe_services();

    // The paging-depth trampoline.
    EFI_STATUS status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
        sequence_failed(handle, status);
    }

    // Options.
    const char* cmdline = reinterpret_cast<const char*>(page_cmdline(page));
    placement_blocking_option = scan_placement_blockers(cmdline);
    status = parse_stub_options(cmdline);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to parse options\n");
        sequence_failed(handle, status);
    }

    // A memory-encryption request.
    if (opt_mem_encrypt > 0) page->header_copy.capability_flags |= capability_mem_encrypt;

    // The buffer, the seed and the virtual position.
    load_placement placement{};
    status = choose_load_placement(page, &placement);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "ERROR: Failed to decompress kernel\n");
        sequence_failed(handle, status);
    }

    // Unpack.
    const int64_t entry = kernel_unpack(placement.buffer_address, placement.virtual_position, on_decompress_error);
    if (entry == -1) {
        free_pages_range(placement.buffer_size, placement.buffer_address);
        stub_log_message(STUB_ERROR "ERROR: Failed to decompress kernel\n");
        sequence_failed(handle, EFI_LOAD_ERROR);
    }

    // The kernel's code ranges read-only and executable.
    const uint64_t ranges[2][2] = {{placement.buffer_address, kernel_text_extent},
                                   {placement.buffer_address + second_exec_offset, second_exec_size}};
    for (const auto& range : ranges) {
        if (!range[1]) continue;
        status = make_range_executable(range[0], range[1]);
        if (status != EFI_SUCCESS) {
            stub_log_message(STUB_ERROR "ERROR: Failed to decompress kernel\n");
            sequence_failed(handle, status);
        }
    }

    // The initial RAM disk.
    initrd_location_table* initrd = nullptr;
    status = acquire_initrd(reinterpret_cast<void*>(fw_loaded_image), page->header_copy.initrd_limit, ~0ull, &initrd);
    if (status != EFI_SUCCESS) sequence_failed(handle, status);
    if (initrd && initrd->size) {
        page->header_copy.initrd_base_lo = static_cast<uint32_t>(initrd->base);
        page->initrd_base_hi = static_cast<uint32_t>(initrd->base >> 32);
        page->header_copy.initrd_len_lo = static_cast<uint32_t>(initrd->size);
        page->initrd_len_hi = static_cast<uint32_t>(initrd->size >> 32);
    }

    // Secure Boot state, seed table, event log.
    if (page->secboot_state == 0) page->secboot_state = query_secure_boot();
    install_seed_table();
    save_event_log();

    // Graphics.
    memset(&page->video, 0, sizeof(page->video));
    memset(page->monitor_edid, 0, sizeof(page->monitor_edid));
    setup_framebuffer(&page->video, page->monitor_edid);

    // PCI option ROMs and Apple firmware.
    capture_pci_option_roms(page);
    if (firmware_vendor_is_apple()) {
        capture_apple_properties(page);
        if (fw_is_64bit()) identify_os_to_apple_firmware();
    }

    // Memory the firmware has left unaccepted.
    invoke_memory_acceptance_protocol();

    // Leave boot services.
    uint32_t e820_count = 0;
    status = exit_boot(handle, page, &e820_count);
    if (status != EFI_SUCCESS) {
        // Once ExitBootServices has been called there is no firmware left
        // to report to or return to.
        if (boot_services_exit_started) hw::halt_forever();
        stub_log_message(STUB_ERROR "ERROR: exit_boot() failed!\n");
        sequence_failed(handle, status);
    }

    // Into the kernel.  No firmware handler may run from here on: the
    // firmware need not have left interrupts off.
    hw::irq_disable();
    page->e820_count = static_cast<uint8_t>(e820_count);
    confidential_guest_init(page);
    switch_paging_levels();
    enter_kernel(placement.buffer_address + static_cast<uint64_t>(entry), page);
}
