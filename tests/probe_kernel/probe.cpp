// The probe kernel: a small kernel proper that reports, on the first serial
// port, what the boot image handed it, then ends QEMU through the
// isa-debug-exit device.  See README.md for the report.
//
// It runs at its physical address in an identity map while linked at the
// high virtual address, so it is compiled position independent and keeps no
// addresses in its data: everything is found relative to RIP at run time.
#include <stddef.h>
#include <stdint.h>

#include "probe.h"

// Every symbol is local to this kernel: reach it relative to RIP, never
// through a GOT.
#pragma GCC visibility push(hidden)

extern "C" {
// Prints what the boot image handed over as key=value lines on the serial port, then leaves QEMU
// with a pass or fail code. probe_main first brings up the console, GDT and IDT, checks the
// relocated fields, and switches to its own identity map; the reports follow. They read physical
// addresses with peek, after ensure_mapped has added the range to the shared page tables. Errors
// end in fail, and CPU exceptions reach it through probe_exception.
[[noreturn]] void probe_main(uint64_t handoff, uint64_t entry, uint64_t cr4);
[[noreturn]] void probe_exception(uint64_t vector, uint64_t error, uint64_t rip, uint64_t cr2);
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);

extern char _text[], _end[];
extern volatile uint64_t probe_early_record;
extern char probe_exception_stubs[];
// Three references to one target. rel is the distance from its own field, so it holds wherever the
// kernel runs and gives the value to test the two absolute fields against.
struct reloc_probe_entry {
    uint64_t abs64;
    int32_t abs32;
    int32_t rel;
};
// One table to check: its distance from this descriptor, its entry count.
struct reloc_table_descriptor {
    int32_t rel;
    uint32_t count;
};
extern const reloc_table_descriptor probe_reloc_tables[], probe_reloc_tables_end[];
}

namespace {

// The address that _text is linked at; check_table rebuilds link-time addresses from it.
constexpr uint64_t link_virt = 0xffffffff81000000ull;
constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t debug_exit_port = 0xf4;
// The device turns a written value v into the status (v << 1) | 1, so 0x10 gives 33.
constexpr uint8_t exit_pass = 0x10;  // QEMU exits with status 33
constexpr uint8_t exit_fail = 0x11;  // QEMU exits with status 35

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// Copying the bytes allows any alignment, which packed firmware and boot structures need.
template <typename T>
T peek(uint64_t addr) {
    T v;
    memcpy(&v, (const void*)addr, sizeof v);
    return v;
}

// --- serial console --------------------------------------------------------

void serial_init() {
    outb(com1 + 1, 0x00);  // no interrupts
    // While this latch bit is set, ports 0 and 1 hold the baud divisor, here 1. The 8N1 write
    // clears it and brings the data register back.
    outb(com1 + 3, 0x80);  // divisor latch
    outb(com1 + 0, 0x01);  // 115200 baud
    outb(com1 + 1, 0x00);
    outb(com1 + 3, 0x03);  // 8N1
    outb(com1 + 2, 0xc7);  // FIFO on, cleared
    outb(com1 + 4, 0x03);  // DTR, RTS
}

void ser_putc(char c) {
    // Waits for the transmit register to empty. The limit keeps a missing or stuck port from
    // hanging the probe; the byte is then written anyway.
    for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
    }
    outb(com1, (uint8_t)c);
}

void ser_puts(const char* s) {
    while (*s) ser_putc(*s++);
}

