/*
 * A boot loader for tests of the real-mode setup in the loader states that
 * QEMU's and GRUB's loaders never produce.  SeaBIOS boots it from the first
 * sector of a raw disk whose next sectors hold the image's setup sectors.
 * It loads `load_sectors` of them to 0x1000:0000, fills the header's loader
 * fields from the scenario block below (which the test runner patches),
 * fills a guard area with 0xA5, and enters the setup at 0x1020:0000 with
 * SS = `stack_segment`.  Instead of the image's protected-mode part, the
 * setup's jump lands in this sector's 32-bit stub, which reports on COM1
 *     rmtest: esi=XXXXXXXX esp=XXXXXXXX guard=ok|bad
 * and ends QEMU through the debug-exit device.
 */
	.code16
	.text
	.globl _start
_start:
	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %ss
	movw	$0x7c00, %sp
	sti
	cld
	movb	%dl, drive

	/* Memory the setup segment uses but the loader does not load is
	   filled with garbage first (0xCC, a breakpoint if ever run). */
	movw	$0x1000, %ax
	movw	%ax, %es
	xorw	%di, %di
	movw	$0x8000, %cx
	movw	$0xCCCC, %ax
	rep stosw

	/* The setup sectors, one read of load_sectors from LBA 1 (as the
	   image's sector 0 is the disk's sector 1). */
	movw	load_sectors, %ax
	movw	%ax, dap_count
	movw	$dap, %si
	movb	drive, %dl
	movb	$0x42, %ah
	int	$0x13
	jc	fail

	/* The loader's fields in the header (0x1000:0x1f1...). */
	movw	$0x1000, %ax
	movw	%ax, %es
	movb	flags, %al
	movb	%al, %es:0x211
	movw	heap_end, %ax
	movw	%ax, %es:0x224
	movl	cmdline_addr, %eax
	movl	%eax, %es:0x228
	movl	$stub32, %es:0x214
	movb	$0xff, %es:0x210

	/* The command line at its linear address (below 1 MiB). */
	movl	cmdline_addr, %eax
	testl	%eax, %eax
	jz	2f
	movl	%eax, %ebx
	shrl	$4, %ebx
	movw	%bx, %es
	andw	$0xf, %ax
	movw	%ax, %di
	movw	$cmdline, %si
1:	lodsb
	stosb
	testb	%al, %al
	jnz	1b
2:
	/* The guard: guard_len bytes at 0x1000:guard_start. */
	movw	$0x1000, %ax
	movw	%ax, %es
	movw	guard_start, %di
	movw	guard_len, %cx
	movb	$0xa5, %al
	rep stosb

	/* Enter the setup. */
	cli
	movw	stack_segment, %ax
	movw	%ax, %ss
	movw	stack_pointer, %sp
	movw	$0x1000, %ax
	movw	%ax, %ds
	movw	%ax, %es
	ljmp	$0x1020, $0

fail:
	movw	$0x3f8, %dx
	movb	$'!', %al
	outb	%al, %dx
3:	hlt
	jmp	3b

/* The landing of the setup's jump: 32-bit protected mode, flat segments. */
	.code32
stub32:
	movl	%esp, %ebp
	movl	$text_esi, %ebx
	call	puts
	movl	%esi, %eax
	call	hex
	movl	$text_esp, %ebx
	call	puts
	movl	%ebp, %eax
	call	hex
	movl	$text_guard, %ebx
	call	puts
	/* The guard lies in the setup segment. */
	movzwl	guard_start, %edi
	addl	$0x10000, %edi
	movzwl	guard_len, %ecx
	movl	$text_ok, %ebx
	jecxz	6f
4:	cmpb	$0xa5, (%edi)
	jne	5f
	incl	%edi
	loop	4b
	jmp	6f
5:	movl	$text_bad, %ebx
6:	call	puts
	movb	$0x10, %al
	outb	%al, $0xf4
7:	hlt
	jmp	7b

/* puts(text in EBX) and hex(EAX), on COM1 (already set up by the setup). */
puts:
	movb	(%ebx), %al
	testb	%al, %al
	jz	8f
	movw	$0x3f8, %dx
	outb	%al, %dx
	incl	%ebx
	jmp	puts
8:	ret
hex:
	movl	%eax, %esi
	movl	$8, %ecx
9:	roll	$4, %esi
	movl	%esi, %eax
	andl	$0xf, %eax
	movb	digits(%eax), %al
	movw	$0x3f8, %dx
	outb	%al, %dx
	loop	9b
	ret

digits:		.ascii	"0123456789abcdef"
text_esi:	.asciz	"rmtest: esi="
text_esp:	.asciz	" esp="
text_guard:	.asciz	" guard="
text_ok:	.asciz	"ok\r\nrmtest: done\r\n"
text_bad:	.asciz	"bad\r\nrmtest: done\r\n"

	.balign 4
dap:		.byte	0x10, 0
dap_count:	.word	0
		.word	0, 0x1000	/* buffer offset, segment */
		.quad	1		/* first sector */
drive:		.byte	0x80

/* The scenario block, patched by the test runner at offset 0x1a4. */
	.org	0x1a4
load_sectors:	.word	40
flags:		.byte	0x81
		.byte	0
heap_end:	.word	0x8e00
stack_segment:	.word	0x3000
stack_pointer:	.word	0xfff0
guard_start:	.word	0x9000
guard_len:	.word	0x200
		.word	0
cmdline_addr:	.long	0x20000
cmdline:	.asciz	"earlyprintk=serial,ttyS0,115200 debug"
	.org	0x1fe
	.byte	0x55, 0xaa
