// Image definitions of the hardware seam (hw.h): inline assembly, and
// physical addresses taken as pointers through the identity map.
#pragma once

#include <stdint.h>

namespace hw {

// Wraps single privileged or platform instructions as inline functions, so that callers name an
// operation and the compiler places its operands in the registers the instruction demands. Nearly
// all of them keep no state of their own: what they change is the processor, a device or memory.
// Volatile asm keeps each instruction from being dropped, and a memory clobber, where given, stops
// the compiler from carrying memory accesses across it. TDCALL alone goes through an out-of-line
// assembly routine.
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    // The constraint lets a constant port up to 255 be encoded in the instruction; a larger one,
    // such as 0x3f8, goes through DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint16_t inw(uint16_t port) {
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint32_t inl(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline void outw(uint16_t port, uint16_t v) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
inline void outl(uint16_t port, uint32_t v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
// Whatever AL holds is written; only the time taken by the bus cycle matters.
inline void io_delay() { asm volatile("outb %%al, $0x80" : : : "memory"); }

inline cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}
inline uint64_t rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // EDX 1 and EAX 2 give 0x100000002.
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
inline void wrmsr(uint32_t msr, uint64_t v) {
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(v)), "d"(static_cast<uint32_t>(v >> 32)) : "memory");
}

inline uint64_t xgetbv(uint32_t index) {
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The register number is part of the instruction text, not an operand, so each register needs its
// own function.
#define HW_READ_CR(n)                                           \
    inline uint64_t read_cr##n() {                              \
        uint64_t v;                                             \
        asm volatile("mov %%cr" #n ", %0" : "=r"(v)::"memory"); \
        return v;                                               \
    }
HW_READ_CR(0)
HW_READ_CR(2)
HW_READ_CR(3)
HW_READ_CR(4)
#undef HW_READ_CR
inline void write_cr0(uint64_t v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
// The clobber makes the compiler emit pending page-table stores before the new tables take effect.
inline void write_cr3(uint64_t v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline void write_cr4(uint64_t v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
inline uint64_t read_flags() {
    uint64_t f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return f;
}
inline void irq_disable() { asm volatile("cli" ::: "memory"); }
inline void irq_enable() { asm volatile("sti" ::: "memory"); }

// The processor copies limit and base, so d may be a temporary, but the table it points to must
// stay in place.
inline void lidt(const desc_ptr& d) { asm volatile("lidt %0" : : "m"(d)); }
inline void lgdt(const desc_ptr& d) { asm volatile("lgdt %0" : : "m"(d)); }
inline desc_ptr sidt() {
    desc_ptr d;
    asm volatile("sidt %0" : "=m"(d));
    return d;
}
inline desc_ptr sgdt() {
    desc_ptr d;
    asm volatile("sgdt %0" : "=m"(d));
    return d;
}

// One attempt, with success taken from the carry flag; *value is overwritten even on failure, so
// check the result before using it.
inline bool rdrand64(uint64_t* value) {
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}
inline uint64_t rdtsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

inline void invlpg(uint64_t addr) { asm volatile("invlpg (%0)" : : "r"(addr) : "memory"); }
inline void clflush(const volatile void* addr) { asm volatile("clflush %0" : "+m"(*(volatile char*)addr)); }
inline void wbinvd() { asm volatile("wbinvd" ::: "memory"); }
inline void mfence() { asm volatile("mfence" ::: "memory"); }

inline void cpu_halt() { asm volatile("hlt" ::: "memory"); }
[[noreturn]] inline void halt_forever() {
    // An NMI can end a halt even with interrupts masked, hence the loop.
    for (;;) asm volatile("cli; hlt" ::: "memory");
}
[[noreturn]] inline void halt_forever_on_stack(uint64_t stack_pointer) {
    // Switch and loop share one asm block, so the compiler cannot touch the stack in between.
    asm volatile("movq %0, %%rsp\n1:\tcli\n\thlt\n\tjmp 1b" : : "r"(stack_pointer) : "memory");
    __builtin_unreachable();
}

inline void vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }
inline void vmgexit_with_gprs(vmgexit_gprs* r) {
    // No constraint letter names R8 or R9, so register variables pin them.
    register uint64_t r8 asm("r8") = r->r8;
    register uint64_t r9 asm("r9") = r->r9;
    asm volatile("rep; vmmcall" : "+a"(r->rax), "+c"(r->rcx), "+d"(r->rdx), "+r"(r8), "+r"(r9) : : "memory");
    r->r8 = r8;
    r->r9 = r9;
}
inline uint32_t pvalidate(uint64_t vaddr, bool huge, bool validate, bool* no_change) {
    uint32_t rc;
    bool cf;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(rc), "=@ccc"(cf)
                 : "a"(vaddr), "c"(static_cast<uint64_t>(huge)), "d"(static_cast<uint64_t>(validate))
                 : "memory");
    *no_change = cf;
    return rc;
}
inline uint32_t rmpadjust(uint64_t vaddr, bool huge, uint64_t attrs) {
    uint32_t rc;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(rc)
                 : "a"(vaddr), "c"(static_cast<uint64_t>(huge)), "d"(attrs)
                 : "memory");
    return rc;
}
// TDCALL lives in assembly (confidential/tdcall.S): it loads and clears
// nearly every general register, callee-saved ones included.
extern "C" uint64_t hw_tdcall(tdcall_regs* r);
// To the compiler this is an ordinary call, so hw_tdcall must restore the callee-saved registers.
inline uint64_t tdcall(tdcall_regs* r) { return hw_tdcall(r); }

// The address passes through an empty asm so that the compiler cannot see a
// constant low address and take it for an offset from a null pointer (which
// would draw array-bounds warnings on a plain read of the BIOS data area).
inline void* phys_ptr(uint64_t addr) {
    asm("" : "+r"(addr));
    return reinterpret_cast<void*>(addr);
}

}  // namespace hw
