/*
 * The real-mode setup: one segment whose offsets are image offsets.
 *
 *   0x000..0x26b  boot sector and loader header (the image builder writes them)
 *   0x26c         entry, signature check and its message (first setup sector)
 *   ...           code and read-only data, below the compatibility table
 *   0x4000        compatibility table (the image builder; 9 bytes)
 *   0x4010        more code and read-only data (the mode switch)
 *   0x4500        version banner (the image builder)
 *   0x4540        more code and read-only data (processor check, console)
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
		*(EXCLUDE_FILE(*pm_switch*.o *_image*.o *cpu_check*.o *console*.o) .text
		  EXCLUDE_FILE(*pm_switch*.o *_image*.o *cpu_check*.o *console*.o) .text.*)
		*(EXCLUDE_FILE(*pm_switch*.o *_image*.o *cpu_check*.o *console*.o) .rodata
		  EXCLUDE_FILE(*pm_switch*.o *_image*.o *cpu_check*.o *console*.o) .rodata.*)
		*(EXCLUDE_FILE(*pm_switch*.o *_image*.o *cpu_check*.o *console*.o) .data
		  EXCLUDE_FILE(*pm_switch*.o *_image*.o *cpu_check*.o *console*.o) .data.*)
	}
	setup_low_end = .;
	ASSERT(. <= 0x4000, "setup code runs into the compatibility table at 0x4000")
	. = 0x4010;
	.text.mid : {
		*(EXCLUDE_FILE(*cpu_check*.o *console*.o) .text EXCLUDE_FILE(*cpu_check*.o *console*.o) .text.*)
		*(EXCLUDE_FILE(*cpu_check*.o *console*.o) .rodata EXCLUDE_FILE(*cpu_check*.o *console*.o) .rodata.*)
		*(EXCLUDE_FILE(*cpu_check*.o *console*.o) .data EXCLUDE_FILE(*cpu_check*.o *console*.o) .data.*)
	}
	setup_mid_end = .;
	ASSERT(. <= 0x4500, "setup code runs into the version banner at 0x4500")
	. = 0x4540;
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