// Digits come out lowest first, so they are buffered and printed backwards: 0x1f is stored as f,
// 1. The do loop makes zero print as 0x0.
void put_hex(uint64_t v) {
    ser_puts("0x");
    char buf[17];
    int n = 0;
    do {
        buf[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n) ser_putc(buf[--n]);
}

// Prints exactly `digits` digits, with leading zeros, and drops higher bits: 5 in two digits is
// 05.
void put_hex_fixed(uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; i--) ser_putc("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

// A byte of received text: printable ASCII as is, a backslash doubled,
// anything else as \xNN, so that each key stays on one line.
void put_text_byte(uint8_t c) {
    if (c == '\\') {
        ser_puts("\\\\");
    } else if (c >= 0x20 && c < 0x7f) {
        ser_putc((char)c);
    } else {
        ser_puts("\\x");
        put_hex_fixed(c, 2);
    }
}

void key_hex(const char* key, uint64_t v) {
    ser_puts(key);
    ser_putc('=');
    put_hex(v);
    ser_putc('\n');
}

[[noreturn]] void qemu_exit(uint8_t code) {
    outb(debug_exit_port, code);
    // Without the exit device the port write does not stop the machine, so the CPU is parked here.
    for (;;) asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* reason) {
    ser_puts("probe: FAIL ");
    ser_puts(reason);
    ser_putc('\n');
    qemu_exit(exit_fail);
}

// --- descriptor tables -------------------------------------------------------

struct [[gnu::packed]] table_pointer {
    // lgdt and lidt read the base directly after the two limit bytes; without packing there would
    // be six bytes of padding between them.
    uint16_t limit;
    uint64_t base;
};

// The CPU goes on reading both tables after they are loaded, so they must be static, unlike the
// pointer that describes them.
alignas(16) uint64_t gdt[3];
alignas(16) uint64_t idt[64];  // 32 gates of 16 bytes
bool in_exception;

void load_gdt() {
    gdt[0] = 0;
    gdt[1] = 0x00af9a000000ffffull;  // 0x08: 64-bit code
    gdt[2] = 0x00cf92000000ffffull;  // 0x10: data
    table_pointer p{sizeof gdt - 1, (uint64_t)gdt};
    // CS cannot be loaded with a move, so a far return pops the address of label 1 and selector
    // 0x08. The data segments are then reloaded to drop selectors of the previous GDT.
    asm volatile(
        "lgdt %0\n\t"
        "pushq $0x08\n\t"
        "leaq 1f(%%rip), %%rax\n\t"
        "pushq %%rax\n\t"
        "lretq\n"
        "1:\n\t"
        "movl $0x10, %%eax\n\t"
        "movl %%eax, %%ds\n\t"
        "movl %%eax, %%es\n\t"
        "movl %%eax, %%ss\n\t"
        "movl %%eax, %%fs\n\t"
        "movl %%eax, %%gs\n\t"
        :
        : "m"(p)
        : "rax", "memory");
}

void load_idt() {
    uint64_t stubs = (uint64_t)probe_exception_stubs;
    for (int i = 0; i < 32; i++) {
        // The stubs must lie exactly 16 bytes apart: vector 14 enters at stubs + 224.
        uint64_t h = stubs + 16 * (uint64_t)i;
        // A gate splits the handler address around selector 0x08 and type 0x8e (present, interrupt
        // gate). For h = 0x12345678 this word is 0x12348e0000085678 and the next one is 0.
        idt[2 * i] = (h & 0xffff) | (0x08ull << 16) | (0x8eull << 40) | ((h >> 16 & 0xffff) << 48);
        idt[2 * i + 1] = h >> 32;
    }
    table_pointer p{sizeof idt - 1, (uint64_t)idt};
    asm volatile("lidt %0" ::"m"(p) : "memory");
}

// --- identity page tables ----------------------------------------------------

constexpr int pool_pages = 96;
// Page alignment leaves the low 12 bits of a table's address free for flags. The kernel runs
// identity mapped, so these pointers serve as physical addresses too.
alignas(4096) uint64_t pt_pool[pool_pages][512];
// Only grows; tables are not given back.
int pt_used;
uint64_t* pml4;
bool use_1g;
uint64_t map_limit;  // first address that cannot be mapped

uint64_t* new_table() {
    if (pt_used == pool_pages) return nullptr;
    uint64_t* t = pt_pool[pt_used++];
    // Clearing matters because map_range takes a set present bit to mean that a lower table
    // exists.
    memset(t, 0, 4096);
    return t;
}

// Maps [start, end) with large pages; false when the pool runs out.
bool map_range(uint64_t start, uint64_t end) {
    // Anything at or above the limit is left out and still counts as success, so true does not
    // promise that the whole range is mapped.
    if (end > map_limit) end = map_limit;
    if (start >= end) return true;
    const uint64_t page = use_1g ? (1ull << 30) : (1ull << 21);
    // Only the start is rounded down; the loop reaches the page that holds the last byte. With 2
    // MiB pages, [0x3ff000, 0x401000) maps 0x200000 and 0x400000.
    for (uint64_t a = start & ~(page - 1); a < end; a += page) {
        uint64_t* l4e = &pml4[(a >> 39) & 511];
        // A table already in place is reused, so overlapping ranges may be mapped again at no cost
        // in pool pages.
        if (!(*l4e & 1)) {
            uint64_t* t = new_table();
            if (!t) return false;
            *l4e = (uint64_t)t | 3;
        }
        uint64_t* pdpt = (uint64_t*)(*l4e & ~0xfffull);
        uint64_t* l3e = &pdpt[(a >> 30) & 511];
        if (use_1g) {
            *l3e = a | 0x83;  // present, writable, 1 GiB page
        } else {
            if (!(*l3e & 1)) {
                uint64_t* t = new_table();
                if (!t) return false;
                *l3e = (uint64_t)t | 3;
            }
            uint64_t* pd = (uint64_t*)(*l3e & ~0xfffull);
            pd[(a >> 21) & 511] = a | 0x83;  // present, writable, 2 MiB page
        }
        // Stops if the next page address would wrap to 0.
        if (a + page < a) break;
    }
    return true;
}

// Needs pml4 and map_limit, so it may be called only after probe_main has set up the identity map.
// A range that wraps past the top of the address space is cut there.
void ensure_mapped(uint64_t addr, uint64_t len) {
    uint64_t end = addr + len < addr ? ~0ull : addr + len;
    if (!map_range(addr, end)) fail("page tables: pool exhausted");
    // Reloading CR3 flushes the non-global TLB entries, so no stale translation outlives the
    // change to the tables.
    asm volatile("movq %%cr3, %%rax; movq %%rax, %%cr3" ::: "rax", "memory");
}

void cpuid(uint32_t leaf, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(0));
}

// --- hand-off page -----------------------------------------------------------

constexpr uint64_t hp_acpi_rsdp = 0x070;
constexpr uint64_t hp_initrd_base_hi = 0x0c0;
constexpr uint64_t hp_initrd_len_hi = 0x0c4;
constexpr uint64_t hp_cmdline_hi = 0x0c8;
constexpr uint64_t hp_fw_info = 0x1c0;
constexpr uint64_t hp_e820_count = 0x1e8;
constexpr uint64_t hp_initrd_base_lo = 0x218;
constexpr uint64_t hp_initrd_len_lo = 0x21c;
constexpr uint64_t hp_cmdline_lo = 0x228;
constexpr uint64_t hp_extra_records = 0x250;
constexpr uint64_t hp_e820_ranges = 0x2d0;

uint32_t crc_table[256];

// crc: the CRC-32 of bytes that come before these, to go on from (0 for
// none), as zlib's crc32 takes it.
uint32_t crc32(uint64_t addr, uint64_t len, uint32_t crc = 0) {
    // The table is rebuilt on each call, so no setup call has to come first.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    // This inversion undoes the final one of an earlier call, so crc32(B, lenB, crc32(A, lenA))
    // equals the CRC of A followed by B.
    uint32_t c = crc ^ 0xffffffffu;
    const uint8_t* p = (const uint8_t*)addr;
    for (uint64_t i = 0; i < len; i++) c = crc_table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void report_cmdline(uint64_t page) {
    uint64_t addr = peek<uint32_t>(page + hp_cmdline_lo) |
                    (uint64_t)peek<uint32_t>(page + hp_cmdline_hi) << 32;
    ser_puts("cmdline=");
    if (addr) {
        constexpr uint64_t max_len = 4096;
        ensure_mapped(addr, max_len);
        const uint8_t* s = (const uint8_t*)addr;
        // Ends at the NUL or after the 4096 bytes mapped above, whichever comes first.
        for (uint64_t i = 0; i < max_len && s[i]; i++) put_text_byte(s[i]);
    }
    ser_putc('\n');
}

void report_efi_tables(uint64_t page, bool efi32) {
    uint64_t systab = peek<uint32_t>(page + hp_fw_info + 0x04);
    // The upper half is read only for 64-bit firmware; with efi32 the address stays below 4 GiB.
    if (!efi32) systab |= (uint64_t)peek<uint32_t>(page + hp_fw_info + 0x18) << 32;
    key_hex("efi_systab", systab);
    // The firmware's memory map as the loader or the stub describes it.
    uint64_t map = peek<uint32_t>(page + hp_fw_info + 0x10);
    if (!efi32) map |= (uint64_t)peek<uint32_t>(page + hp_fw_info + 0x1c) << 32;
    ser_puts("efi_memmap=");
    put_hex(map);
    ser_putc(',');
    put_hex(peek<uint32_t>(page + hp_fw_info + 0x14));
    ser_putc(',');
    put_hex(peek<uint32_t>(page + hp_fw_info + 0x08));
    ser_putc(',');
    put_hex(peek<uint32_t>(page + hp_fw_info + 0x0c));
    ser_putc('\n');
    if (!systab) return;
    ensure_mapped(systab, 128);
    if (peek<uint64_t>(systab) != 0x5453595320494249ull) {  // "IBI SYST"
        ser_puts("efi_systab_signature=bad\n");
        return;
    }
    // Pointers of 4 or 8 bytes shift the fields, hence two sets of offsets. A list entry is a
    // 16-byte GUID and one pointer, 20 or 24 bytes.
    uint64_t count = efi32 ? peek<uint32_t>(systab + 64) : peek<uint64_t>(systab + 104);
    uint64_t table = efi32 ? peek<uint32_t>(systab + 68) : peek<uint64_t>(systab + 112);
    uint64_t entry_size = efi32 ? 20 : 24;
    // Bounds both the mapping and the output: at most 512 * 24 = 12288 bytes are mapped.
    if (count > 512) count = 512;
    if (!table) return;
    ensure_mapped(table, count * entry_size);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t g = table + i * entry_size;
        ser_puts("efi_config_table=");
        // The first three GUID fields are stored as little-endian integers and the last eight
        // bytes in order, so reading them this way gives the usual 8-4-4-4-12 text.
        put_hex_fixed(peek<uint32_t>(g), 8);
        ser_putc('-');
        put_hex_fixed(peek<uint16_t>(g + 4), 4);
        ser_putc('-');
        put_hex_fixed(peek<uint16_t>(g + 6), 4);
        ser_putc('-');
        for (int k = 8; k < 16; k++) {
            if (k == 10) ser_putc('-');
            put_hex_fixed(peek<uint8_t>(g + k), 2);
        }
        ser_putc('\n');
    }
}

// --- relocation check --------------------------------------------------------

struct reloc_result {
    bool ok = true;
    bool have = false;
    // Taken from the first entry checked and then shared by all tables, so one table moved
    // differently from the rest is caught.
    uint64_t delta = 0;
};

void check_table(const reloc_probe_entry* t, uint32_t n, uint64_t load, reloc_result& r) {
    for (uint32_t i = 0; i < n; i++) {
        // Adding rel to its own address gives where the target is now, without using any relocated
        // value.
        uint64_t runtime = (uint64_t)&t[i].rel + (int64_t)t[i].rel;
        uint64_t link = link_virt + (runtime - load);
        // The distance the field was moved. With the target at load + 0x40, link is
        // 0xffffffff81000040; a field holding 0xffffffff82000040 gives 0x1000000.
        uint64_t d64 = t[i].abs64 - link;
        // The 32-bit field can show only the low half of the move, so it is compared modulo 2^32.
        uint32_t d32 = (uint32_t)t[i].abs32 - (uint32_t)link;
        if (!r.have) {
            r.delta = d64;
            r.have = true;
        }
        if (d64 != r.delta || d32 != (uint32_t)r.delta) r.ok = false;
    }
}

}  // namespace

