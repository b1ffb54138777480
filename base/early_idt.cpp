// The early 64-bit IDT, the page-fault handler and the NMI counter.
#include "base/early_idt.h"

#include "base/early_console.h"
#include "base/ident_map.h"
#include "base/paging_globals.h"
#include "libc.h"

[[gnu::section(".data")]] idt_gate idt64_table[idt64_gate_count];
hw::desc_ptr idt64_desc = {idt64_limit, 0};
// Right above the boot stack (the image link places .bss.first there).
[[gnu::section(".bss.first")]] uint32_t ignored_nmi_count;

namespace {

void load_table() {
    idt64_desc.limit = idt64_limit;
    idt64_desc.base = address_of(idt64_table);
    hw::lidt(idt64_desc);
}

// Whether a page fault can be mapped: the tables of the identity-map
// builder exist and are the ones in force.
bool builder_tables_in_force() {
    if (!boot_map_root || !boot_map_params.alloc_page) return false;
    return (hw::read_cr3() & phys_addr_mask & ~(page_4k - 1)) == boot_map_root;
}

}  // namespace

void idt_set_gate(unsigned vector, uint64_t handler) {
    idt_gate g;
    memset(&g, 0, sizeof g);
    g.offset_low = static_cast<uint16_t>(handler);
    g.selector = idt_code_selector;
    g.type_attr = idt_trap_gate_type;
    g.offset_mid = static_cast<uint16_t>(handler >> 16);
    g.offset_high = static_cast<uint32_t>(handler >> 32);
    memcpy(&idt64_table[vector], &g, sizeof g);
}

void idt_clear_gate(unsigned vector) { memset(&idt64_table[vector], 0, sizeof(idt_gate)); }

extern "C" void idt_install_early() {
    idt_set_gate(vector_vc, address_of(vc_stub_early));
    load_table();
}

extern "C" void idt_install_full() {
    idt_set_gate(vector_page_fault, address_of(pf_stub));
    idt_set_gate(vector_nmi, address_of(nmi_stub));
    // Without SEV-ES the first-stage #VC gate, which still names the stub of
    // the image as loaded, is removed: the gate becomes absent.
    if (cc_status & sev_status_es)
        idt_set_gate(vector_vc, address_of(vc_stub_full));
    else
        idt_clear_gate(vector_vc);
    load_table();
}

void idt_remove() {
    ghcb_page_teardown();
    idt64_desc.limit = 0;
    idt64_desc.base = 0;
    hw::lidt(idt64_desc);
}

void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t rip) {
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex(rip - address_of(_head));
    console_write("\n");
    fatal_halt("Stopping.\n");
}

extern "C" void page_fault_map_handler(fault_frame* frame, uint64_t error_code) {
    const uint64_t address = hw::read_cr2();
    const uint64_t region = address & ~(page_2m - 1);
    const bool on_ghcb = addr_in_ghcb_page(address);

    if (error_code & (pf_err_protection | pf_err_user | pf_err_reserved))
        report_fault_and_stop("Unexpected page-fault:", error_code, region, frame->rip);
    if (on_ghcb) report_fault_and_stop("Page-fault on GHCB page:", error_code, region, frame->rip);
    // A mapping made into tables that are not in force would not end the
    // fault: the access would fault again for ever.
    if (!builder_tables_in_force())
        report_fault_and_stop("Page-fault before the identity map is in force:", error_code, region,
                              frame->rip);

    if (kernel_ident_mapping_init(&boot_map_params, reinterpret_cast<uint64_t*>(boot_map_root), region,
                                  region + page_2m))
        fatal_halt(ident_map_failed_msg);
}

extern "C" void count_nmi(fault_frame*, uint64_t) { ++ignored_nmi_count; }
