/* The test loader of entry64_loader.S and .c: one flat binary loaded at
 * 1 MiB, the multiboot header first. */
ENTRY(_start)
SECTIONS
{
    . = 0x100000;
    .text : { KEEP(*(.multiboot)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    _load_end = .;
    .bss : { __bss_start = .; *(.bss .bss.* COMMON) }
    _end = .;
    /DISCARD/ : { *(.note.* .comment .eh_frame*) }
}
