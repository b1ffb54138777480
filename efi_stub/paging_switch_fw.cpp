// The paging-depth switch of the firmware roads: the switch code prepared
// under firmware, the switch made after boot services.
#include "efi_stub/paging_switch_fw.h"

#include "base/paging_globals.h"
#include "base/paging_levels.h"
#include "confidential/tdx.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_options.h"
#include "hw.h"
#include "libc.h"

uint64_t paging_switch_page;

alignas(8) const uint64_t paging_switch_gdt[3] = {0, 0x00cf9b000000ffffull, 0x00af9b000000ffffull};

namespace {

constexpr uint64_t page_size = 0x1000;
constexpr uint64_t cr4_la57 = uint64_t(1) << 12;
constexpr uint64_t new_root_entry_flags = 0x67;  // present, writable, user, accessed, dirty
constexpr uint64_t below_4g = 0xffffffffull;
// The switch turns paging off, and on the way back a descriptor table
// above 4 GiB would be out of reach: the switch loads a copy of its GDT
// kept at the end of the code page.
constexpr uint64_t gdt_copy_offset = page_size - 0x20;

bool cpu_offers_la57() {
    if (hw::cpuid(0).eax < 7) return false;
    return (hw::cpuid(7, 0).ecx >> 16) & 1;
}

// Address bits of a CR3 value or a table entry.
uint64_t table_address(uint64_t value) { return value & phys_addr_mask & ~mem_enc_mask & ~(page_size - 1); }

uint64_t* table_at(uint64_t addr) { return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(addr)); }

}  // namespace

EFI_STATUS efi_setup_5level_paging() {
    if (!fw_is_64bit() || !cpu_offers_la57()) return EFI_SUCCESS;
    // The switch turns paging off, which a TDX guest cannot: it keeps its
    // depth.
    if (tdx_guest_cpuid()) return EFI_SUCCESS;

    uint64_t addr = 0;
    const EFI_STATUS status = alloc_pages_below(2 * page_size, &addr, below_4g);
    if (status != EFI_SUCCESS) return status;

    auto* code = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
    memcpy(code, paging_switch_blob, paging_switch_code_bytes);
    memset(code + paging_switch_code_bytes, 0x90, page_size - paging_switch_code_bytes);
    uint32_t target;
    memcpy(&target, code + paging_switch_jump_offset, sizeof target);
    target += static_cast<uint32_t>(addr);
    memcpy(code + paging_switch_jump_offset, &target, sizeof target);
    memcpy(code + gdt_copy_offset, paging_switch_gdt, sizeof paging_switch_gdt);

    // Code that cannot run would crash the switch after boot services are
    // gone: without an executable page the firmware's depth stays.
    if (make_range_executable(addr, page_size) != EFI_SUCCESS) {
        free_pages_range(2 * page_size, addr);
        return EFI_SUCCESS;
    }
    paging_switch_page = addr;
    return EFI_SUCCESS;
}

void switch_paging_levels() {
    // The firmware need not leave interrupts off, and nothing may interrupt
    // the switch (or the kernel's entry) with the firmware's handlers.
    hw::irq_disable();

    const bool la57 = (hw::read_cr4() & cr4_la57) != 0;
    const paging_switch_action action = paging_switch_decision(la57, opt_no5lvl != 0, paging_switch_page);
    if (action == paging_switch_action::none) return;

    const uint64_t page2 = paging_switch_page + page_size;
    const uint64_t root = table_address(hw::read_cr3());
    uint64_t new_root;
    if (action == paging_switch_action::to_5_levels) {
        // The 4-level root becomes the first table under a new 5-level root.
        uint64_t* top = table_at(page2);
        memset(top, 0, page_size);
        top[0] = root | new_root_entry_flags;
        new_root = page2;
    } else {
        // The first 256 TiB: the table under entry 0 becomes the root,
        // copied below 4 GiB when it lies above.
        new_root = table_address(table_at(root)[0]);
        if (new_root > below_4g) {
            memcpy(table_at(page2), table_at(new_root), page_size);
            new_root = page2;
        }
    }

    hw::lgdt(hw::desc_ptr{sizeof paging_switch_gdt - 1, paging_switch_page + gdt_copy_offset});
    paging_switch_enter(paging_switch_page, new_root);
}
