// The hardware seam.
//
// Every privileged or platform instruction and every access to a fixed
// physical address goes through the functions declared here.  The image
// defines them with inline assembly (hw_image.h) and runs identity-mapped,
// so a physical address is a pointer.  The host test build defines them in
// a simulated machine (tests/sim/), so the same sources run as unit tests.
//
// This header (with hw_image.h and libc.h) is the only place that knows
// which of the two builds it is in.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hw {

struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};

// Operand of LGDT / LIDT / SGDT / SIDT in 64-bit mode.
struct [[gnu::packed]] desc_ptr {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(desc_ptr) == 10);

// Registers that a VMGEXIT carries to and from the hypervisor's side when
// the hypervisor runs a service module for the guest (the SVSM calling
// convention: RAX, RCX, RDX, R8 and R9 in and out).
struct vmgexit_gprs {
    uint64_t rax, rcx, rdx, r8, r9;
};

// Registers exchanged with the TDX module by TDCALL: every one is loaded
// before the instruction and stored back after it (RAX: the leaf in, the
// completion status out).  The image's TDCALL clears the general registers
// afterwards, so no value from the module or the host stays in one.
struct tdcall_regs {
    uint64_t rax, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdcall_regs) == 14 * 8);

}  // namespace hw

#if defined(BOOT_HOST_BUILD)

namespace hw {

// Port I/O.
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
void outl(uint16_t port, uint32_t value);
void io_delay();

// Processor identification and model-specific registers.
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);

// Extended control register (XGETBV); index 0 is XCR0.  Only valid while
// CR4.OSXSAVE is set.
uint64_t xgetbv(uint32_t index);

// Control registers and flags.
uint64_t read_cr0();
uint64_t read_cr2();
uint64_t read_cr3();
uint64_t read_cr4();
void write_cr0(uint64_t value);
void write_cr3(uint64_t value);
void write_cr4(uint64_t value);
uint64_t read_flags();
void irq_disable();
void irq_enable();

// Descriptor tables.
void lidt(const desc_ptr& d);
void lgdt(const desc_ptr& d);
desc_ptr sidt();
desc_ptr sgdt();

// Random numbers and time.  rdrand64 gives false when the processor had
// no value ready.
bool rdrand64(uint64_t* value);
uint64_t rdtsc();

// Caches and translations.
void invlpg(uint64_t addr);
void clflush(const volatile void* addr);
void wbinvd();
void mfence();

// Halting.  cpu_halt waits for the next interrupt once; halt_forever
// never returns; halt_forever_on_stack first moves the stack pointer to
// stack_pointer (nothing of the caller's stack is used again).
void cpu_halt();
[[noreturn]] void halt_forever();
[[noreturn]] void halt_forever_on_stack(uint64_t stack_pointer);

// Confidential-guest instructions.
void vmgexit();
// VMGEXIT with RAX, RCX, RDX, R8 and R9 loaded from *regs, which receives
// the same registers afterwards.
void vmgexit_with_gprs(vmgexit_gprs* regs);
// PVALIDATE: returns the instruction's status in EAX; *no_change is set
// when the page's validation state was already the one asked for (CF).
uint32_t pvalidate(uint64_t vaddr, bool huge, bool validate, bool* no_change);
uint32_t rmpadjust(uint64_t vaddr, bool huge, uint64_t attrs);
// TDCALL with the given registers in and out; returns RAX.
uint64_t tdcall(tdcall_regs* regs);

// Fixed physical addresses (BIOS data area, ROM area, VGA text memory,
// firmware tables).  Null when the address is not backed.
void* phys_ptr(uint64_t addr);

}  // namespace hw

#else

#include "hw_image.h"

#endif

namespace hw {

template <typename T>
inline T phys_read(uint64_t addr) {
    T v;
    __builtin_memcpy(&v, phys_ptr(addr), sizeof(T));
    return v;
}

template <typename T>
inline void phys_write(uint64_t addr, T v) {
    __builtin_memcpy(phys_ptr(addr), &v, sizeof(T));
}

}  // namespace hw
