/* The probe kernel linked as a kernel with a large area without file bytes
 * before a further loaded segment: virtual 0xffffffff81000000 for physical
 * 0x1000000, a text segment (code, data written at entry, read-only data),
 * a data segment (data, then a bss 8 MiB larger than the probe's, NOLOAD)
 * and a late data segment, each aligned to 2 MiB.  The linker puts the
 * late segment's file data 2 MiB after the data segment's, far below its
 * destination.  The entry point is physical. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT = 0xffffffff81000000;
VIRT_MINUS_PHYS = 0xffffffff80000000;

ENTRY(probe_entry_phys)

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    late PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = KERNEL_VIRT;
    _text = .;
    .text : AT(ADDR(.text) - VIRT_MINUS_PHYS) {
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :text
    /* Data that the probe writes at entry, before it runs on page tables
     * of its own, in the code's segment right after the code (as a kernel
     * keeps data it makes read-only only later among its read-only data):
     * the boot image must leave it writable. */
    . = ALIGN(0x1000);
    .data.early : AT(ADDR(.data.early) - VIRT_MINUS_PHYS) {
        *(.data.early)
    } :text
    .rodata : AT(ADDR(.rodata) - VIRT_MINUS_PHYS) {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        probe_reloc_tables = .;
        KEEP(*(.reloc_tables))
        probe_reloc_tables_end = .;
    } :text
    _etext = .;

    . = ALIGN(0x200000);
    _data = .;
    .data : AT(ADDR(.data) - VIRT_MINUS_PHYS) {
        *(.data .data.*)
    } :data
    .bss (NOLOAD) : AT(ADDR(.bss) - VIRT_MINUS_PHYS) {
        _bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        _bss_end = .;
        . += 0x800000;
    } :data

    . = ALIGN(0x200000);
    .data.late : AT(ADDR(.data.late) - VIRT_MINUS_PHYS) {
        LONG(0x6574616c)
    } :late
    _end = .;

    /DISCARD/ : {
        *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.note.gnu.property)
        *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    }
}

probe_entry_phys = probe_entry - VIRT_MINUS_PHYS;

ASSERT(SIZEOF(.text) > 0, "no code")