// --- more helpers for the report parts (probe.h) ------------------------------

void probe_key_hex(const char* key, uint64_t value) { key_hex(key, value); }
uint32_t probe_crc32(uint64_t addr, uint64_t len) { return crc32(addr, len); }

bool probe_cmdline_has(uint64_t page, const char* word) {
    const uint64_t addr = peek<uint32_t>(page + hp_cmdline_lo) | (uint64_t)peek<uint32_t>(page + hp_cmdline_hi) << 32;
    if (!addr) return false;
    ensure_mapped(addr, 4096);
    const char* s = (const char*)addr;
    // Tries the word at each position, with no regard to word boundaries, so it also matches
    // inside a longer option. The i + k test keeps the comparison within the mapped bytes.
    for (uint64_t i = 0; i < 4096 && s[i]; i++) {
        uint64_t k = 0;
        while (word[k] && i + k < 4096 && s[i + k] == word[k]) k++;
        if (!word[k]) return true;
    }
    return false;
}

// The compiler may emit calls to memset and memcpy even in freestanding code, so the kernel has to
// define both.
extern "C" void* memset(void* d, int c, size_t n) {
    uint8_t* p = (uint8_t*)d;
    for (size_t i = 0; i < n; i++) p[i] = (uint8_t)c;
    return d;
}

