// Firmware service wrappers of the EFI stub, in both firmware widths.
#include "efi_base/fw_services.h"

#include "efi_base/fw_call.h"
#include "efi_base/stub_console.h"
#include "libc.h"

// Calls boot and runtime services, and protocol members, through the fw_call helpers, so one
// source serves 32-bit and 64-bit firmware; addresses and handles travel as uint64_t whatever the
// firmware's width. Page allocation, random bytes, variable reads and the key wait hand the
// firmware's status back, while image protection and the PCI shutdown log their failures and go
// on. The two globals here choose how make_range_executable works and must be set before it runs.
// protect_image_regions does not use them: it locates the memory attribute protocol itself.
uint64_t stub_memattr_protocol;
// Consulted when stub_memattr_protocol is 0. With both at 0, make_range_executable changes nothing
// and still reports success.
uint64_t stub_dxe_services;

namespace {

// The PCI I/O protocol's configuration-space access, one u16.
EFI_STATUS pci_config_u16(uint64_t pci, bool write, uint32_t offset, uint16_t* value) {
    // The interface appears twice: first to find the member, then as the protocol's own This
    // argument. The count of 1 is in units of the width, so one 16-bit value moves.
    if (write) return fw_call_member(pci, FW_MEMBER(EFI_PCI_IO_PROTOCOL, Pci.Write), pci, EfiPciIoWidthUint16, offset,
                                     1, value);
    return fw_call_member(pci, FW_MEMBER(EFI_PCI_IO_PROTOCOL, Pci.Read), pci, EfiPciIoWidthUint16, offset, 1, value);
}

// The PCI I/O interface on `handle`, or 0.
uint64_t pci_io_of(uint64_t handle) {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint64_t pci = 0;
    if (EFI_ERROR(fw_boot_call(FW_BS(HandleProtocol), handle, &guid, &pci))) return 0;
    return pci;
}

}  // namespace

void* find_config_table(EFI_GUID guid) {
    const uint32_t n = fw_config_table_count();
    for (uint32_t i = 0; i < n; ++i) {
        EFI_GUID entry;
        const uint64_t table = fw_config_entry(i, &entry);
        // Compares all 16 bytes of the GUID copy that fw_config_entry filled in.
        if (memcmp(&entry, &guid, sizeof guid) == 0) return reinterpret_cast<void*>(table);
    }
    return nullptr;
}

EFI_STATUS alloc_pages_below(uint64_t size, uint64_t* address, uint64_t limit) {
    const uint64_t width_top = fw_max_address();
    const uint64_t top = limit < width_top ? limit : width_top;
    // No whole page ends at or below a limit under 0xfff; the formula
    // below would wrap to "anywhere".
    if (top < 0xfff) return EFI_OUT_OF_RESOURCES;
    // AllocateMaxAddress takes the highest address the block may use, so the limit is rounded down
    // to the last byte of a whole page: 0x12345678 gives 0x12344fff, and 0xffffffff stays as it
    // is. For a limit of all ones the sum wraps to 0 and the subtraction brings it back to all
    // ones, which means no limit.
    uint64_t highest = ((top + 1) & ~0xfffull) - 1;
    const EFI_STATUS status =
        fw_boot_call(FW_BS(AllocatePages), AllocateMaxAddress, EfiLoaderData, page_count(size), &highest);
    // The firmware replaces the maximum in highest with the base address it chose.
    if (!EFI_ERROR(status)) *address = highest;
    return status;
}

void free_pages_range(uint64_t size, uint64_t address) {
    // Pass the size that was given to alloc_pages_below: both go through page_count, so 0x1001
    // bytes means two pages in each.
    if (size == 0) return;
    fw_boot_call(FW_BS(FreePages), fw_u64{address}, page_count(size));
}

EFI_STATUS fw_random_bytes(uint64_t count, void* buffer) {
    EFI_GUID guid = EFI_RNG_PROTOCOL_GUID;
    uint64_t rng = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(LocateProtocol), &guid, nullptr, &rng);
    // Without an RNG protocol the caller gets the locate status and the buffer is untouched.
    if (EFI_ERROR(status)) return status;
    return fw_call_member(rng, FW_MEMBER(EFI_RNG_PROTOCOL, GetRNG), rng, nullptr, count, buffer);
}

EFI_STATUS fw_get_variable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes, uint64_t* size,
                           void* data) {
    return fw_runtime_call(FW_RT(GetVariable), name, vendor, attributes, size, data);
}

