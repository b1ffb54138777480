/* The probe kernel laid out as a kernel of the newest layout is: linked at
 * virtual 0xffffffff81000000 for physical 0x1000000, a text segment
 * (R E: code, then on its own pages read-only data that the linker marks
 * writable, as it holds the data written at entry, then read-only tables)
 * and an init segment flagged RW, not executable, though it holds code: a
 * .data that the linker marks writable and executable (data_code.S keeps a
 * few bytes of code in it), the bss, then the init code on its own pages,
 * then init data, then more code.  Both segments are aligned to 2 MiB.  The
 * entry code is the init code, so the kernel is entered in the segment
 * whose flags say it holds no code; the entry point is physical. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT = 0xffffffff81000000;
VIRT_MINUS_PHYS = 0xffffffff80000000;

ENTRY(probe_entry_phys)

PHDRS
{
    text PT_LOAD FLAGS(5);
    init PT_LOAD FLAGS(6);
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
    .rodata : AT(ADDR(.rodata) - VIRT_MINUS_PHYS) {
        *(.data.early)
        *(.rodata .rodata.*)
    } :text
    .reloc_tables : AT(ADDR(.reloc_tables) - VIRT_MINUS_PHYS) {
        . = ALIGN(4);
        probe_reloc_tables = .;
        KEEP(*(.reloc_tables))
        probe_reloc_tables_end = .;
    } :text
    _etext = .;

    . = ALIGN(0x200000);
    _data = .;
    .data : AT(ADDR(.data) - VIRT_MINUS_PHYS) {
        *(.code_in_data)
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
        KEEP(*(.init.data))
    } :init
    .late.text : AT(ADDR(.late.text) - VIRT_MINUS_PHYS) {
        KEEP(*(.late.text))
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
ASSERT(SIZEOF(.init.data) > 0, "no init data")
ASSERT(SIZEOF(.late.text) > 0, "no code after the init data")
