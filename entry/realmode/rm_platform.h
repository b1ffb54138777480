// The setup's hardware seam: far memory, ports, processor instructions and
// the leaving of real mode.  In the image these are single instructions; in
// the host build a simulated PC answers them (tests/realmode/).
#pragma once

#include <stdint.h>

// Gives the setup one set of calls for work that C++ cannot express, and picks the implementation
// at compile time: functions linked in from elsewhere under REALMODE_HOST, otherwise mostly inline
// assembly. Callers reach the shared state object through RM, their own segment through near_ptr
// and near_off, and other segments by passing a segment and an offset to the far_ calls. Code
// written against these names compiles unchanged in both builds.
struct setup_state_t;
struct cpuid_regs {
    uint32_t a, b, c, d;
};

// Out of line in both builds.
uint8_t port_in8(uint16_t port);
// The value comes before the port, and both are integers, so swapped arguments still compile.
void port_out8(uint8_t v, uint16_t port);
void port_out16(uint16_t v, uint16_t port);
// Ask this before cpu_cpuid: a processor without the instruction raises an invalid opcode
// exception.
bool cpu_has_cpuid();
void cpu_cpuid(uint32_t leaf, uint32_t sub, cpuid_regs* r);
uint64_t cpu_rdmsr(uint32_t msr);
void cpu_wrmsr(uint32_t msr, uint64_t v);
void cpu_x87_probe(uint16_t* status, uint16_t* control);

#ifdef REALMODE_HOST

setup_state_t& rm_state_ref();
// RM is a function call here and a plain object in the image, so use it only as an lvalue
// expression.
#define RM rm_state_ref()
uint8_t* rm_segment_base();  // the setup segment's byte 0
inline void* near_ptr(uint32_t off) { return rm_segment_base() + off; }
// Inverse of near_ptr. The result keeps 16 bits, so the pointer must lie within the setup
// segment's 64 KiB.
inline uint16_t near_off(const void* p) {
    return static_cast<uint16_t>(static_cast<const uint8_t*>(p) - rm_segment_base());
}
uint32_t setup_end_offset();
uint16_t rm_ds();
uint16_t rm_fs();
uint16_t rm_gs();
uint32_t rm_stack_pointer();
uint8_t far_rd8(uint16_t seg, uint32_t off);
uint16_t far_rd16(uint16_t seg, uint32_t off);
uint32_t far_rd32(uint16_t seg, uint32_t off);
void far_wr8(uint16_t seg, uint32_t off, uint8_t v);
void far_wr16(uint16_t seg, uint32_t off, uint16_t v);
void far_wr32(uint16_t seg, uint32_t off, uint32_t v);
uint32_t cpu_read_cr0();
void cpu_write_cr0(uint32_t v);
void cpu_pause();
void rm_cli();
void rm_lidt(const void* ptr6);
void rm_lgdt(const void* ptr6);
void rm_far_call(uint32_t seg_off);
[[noreturn]] void pm_far_jump(uint32_t entry, uint32_t page_linear);
[[noreturn]] void halt_forever();

#else  // the image

extern setup_state_t rm_state;
#define RM rm_state
extern "C" char setup_end_mark[];
// Laundered so that the compiler does not take a small constant offset for
// an access next to a null pointer.
inline void* near_ptr(uint32_t off) {
    asm("" : "+r"(off));
    return reinterpret_cast<void*>(off);
}
// An image pointer is already an offset from the DS base, so the cast alone gives what a BIOS
// register needs.
inline uint16_t near_off(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }
// The mark's address is the value wanted; its content is not read.
inline uint32_t setup_end_offset() { return reinterpret_cast<uintptr_t>(setup_end_mark); }
inline uint16_t rm_ds() { uint16_t v; asm volatile("movw %%ds, %0" : "=r"(v)); return v; }
// The far_ accessors change FS and do not put it back, so this returns the segment of the last far
// access.
inline uint16_t rm_fs() { uint16_t v; asm volatile("movw %%fs, %0" : "=r"(v)); return v; }
inline uint16_t rm_gs() { uint16_t v; asm volatile("movw %%gs, %0" : "=r"(v)); return v; }
inline uint32_t rm_stack_pointer() { uint32_t v; asm volatile("movl %%esp, %0" : "=r"(v)); return v; }

// Far memory through FS, which the compiled code never uses otherwise.
inline uint8_t far_rd8(uint16_t seg, uint32_t off) {
    uint8_t v;
    // The FS load and the access share one asm statement, so the compiler cannot put another far
    // access between them. The "q" constraint asks for a register that has a byte form.
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(seg), "r"(off) : "memory");
    return v;
}
inline uint16_t far_rd16(uint16_t seg, uint32_t off) {
    uint16_t v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "r"(seg), "r"(off) : "memory");
    return v;
}
inline uint32_t far_rd32(uint16_t seg, uint32_t off) {
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(seg), "r"(off) : "memory");
    return v;
}
inline void far_wr8(uint16_t seg, uint32_t off, uint8_t v) {
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)" : : "r"(seg), "r"(off), "q"(v) : "memory");
}
inline void far_wr16(uint16_t seg, uint32_t off, uint16_t v) {
    asm volatile("movw %w0, %%fs\n\tmovw %2, %%fs:(%1)" : : "r"(seg), "r"(off), "r"(v) : "memory");
}
inline void far_wr32(uint16_t seg, uint32_t off, uint32_t v) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%1)" : : "r"(seg), "r"(off), "r"(v) : "memory");
}
inline uint32_t cpu_read_cr0() { uint32_t v; asm volatile("movl %%cr0, %0" : "=r"(v)); return v; }
inline void cpu_write_cr0(uint32_t v) { asm volatile("movl %0, %%cr0" : : "r"(v)); }
// These bytes encode PAUSE, a hint for spin loops that older processors execute as a plain NOP.
inline void cpu_pause() { asm volatile("rep; nop"); }
// The memory clobber keeps the compiler from moving memory accesses across the point where
// interrupts go off.
inline void rm_cli() { asm volatile("cli" ::: "memory"); }
// The operand is typed as six bytes, a 16-bit limit and a 32-bit base, so the compiler finishes
// its stores to them before the load.
inline void rm_lidt(const void* p) { asm volatile("lidtl %0" : : "m"(*static_cast<const char(*)[6]>(p))); }
inline void rm_lgdt(const void* p) { asm volatile("lgdtl %0" : : "m"(*static_cast<const char(*)[6]>(p))); }
extern "C" void rm_far_call(uint32_t seg_off);
extern "C" [[noreturn]] void pm_far_jump_asm(uint32_t entry, uint32_t page_linear);
[[noreturn]] inline void pm_far_jump(uint32_t entry, uint32_t page_linear) { pm_far_jump_asm(entry, page_linear); }
extern "C" [[noreturn]] void halt_forever();

#endif
