/* The probe kernel laid out as a kernel's init segment is: linked at
 * virtual 0xffffffff81000000 for physical 0x1000000, a text segment (code,
 * data written at entry, read-only data) and one writable and executable
 * segment that holds data and bss, then the init code, then init data,
 * each on its own pages, both segments aligned to 2 MiB.  The entry code
 * is the init code, so the kernel is entered in the second segment, past
 * its data; the entry point is physical. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT = 0xffffffff81000000;
VIRT_MINUS_PHYS = 0xffffffff80000000;

ENTRY(probe_entry_phys)

PHDRS
{
    text PT_LOAD FLAGS(5);
    init PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = KERNEL_VIRT;
    _text = .;
    .text : AT(ADDR(.text) - VIRT_MINUS_PHYS) {
        /* Every code section but the entry's (.text.entry), which is the
         * init code below. */
        *(.text .text.[!e]* .text.e[!n]*)
    } :text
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
    } :init
    /* Followed by file data in its segment, the bss takes file bytes. */
    .bss : AT(ADDR(.bss) - VIRT_MINUS_PHYS) {
        _bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        _bss_end = .;
    } :init
    . = ALIGN(0x1000);
    .init.text : AT(ADDR(.init.text) - VIRT_MINUS_PHYS) {
        KEEP(*(.text.entry))
    } :init
    . = ALIGN(0x1000);
    .init.data : AT(ADDR(.init.data) - VIRT_MINUS_PHYS) {
        LONG(0x74696e69)
    } :init
    _end = .;

    /DISCARD/ : {
        *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.note.gnu.property)
        *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    }
}

probe_entry_phys = probe_entry - VIRT_MINUS_PHYS;

ASSERT(SIZEOF(.text) > 0, "no code")
ASSERT(SIZEOF(.init.text) > 0, "no init code")
