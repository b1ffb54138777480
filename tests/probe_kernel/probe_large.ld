/* The large probe kernel's link: the probe with the generated sections of
 * large_kernel_gen, in the four segments of a kernel as it is really
 * built, each aligned to 2 MiB, linked at 0xffffffff81000000 for physical
 * 0x1000000:
 *   text    R E  code, data written at entry (own pages), read-only data;
 *   data    RW   data and bss;
 *   percpu  RW   per-CPU data;
 *   init    RWE  init code, then init data on its own pages.
 * The entry point is physical. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT = 0xffffffff81000000;
VIRT_MINUS_PHYS = 0xffffffff80000000;

ENTRY(probe_entry_phys)

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    percpu PT_LOAD FLAGS(6);
    init PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = KERNEL_VIRT;
    _text = .;
    .text : AT(ADDR(.text) - VIRT_MINUS_PHYS) {
        KEEP(*(.text.entry))
        *(.text .text.*)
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
        *(.data .data.[!.]*)
    } :data
    .bss (NOLOAD) : AT(ADDR(.bss) - VIRT_MINUS_PHYS) {
        _bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        _bss_end = .;
    } :data

    . = ALIGN(0x200000);
    .data..percpu : AT(ADDR(.data..percpu) - VIRT_MINUS_PHYS) {
        *(.data..percpu)
    } :percpu

    . = ALIGN(0x200000);
    .init.text : AT(ADDR(.init.text) - VIRT_MINUS_PHYS) {
        *(.init.text)
    } :init
    . = ALIGN(0x1000);
    .init.data : AT(ADDR(.init.data) - VIRT_MINUS_PHYS) {
        *(.init.data)
    } :init
    _end = .;

    /DISCARD/ : {
        *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.note.gnu.property)
        *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    }
}

probe_entry_phys = probe_entry - VIRT_MINUS_PHYS;

ASSERT(SIZEOF(.text) > 0, "no code")
