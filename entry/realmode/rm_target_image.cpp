// The setup's port and processor primitives in the image.
#include "rm.h"

// Holds the setup's single state object and wraps the port, CPUID, MSR and x87 instructions in
// callable functions. The memory and string routines have C linkage, so calls the compiler
// generates for copies and clears reach them too. setup_main stores the addresses of the port
// functions in the port table.
setup_state_t rm_state;

extern "C" {
void* memcpy(void* d, const void* s, size_t n) {
    auto* dp = static_cast<uint8_t*>(d);
    auto* sp = static_cast<const uint8_t*>(s);
    while (n--) *dp++ = *sp++;
    return d;
}
void* memset(void* d, int c, size_t n) {
    auto* dp = static_cast<uint8_t*>(d);
    while (n--) *dp++ = static_cast<uint8_t>(c);
    return d;
}
// Bytes compare as unsigned, so 0x80 sorts above 0x7F; a length of zero gives 0.
int memcmp(const void* a, const void* b, size_t n) {
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}
size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
}

uint8_t port_in8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void port_out8(uint8_t v, uint16_t port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

void port_out16(uint16_t v, uint16_t port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }

// CPUID exists when EFLAGS bit 21 (ID) can be changed.
bool cpu_has_cpuid() {
    uint32_t before, after;
    // EFLAGS is pushed twice: one copy is changed and tested, the other stays on the stack for the
    // last popfl to restore.
    asm volatile(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "popfl"
        : "=&r"(before), "=&r"(after));
    return ((before ^ after) & 0x200000) != 0;
}

void cpu_cpuid(uint32_t leaf, uint32_t sub, cpuid_regs* r) {
    asm volatile("cpuid" : "=a"(r->a), "=b"(r->b), "=c"(r->c), "=d"(r->d) : "a"(leaf), "c"(sub));
}

uint64_t cpu_rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void cpu_wrmsr(uint32_t msr, uint64_t v) {
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(v)), "d"(static_cast<uint32_t>(v >> 32)));
}

void cpu_x87_probe(uint16_t* status, uint16_t* control) {
    // Without a coprocessor nothing is stored, so the caller's preset values survive; "+m" tells
    // the compiler so.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}