// Copies upwards byte by byte; the two ranges must not overlap.
extern "C" void* memcpy(void* d, const void* s, size_t n) {
    uint8_t* p = (uint8_t*)d;
    const uint8_t* q = (const uint8_t*)s;
    for (size_t i = 0; i < n; i++) p[i] = q[i];
    return d;
}

extern "C" void probe_exception(uint64_t vector, uint64_t error, uint64_t rip, uint64_t cr2) {
    // A second exception while the first is being printed would recurse, so it exits at once
    // without output.
    if (in_exception) qemu_exit(exit_fail);
    in_exception = true;
    ser_puts("\nprobe: exception vector=");
    put_hex(vector);
    ser_puts(" error=");
    put_hex(error);
    ser_puts(" rip=");
    put_hex(rip);
    ser_puts(" cr2=");
    put_hex(cr2);
    ser_putc('\n');
    fail("exception");
}

extern "C" void probe_main(uint64_t page, uint64_t entry, uint64_t cr4) {
    // The console comes first so that later failures can be printed, and the GDT before the IDT
    // because the gates name its selector 0x08.
    serial_init();
    load_gdt();
    load_idt();

    ser_puts("probe: start\n");
    key_hex("entry", entry);
    // Bit 12 of CR4 is LA57, five-level paging.
    const bool la57 = cr4 & (1ull << 12);
    ser_puts(la57 ? "paging_levels=5\n" : "paging_levels=4\n");
    key_hex("cr4", cr4);
    // Written by the entry into the code's segment before anything else.
    const bool early_ok = probe_early_record == page;
    ser_puts(early_ok ? "early_write=ok\n" : "early_write=bad\n");
    if (!early_ok) fail("early write");

    // Relocation: every absolute field must have moved by one delta.
    reloc_result rr;
    const uint64_t load = (uint64_t)_text;
    uint64_t checked = 0;
    for (const reloc_table_descriptor* t = probe_reloc_tables; t < probe_reloc_tables_end; t++) {
        // The descriptor holds a distance from itself, so the table is found without an absolute
        // address that might be wrong.
        const auto* table = (const reloc_probe_entry*)((uint64_t)&t->rel + (int64_t)t->rel);
        check_table(table, t->count, load, rr);
        checked += t->count;
    }
    // The move must be a multiple of 2 MiB: 0x1000000 passes, 0x101000 does not.
    if (rr.delta & 0x1fffff) rr.ok = false;

    // Our own identity map: the first 4 GiB, the kernel and every E820 range.
    uint32_t a, b, c, d;
    // EAX returns the highest extended leaf, which decides whether the two leaves below may be
    // asked for. Without them 2 MiB pages and 36 address bits are used.
    cpuid(0x80000000, a, b, c, d);
    uint32_t max_ext = a;
    use_1g = false;
    uint64_t phys_bits = 36;
    if (max_ext >= 0x80000001) {
        cpuid(0x80000001, a, b, c, d);
        use_1g = d & (1u << 26);
    }
    if (max_ext >= 0x80000008) {
        cpuid(0x80000008, a, b, c, d);
        phys_bits = a & 0xff;
    }
    map_limit = 1ull << phys_bits;
    // An identity address has to lie in the lower canonical half: with four levels, 52 physical
    // bits are still cut to 2^47.
    uint64_t canonical = 1ull << (la57 ? 56 : 47);
    if (map_limit > canonical) map_limit = canonical;

    uint64_t* top = nullptr;
    pml4 = new_table();
    // With five levels CR3 must point one level higher, to a table whose entry 0 leads to pml4.
    if (la57) {
        top = new_table();
        top[0] = (uint64_t)pml4 | 3;
    } else {
        top = pml4;
    }
    // The running code and its data must be in the new map before CR3 changes, or the next
    // instruction fetch would fault.
    bool ok = map_range(0, 1ull << 32) && map_range(load, (uint64_t)_end);
    // A zero address is passed over here and fails further down, once the relocation result has
    // been printed.
    if (page) {
        ok = ok && map_range(page, page + 4096);
        unsigned n = peek<uint8_t>(page + hp_e820_count);
        // 128 ranges of 20 bytes end at offset 0xcd0, inside the 4 KiB page.
        if (n > 128) n = 128;
        for (unsigned i = 0; i < n && ok; i++) {
            uint64_t rec = page + hp_e820_ranges + 20 * (uint64_t)i;
            uint64_t base = peek<uint64_t>(rec), size = peek<uint64_t>(rec + 8);
            // A range whose end wraps is taken to reach the top of the address space.
            uint64_t end = base + size < base ? ~0ull : base + size;
            ok = map_range(base, end);
        }
    }
    if (!ok) fail("page tables: pool exhausted");
    asm volatile("movq %0, %%cr3" ::"r"((uint64_t)top) : "memory");

    if (!page) {
        ser_puts("reloc=");
        ser_puts(rr.ok ? "ok\n" : "bad\n");
        key_hex("reloc_delta", rr.delta);
        fail("hand-off page address is 0");
    }

    // Base memory as the loader left it: the bytes of [0x1000, 0x9f000)
    // without the hand-off page's 4 KiB, which the boot image fills in.
    const uint64_t low = 0x1000, low_end = 0x9f000;
    // Both ends of the gap are clamped to the window. A page at 0x90000 leaves [0x1000, 0x90000)
    // and [0x91000, 0x9f000); one at 0x100000 makes the second part empty, which leaves the first
    // CRC unchanged.
    const uint64_t skip = page < low ? low : page > low_end ? low_end : page;
    const uint64_t skip_end = page + 4096 < low ? low : page + 4096 > low_end ? low_end : page + 4096;
    ser_puts("low_crc32=0x");
    put_hex_fixed(crc32(skip_end, low_end - skip_end, crc32(low, skip - low)), 8);
    ser_putc('\n');

    // Loader tag: the firmware_info signature, empty when zero.
    ser_puts("loader_tag=");
    char tag[4];
    for (int i = 0; i < 4; i++) tag[i] = (char)peek<uint8_t>(page + hp_fw_info + i);
    for (int i = 0; i < 4 && tag[i]; i++) put_text_byte((uint8_t)tag[i]);
    ser_putc('\n');
    // All four characters must match. The two flags select the firmware reports and the pointer
    // size they use.
    const bool efi64 = tag[0] == 'E' && tag[1] == 'L' && tag[2] == '6' && tag[3] == '4';
    const bool efi32 = tag[0] == 'E' && tag[1] == 'L' && tag[2] == '3' && tag[3] == '2';

    report_cmdline(page);

    unsigned n = peek<uint8_t>(page + hp_e820_count);
    if (n > 128) n = 128;
    for (unsigned i = 0; i < n; i++) {
        uint64_t rec = page + hp_e820_ranges + 20 * (uint64_t)i;
        ser_puts("e820=");
        put_hex(peek<uint64_t>(rec));
        ser_putc(',');
        put_hex(peek<uint64_t>(rec + 8));
        ser_putc(',');
        put_hex(peek<uint32_t>(rec + 16));
        ser_putc('\n');
    }

    uint64_t initrd = peek<uint32_t>(page + hp_initrd_base_lo) |
                      (uint64_t)peek<uint32_t>(page + hp_initrd_base_hi) << 32;
    uint64_t initrd_len = peek<uint32_t>(page + hp_initrd_len_lo) |
                          (uint64_t)peek<uint32_t>(page + hp_initrd_len_hi) << 32;
    key_hex("initrd_addr", initrd);
    key_hex("initrd_size", initrd_len);
    // Zero is also the CRC-32 of no bytes, so an empty initrd needs no special output.
    uint32_t crc = 0;
    if (initrd_len) {
        ensure_mapped(initrd, initrd_len);
        crc = crc32(initrd, initrd_len);
    }
    ser_puts("initrd_crc32=0x");
    put_hex_fixed(crc, 8);
    ser_putc('\n');

    key_hex("acpi_rsdp", peek<uint64_t>(page + hp_acpi_rsdp));

    // Each record starts with the address of the next one; 0 ends the chain.
    uint64_t rec = peek<uint64_t>(page + hp_extra_records);
    for (int i = 0; rec && i < 64; i++) {
        ensure_mapped(rec, 16);
        ser_puts("boot_data_record=");
        put_hex(peek<uint32_t>(rec + 8));
        ser_putc(',');
        put_hex(peek<uint32_t>(rec + 12));
        ser_putc('\n');
        rec = peek<uint64_t>(rec);
    }
    // An address left over means that the cap of 64 stopped the walk, as it would in a looping
    // chain.
    if (rec) ser_puts("boot_data_record_walk=truncated\n");
    report_option_roms(page);

    if (efi64 || efi32) report_efi_tables(page, efi32);
    if (efi64 || efi32) report_event_log(page, efi32);
    // Runs on both roads and is told which one it is; the BIOS report runs only without an EFI
    // tag.
    report_efi_records(page, efi64 || efi32, efi32);
    if (!efi64 && !efi32) report_bios_records(page);

    ser_puts("reloc=");
    ser_puts(rr.ok ? "ok\n" : "bad\n");
    key_hex("reloc_delta", rr.delta);
    key_hex("reloc_entries", checked);
    // Fails only now, so that a bad relocation still leaves a full report.
    if (!rr.ok) fail("relocation");
    ser_puts("probe: PASS\n");
    // "probe.hold" keeps the machine (and its screen) alive for the host.
    if (probe_cmdline_has(page, "probe.hold"))
        for (;;) asm volatile("cli; hlt");
    qemu_exit(exit_pass);
}