EFI_STATUS wait_key_timeout(uint64_t microseconds, EFI_INPUT_KEY* key) {
    const uint64_t con_in = fw_con_in();
    if (!con_in) return EFI_UNSUPPORTED;

    uint64_t timer = 0;
    // No notify function is needed, as the event is just waited on; hence the zero level and the
    // null pointers.
    EFI_STATUS status = fw_boot_call(FW_BS(CreateEvent), EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (EFI_ERROR(status)) return status;
    // SetTimer counts in units of 100 ns, ten to a microsecond: 5,000,000 microseconds become
    // 50,000,000 units.
    status = fw_boot_call(FW_BS(SetTimer), timer, TimerRelative, fw_u64{microseconds * 10});
    if (EFI_ERROR(status)) {
        fw_boot_call(FW_BS(CloseEvent), timer);
        return status;
    }

    // The events as an array of the firmware's natural width.
    uint64_t events[2];
    const uint64_t array = reinterpret_cast<uint64_t>(events);
    // The slot order matters: index 0 is read below as a key press and index 1 as the timeout.
    // WaitForEvent checks from the first entry, so a key wins when both events are signalled.
    fw_set_array_entry(array, 0, fw_read_natural(con_in, FW_MEMBER(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey)));
    fw_set_array_entry(array, 1, timer);
    uint64_t index = 0;
    status = fw_boot_call(FW_BS(WaitForEvent), 2, events, &index);
    if (!EFI_ERROR(status)) {
        status = index == 0 ? fw_call_member(con_in, FW_MEMBER(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke),
                                             con_in, key)
                            : EFI_TIMEOUT;
    }
    // Reached after a key, a timeout or a failed wait alike; closing the event also cancels a
    // timer still running.
    fw_boot_call(FW_BS(CloseEvent), timer);
    return status;
}

EFI_STATUS make_range_executable(uint64_t start, uint64_t size) {
    const uint64_t lo = start & ~0xfffull;
    // Rounds the end up as lo rounds the start down: start 0x1234 with size 0x1000 gives 0x1000 to
    // 0x3000, two pages.
    const uint64_t hi = (start + size + 0xfff) & ~0xfffull;

    if (stub_memattr_protocol) {
        const uint64_t p = stub_memattr_protocol;
        // Read-only is set before execute protection is cleared, so these two calls never open the
        // range as both writable and executable. If the second fails, the range stays read-only
        // and the caller gets the status.
        EFI_STATUS status = fw_call_member(p, FW_MEMBER(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes), p,
                                           fw_u64{lo}, fw_u64{hi - lo}, fw_u64{EFI_MEMORY_RO});
        if (EFI_ERROR(status)) {
            stub_log_message(STUB_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = fw_call_member(p, FW_MEMBER(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes), p, fw_u64{lo},
                                fw_u64{hi - lo}, fw_u64{EFI_MEMORY_XP});
        if (EFI_ERROR(status)) {
            stub_log_message(STUB_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }

    if (!stub_dxe_services) return EFI_SUCCESS;

    // The GCD map: strip RO and XP from system memory in the range.  The
    // descriptor is read in the firmware's layout; the members used lie at
    // the same offsets in both.
    const uint64_t dxe = stub_dxe_services;
    const uint64_t end = start + size;
    for (uint64_t cur = start; cur < end;) {
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR desc;
        memset(&desc, 0, sizeof desc);
        // A failed lookup ends the walk, and the function still returns EFI_SUCCESS.
        if (EFI_ERROR(fw_call_member(dxe, FW_MEMBER(EFI_DXE_SERVICES, GetMemorySpaceDescriptor), fw_u64{cur},
                                     &desc)))
            break;
        const uint64_t next = desc.BaseAddress + desc.Length;
        const uint32_t type = desc.GcdMemoryType;
        if ((type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable) &&
            (desc.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            // Clips the descriptor to the page-rounded range, so neighbouring memory keeps its
            // attributes. A descriptor covering 0x0 to 0x8000 with lo 0x1000 and hi 0x3000 changes
            // 0x1000 to 0x3000.
            const uint64_t from = desc.BaseAddress > lo ? desc.BaseAddress : lo;
            const uint64_t to = next < hi ? next : hi;
            // The call replaces the attributes instead of adding to them; passing write-back alone
            // is what drops RO and XP.
            const EFI_STATUS status = fw_call_member(dxe, FW_MEMBER(EFI_DXE_SERVICES, SetMemorySpaceAttributes),
                                                     fw_u64{from}, fw_u64{to - from}, fw_u64{EFI_MEMORY_WB});
            if (EFI_ERROR(status)) {
                stub_log_message(STUB_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                                 from, to, status);
                // A refusal is a warning, not an error, but the descriptors after this one are
                // left unvisited.
                return EFI_SUCCESS;
            }
        }
        // A descriptor that does not reach past cur would never end the walk.
        if (next <= cur) break;
        cur = next;
    }
    return EFI_SUCCESS;
}

// Addresses and sizes go to the protocol unrounded, so they must be page-aligned, and code_size
// must not exceed region_size or the data length would wrap.
void protect_image_regions(uint64_t image_base, uint32_t region_size, uint64_t code_size) {
    EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    uint64_t p = 0;
    if (EFI_ERROR(fw_boot_call(FW_BS(LocateProtocol), &guid, nullptr, &p))) return;

    // Read before anything changes, because the old XP state decides which part still needs work.
    uint64_t attributes = 0;
    EFI_STATUS status = fw_call_member(p, FW_MEMBER(EFI_MEMORY_ATTRIBUTE_PROTOCOL, GetMemoryAttributes), p,
                                       fw_u64{image_base}, fw_u64{region_size}, &attributes);
    if (EFI_ERROR(status)) {
        stub_log_message(STUB_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                         status);
        return;
    }
    status = fw_call_member(p, FW_MEMBER(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes), p, fw_u64{image_base},
                            fw_u64{code_size}, fw_u64{EFI_MEMORY_RO});
    if (EFI_ERROR(status)) {
        stub_log_message(STUB_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    // If the region was non-executable, the data part is already right and just the code needs XP
    // cleared. Otherwise the code can already run and the data needs XP set: base 0x100000, region
    // 0x5000 and code 0x2000 protect 0x3000 bytes from 0x102000.
    if (attributes & EFI_MEMORY_XP) {
        status = fw_call_member(p, FW_MEMBER(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes), p,
                                fw_u64{image_base}, fw_u64{code_size}, fw_u64{EFI_MEMORY_XP});
        if (EFI_ERROR(status)) stub_log_message(STUB_WARNING "WARNING: Failed to remap code region executable\n");
    } else {
        status = fw_call_member(p, FW_MEMBER(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes), p,
                                fw_u64{image_base + code_size}, fw_u64{region_size - code_size},
                                fw_u64{EFI_MEMORY_XP});
        if (EFI_ERROR(status))
            stub_log_message(STUB_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}

void quiesce_pci_dma() {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint64_t count = 0;
    uint64_t handles = 0;
    // The firmware allocates the handle array from pool; both passes below read it, so it is freed
    // after the second.
    const EFI_STATUS status = fw_boot_call(FW_BS(LocateHandleBuffer), ByProtocol, &guid, nullptr, &count, &handles);
    if (EFI_ERROR(status)) {
        stub_log_message(STUB_ERROR "ERROR: Failed to locate PCI I/O handles\n");
        if (handles) fw_boot_call(FW_BS(FreePool), handles);
        return;
    }

    // Disconnect the drivers of every device off bus 0 except display
    // controllers.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t handle = fw_array_entry(handles, i);
        const uint64_t pci = pci_io_of(handle);
        if (!pci) continue;
        uint64_t segment = 0, bus = 0, device = 0, function = 0;
        if (EFI_ERROR(fw_call_member(pci, FW_MEMBER(EFI_PCI_IO_PROTOCOL, GetLocation), pci, &segment, &bus, &device,
                                     &function)))
            continue;
        if (bus == 0) continue;
        uint16_t class_word = 0;
        // A device whose class cannot be read stays connected.
        if (EFI_ERROR(pci_config_u16(pci, false, PCI_CLASS_WORD_OFFSET, &class_word))) continue;
        if (class_word == PCI_CLASS_DISPLAY_VGA) continue;
        // Null driver and child handles ask for all drivers to be disconnected from the device.
        // The status is ignored, so one refusal does not stop the pass.
        fw_boot_call(FW_BS(DisconnectController), handle, nullptr, nullptr);
    }

    // Then stop bus mastering through every PCI-to-PCI bridge.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t handle = fw_array_entry(handles, i);
        // Looked up again instead of kept from the first pass, since disconnecting drivers may
        // have removed interfaces.
        const uint64_t pci = pci_io_of(handle);
        if (!pci) continue;
        uint16_t class_word = 0;
        if (EFI_ERROR(pci_config_u16(pci, false, PCI_CLASS_WORD_OFFSET, &class_word))) continue;
        if (class_word != PCI_CLASS_BRIDGE_P2P) continue;
        uint16_t command = 0;
        if (EFI_ERROR(pci_config_u16(pci, false, PCI_COMMAND_OFFSET, &command))) continue;
        if (!(command & PCI_COMMAND_BUS_MASTER)) continue;
        // Clears one bit and keeps the rest, so the bridge still decodes its address windows:
        // 0x0007 becomes 0x0003. With bus mastering off, a bridge stops forwarding memory requests
        // from the devices behind it.
        command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
        if (EFI_ERROR(pci_config_u16(pci, true, PCI_COMMAND_OFFSET, &command)))
            stub_log_message(STUB_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }

    fw_boot_call(FW_BS(FreePool), handles);
}
