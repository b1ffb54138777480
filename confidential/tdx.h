// Intel TDX guest support: recognising a TDX guest, port I/O carried to the
// host as TDVMCALL hypercalls (TDX Guest-Hypervisor Communication
// Interface), the TDCALL entry forms, and the acceptance of private memory
// into the guest (TDG.MEM.PAGE.ACCEPT) in the largest page size a range
// allows.
#pragma once

#include <stdint.h>

// The registers of one TDCALL apart from RAX, which carries the leaf in and
// the completion status out (0 = success).  The caller zeroes all of it
// before setting the fields it uses.
struct tdx_register_record {
    uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_register_record) == 13 * 8);

namespace tdx {
inline constexpr uint64_t leaf_vp_vmcall = 0;
inline constexpr uint64_t leaf_mem_page_accept = 6;
// Registers the host may see in a hypercall: RDX, RBX, RSI, RDI, R8-R15.
inline constexpr uint64_t vmcall_exposed_mask = 0xffcc;
inline constexpr uint64_t vmcall_io_instruction = 30;
inline constexpr uint64_t accept_level_4k = 0, accept_level_2m = 1, accept_level_1g = 2;
}  // namespace tdx

// True when CPUID leaf 0x21 subleaf 0 gives the vendor text "IntelTDX    "
// in EBX, EDX, ECX (all twelve bytes; the highest leaf is not checked).
bool tdx_guest_cpuid();

// On a TDX guest, replaces the three port operations of active_port_io
// with the hypercall forms below; otherwise changes nothing.
void tdx_detect_install_port_hooks();

uint8_t tdx_port_read_byte(uint16_t port);
void tdx_port_write_byte(uint8_t value, uint16_t port);
void tdx_port_write_word(uint16_t value, uint16_t port);

// One hypercall with the record (rcx set to the exposed-register mask);
// returns the hypercall status (r10).  Halts when TDCALL itself fails.
uint64_t tdvmcall_or_halt(tdx_register_record& record);
// "TDVMCALL failed. TDX module bug?" through fatal_halt; a failure while
// that message is being written (its port writes are hypercalls too) halts
// at once without output.
[[noreturn]] void tdvmcall_failure_halt();
// Set once a failed TDCALL is being reported.
extern uint8_t tdvmcall_failure_seen;

// TDCALL forms: every field in and out; the first six fields (rcx to r11)
// in only; the first six in and out.  Each returns the completion status.
uint64_t tdcall_all_registers(uint64_t leaf, tdx_register_record& record);
uint64_t tdcall_inputs_only(uint64_t leaf, const tdx_register_record& record);
uint64_t tdcall_with_outputs(uint64_t leaf, tdx_register_record& record);

// Accepts [start, end) in 1 GiB, 2 MiB and 4 KiB pieces, the largest that
// alignment and remaining length allow, falling back to the next size at
// the same address when the module refuses one.  True when all of it was
// accepted; false at a refused 4 KiB piece, a start not 4 KiB-aligned or a
// remainder below 4 KiB (what came before stays accepted).
bool tdx_accept_span(uint64_t start, uint64_t end);