// --- helpers for the report parts in other files (probe.h) ---------------------

void probe_puts(const char* s) { ser_puts(s); }
void probe_put_hex(uint64_t v) { put_hex(v); }
void probe_put_hex_fixed(uint64_t v, int digits) { put_hex_fixed(v, digits); }
// Report parts must call this before peeking at an address that the hand-off page or another
// structure gave them.
void probe_map(uint64_t addr, uint64_t len) { ensure_mapped(addr, len); }

// Maps and searches the list itself, but not the table it finds: the caller has to map the
// returned address. The first match wins, and 0 stands for no system table, no list or no match.
uint64_t probe_efi_config_table(uint64_t page, bool efi32, const uint8_t guid[16]) {
    uint64_t systab = peek<uint32_t>(page + hp_fw_info + 0x04);
    if (!efi32) systab |= (uint64_t)peek<uint32_t>(page + hp_fw_info + 0x18) << 32;
    if (!systab) return 0;
    ensure_mapped(systab, 128);
    uint64_t count = efi32 ? peek<uint32_t>(systab + 64) : peek<uint64_t>(systab + 104);
    const uint64_t table = efi32 ? peek<uint32_t>(systab + 68) : peek<uint64_t>(systab + 112);
    const uint64_t entry_size = efi32 ? 20 : 24;
    if (!table || count == 0) return 0;
    if (count > 512) count = 512;
    ensure_mapped(table, count * entry_size);
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t e = table + i * entry_size;
        bool same = true;
        // Once a byte differs, `same` stays false and the remaining bytes are not read.
        for (int k = 0; k < 16; k++) same = same && peek<uint8_t>(e + k) == guid[k];
        if (same) return efi32 ? peek<uint32_t>(e + 16) : peek<uint64_t>(e + 16);
    }
    return 0;
}
