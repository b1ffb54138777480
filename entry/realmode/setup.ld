/*
 * The real-mode setup: one segment whose offsets are image offsets.
 *
 *   0x000..0x26b  boot sector and loader header (the image builder writes them)
 *   0x26c         entry, signature check and its message (first setup sector)
 *   ...           code and read-only data, below the compatibility table
 *   0x4000        compatibility table, 0x4500 version banner (image builder)
 *   0x4600        more code and read-only data
 *   0x4ffc        setup_signature, the last word of the setup sectors
 *   0x5000        zero-initialised data, up to setup_end_mark; then the heap
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(realmode_entry)

SECTIONS
{
	. = 0x26c;
	.entry : { *(.entry) }
	ASSERT(. <= 0x400, "the entry and its message must lie in the first setup sector")
	.text : {
		*(EXCLUDE_FILE(*video*.o *format*.o) .text .text.*)
		*(EXCLUDE_FILE(*video*.o *format*.o) .rodata .rodata.*)
		*(EXCLUDE_FILE(*video*.o *format*.o) .data .data.*)
	}
	setup_low_end = .;
	ASSERT(. <= 0x4000, "setup code runs into the compatibility table at 0x4000")
	. = 0x4600;
	.text.high : {
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
	}
	setup_high_end = .;
	ASSERT(. <= 0x4ffc, "setup code and data overflow the setup sectors")
	. = 0x4ffc;
	.signature : { *(.signature) }
	. = 0x5000;
	setup_bss_start = .;
	.bss (NOLOAD) : { *(.bss .bss.* COMMON) }
	. = ALIGN(4);
	setup_end_mark = .;
	ASSERT(setup_end_mark <= 0x8000, "zero-initialised data too large")
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) *(.debug*) }
}
