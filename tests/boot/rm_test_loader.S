/*
 * A boot loader for tests of the real-mode setup in the loader states that
 * QEMU's and GRUB's loaders never produce.  SeaBIOS boots it from the first
 * sector of a raw disk; its second sector follows, then the image's setup
 * sectors.  It loads `load_sectors` of them to 0x1000:0000, fills the
 * header's loader fields from the scenario block below (which the test
 * runner patches), fills a guard area with 0xA5, and enters the setup at
 * 0x1020:0000 with SS = `stack_segment`.  By the scenario's options it
 * also switches the A20 line off first, gives the command line by the old
 * protocol (magic 0xA33F at 0x20, its offset at 0x22), and sets a loader
 * hook for the switch to protected mode.  Instead of the image's
 * protected-mode part, the setup's jump lands in the 32-bit stub of the
 * second sector, which reports on COM1
 *     rmtest: esi=XXXXXXXX esp=XXXXXXXX guard=ok|bad a20=on|off hook=N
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

	/* The second sector, to 0x7e00. */
	movw	$dap2, %si
	movb	$0x42, %ah
	int	$0x13
	jc	fail

	/* Memory the setup segment uses but the loader does not load is
	   filled with garbage first (0xCC, a breakpoint if ever run). */
	movw	$0x1000, %ax
	movw	%ax, %es
	xorw	%di, %di
	movw	$0x8000, %cx
	movw	$0xCCCC, %ax
	rep stosw

	/* The setup sectors, one read of load_sectors from LBA 2 (as the
	   image's sector 0 is the disk's sector 2). */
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
	call	options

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

	.balign 4
dap:		.byte	0x10, 0
dap_count:	.word	0
		.word	0, 0x1000	/* buffer offset, segment */
		.quad	2		/* first sector */
dap2:		.byte	0x10, 0
		.word	1, 0x7e00, 0
		.quad	1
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
options_word:	.word	0	/* 1: A20 off, 2: old command-line protocol, 4: hook */
cmdline_addr:	.long	0x20000
cmdline:	.asciz	"earlyprintk=serial,ttyS0,115200 debug"
	.org	0x1fe
	.byte	0x55, 0xaa

/* --- the second sector (0x7e00) ------------------------------------------- */
	.code16
options:
	testb	$1, options_word
	jz	1f
	inb	$0x92, %al
	andb	$~2, %al
	outb	%al, $0x92
1:	testb	$2, options_word
	jz	2f
	/* The command line at 0x1000:0x7000, named only by the old protocol. */
	movl	$0, %es:0x228
	movw	$0xa33f, %es:0x20
	movw	$0x7000, %es:0x22
	movl	$0x17000, cmdline_addr
2:	testb	$4, options_word
	jz	3f
	movw	$hook, %es:0x208
	movw	$0, %es:0x20a
3:	ret

/* The loader hook: counts its calls and disables interrupts, as the setup
   would have. */
hook:
	cli
	pushw	%ds
	pushw	$0
	popw	%ds
	incb	hook_calls
	popw	%ds
	lret
hook_calls:	.byte	0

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
	/* A20: a word at 1 MiB + 0x600 and its alias at 0x600 differ. */
	movl	$text_a20, %ebx
	call	puts
	movl	$0x600, %edi
	movl	(%edi), %eax
	notl	%eax
	movl	%eax, 0x100600
	cmpl	%eax, (%edi)
	movl	$text_on, %ebx
	jne	10f
	movl	$text_off, %ebx
10:	call	puts
	movl	$text_hook, %ebx
	call	puts
	movzbl	hook_calls, %eax
	call	hex
	movl	$text_done, %ebx
	call	puts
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
text_ok:	.asciz	"ok"
text_bad:	.asciz	"bad"
text_a20:	.asciz	" a20="
text_on:	.asciz	"on"
text_off:	.asciz	"off"
text_hook:	.asciz	" hook="
text_done:	.asciz	"\r\nrmtest: done\r\n"
	.org	0x400


