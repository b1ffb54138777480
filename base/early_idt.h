// Early exception handling on the extraction road: the 64-bit interrupt
// descriptor table in its three stages, the register frame of the entry
// stubs, the page-fault handler that maps absent memory on demand, and the
// NMI counter.
//
// The frame offsets below are shared with the assembly stubs
// (exception_stubs.S), which include this header.
#pragma once

#define FAULT_FRAME_SAVED_REGS 15  // registers pushed by a stub
#define FAULT_FRAME_ERROR_CODE 120 // offset of error_code
#define FAULT_FRAME_RIP 128        // offset of rip

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

#include "hw.h"

// What an entry stub leaves on the stack, lowest address first.  Handlers
// may change any field: the stub restores the registers from the frame.
struct fault_frame {
    // Pushed by the stub, rdi first.
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    // Pushed by the processor, or 0 pushed by the NMI stub.
    uint64_t error_code;
    // Pushed by the processor.
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(fault_frame) == 21 * 8);
static_assert(offsetof(fault_frame, error_code) == FAULT_FRAME_ERROR_CODE);
static_assert(offsetof(fault_frame, error_code) == FAULT_FRAME_SAVED_REGS * 8);
static_assert(offsetof(fault_frame, rip) == FAULT_FRAME_RIP);

// One 64-bit gate descriptor.
struct [[gnu::packed]] idt_gate {
    uint16_t offset_low;   // handler bits 15:0
    uint16_t selector;     // code selector
    uint8_t ist;           // interrupt-stack-table index
    uint8_t type_attr;     // 0x8f: present, privilege 0, 64-bit trap gate
    uint16_t offset_mid;   // handler bits 31:16
    uint32_t offset_high;  // handler bits 63:32
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

constexpr unsigned idt64_gate_count = 32;
constexpr uint16_t idt64_limit = idt64_gate_count * sizeof(idt_gate) - 1;  // 0x1ff
constexpr uint16_t idt_code_selector = 0x10;  // 64-bit code of the entry GDT
constexpr uint8_t idt_trap_gate_type = 0x8f;

constexpr unsigned vector_nmi = 2;
constexpr unsigned vector_page_fault = 14;
constexpr unsigned vector_vc = 29;

// Page-fault error-code bits.
constexpr uint64_t pf_err_protection = 0x1;
constexpr uint64_t pf_err_write = 0x2;
constexpr uint64_t pf_err_user = 0x4;
constexpr uint64_t pf_err_reserved = 0x8;
constexpr uint64_t pf_err_fetch = 0x10;

// The table and the IDT register image, in initialised data (the table is
// all zero in the image; the first stage runs before the image copies
// itself and the copy carries the table along).
extern idt_gate idt64_table[idt64_gate_count];
extern hw::desc_ptr idt64_desc;

// NMIs taken and ignored before the hand-over.
extern uint32_t ignored_nmi_count;

// The gate of one vector: present trap gate to handler.
void idt_set_gate(unsigned vector, uint64_t handler);
// An absent gate: all zero, not present.
void idt_clear_gate(unsigned vector);

// Stage 1 (the image as loaded): #VC only.  Called from the entry code.
extern "C" void idt_install_early();
// Stage 2 (the relocated copy): page fault, NMI, and #VC for SEV-ES guests.
// Called from the entry code.
extern "C" void idt_install_full();
// Before the hand-over: GHCB page teardown, then no IDT at all.
void idt_remove();

// The entry stubs (assembly in the image).
extern "C" void pf_stub();
extern "C" void nmi_stub();
extern "C" void vc_stub_early();
extern "C" void vc_stub_full();

// Handlers behind the stubs.
extern "C" void page_fault_map_handler(fault_frame* frame, uint64_t error_code);
extern "C" void count_nmi(fault_frame* frame, uint64_t error_code);

// Prints the message, the error code, the address and the instruction
// address relative to _head, then stops.
[[noreturn]] void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address,
                                        uint64_t rip);

#endif  // __ASSEMBLER__
