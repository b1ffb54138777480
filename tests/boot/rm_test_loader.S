/*
 * A boot loader for tests of the real-mode setup in the loader states that
 * QEMU's and GRUB's loaders never produce.  SeaBIOS boots it from the first
 * sector of a raw disk; its three more sectors follow, then the image's
 * setup sectors.  It fills the setup segment with garbage, loads
 * `load_sectors` of them to 0x1000:0000, fills the header's loader fields
 * from the scenario block below (which the test runner patches), fills a
 * guard area with 0xA5, turns Num Lock on in the BIOS's shift flags, and
 * enters the setup at 0x1020:0000 with SS:SP = `stack_segment`:
 * `stack_pointer`, garbage in the upper half of ESP, the direction flag
 * set, FS = 0x1357 and GS = 0x2468.  By the scenario's options it also
 * switches the A20 line off first, gives the command line by the old
 * protocol (magic 0xA33F at 0x20, its offset at 0x22), sets a loader hook
 * for the switch to protected mode (which notes the flags, FS and GS it is
 * called with), and puts a disturbing BIOS in front of interrupts 10h, 13h,
 * 15h and 16h: each answers as the BIOS does, then returns with the
 * direction flag set, garbage in the upper half of ESP and DS = ES = FS =
 * GS = 0x7777.  Instead of the image's protected-mode part, the setup's jump
 * lands in the loader's 32-bit stub, which reports on COM1
 *     rmtest: esi=XXXXXXXX esp=XXXXXXXX guard=ok|bad a20=on|off hook=N
 *             flags=XXXXXXXX fs=XXXXXXXX gs=XXXXXXXX   (on the same line)
 *     rmpage=<the 4096 bytes of the hand-off page in hexadecimal>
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

	/* The other three sectors, to 0x7e00. */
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

	/* The setup sectors, one read of load_sectors from LBA 4 (as the
	   image's sector 0 is the disk's sector 4). */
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

	/* Num Lock on: the keyboard's shift flags at 0040:0017. */
	orb	$0x20, 0x417

	/* Enter the setup, with what a loader may leave behind. */
	cli
	movw	stack_segment, %ax
	movw	%ax, %ss
	movl	$0x5a5a0000, %esp
	movw	stack_pointer, %sp
	movw	$0x1357, %ax
	movw	%ax, %fs
	movw	$0x2468, %ax
	movw	%ax, %gs
	movw	$0x1000, %ax
	movw	%ax, %ds
	movw	%ax, %es
	std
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
		.quad	4		/* first sector */
dap2:		.byte	0x10, 0
		.word	3, 0x7e00, 0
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
options_word:	.word	0	/* 1: A20 off, 2: old command-line protocol, 4: hook, 8: disturbing BIOS */
cmdline_addr:	.long	0x20000
cmdline:	.asciz	"earlyprintk=serial,ttyS0,115200 debug"
	.org	0x1fe
	.byte	0x55, 0xaa

/* --- the second to fourth sectors (0x7e00) -------------------------------- */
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
3:	testb	$8, options_word
	jz	5f
	/* The disturbing BIOS: each vector's old value kept, its wrapper in. */
	movw	$vectors, %si
4:	lodsw
	testw	%ax, %ax
	jz	5f
	movw	%ax, %bx		/* the vector's address */
	lodsw				/* its wrapper */
	movl	(%bx), %ecx
	movl	%ecx, old_vectors - 0x10 * 4(%bx)
	movw	%ax, (%bx)
	movw	$0, 2(%bx)
	jmp	4b
5:	ret

/* The loader hook: counts its calls, notes the flags, FS and GS it is
   called with, and disables interrupts, as the setup would have. */
hook:
	pushw	%ds
	pushw	%ax
	pushfw
	pushw	$0
	popw	%ds
	popw	%ax
	movw	%ax, hook_flags
	movw	%fs, hook_fs
	movw	%gs, hook_gs
	incb	hook_calls
	popw	%ax
	popw	%ds
	cli
	lret
hook_calls:	.byte	0
	.balign 4
hook_flags:	.long	0
hook_fs:	.long	0
hook_gs:	.long	0

/* The disturbing BIOS.  Each wrapper calls the BIOS's own handler as an
   interrupt would, then leaves what a BIOS may change but must not matter:
   the answer in the registers and the flags stays, but the direction flag
   is set, the upper half of ESP holds garbage and DS, ES, FS and GS
   another segment (the setup's requests here return nothing in them). */
	.macro	disturbing n
wrap\n:
	pushfw
	lcallw	*%cs:old_vectors + (\n - 0x10) * 4
	jmp	disturb
	.endm
	disturbing 0x10
	disturbing 0x13
	disturbing 0x15
	disturbing 0x16
disturb:
	pushfw				/* the BIOS's answer in the flags */
	pushl	%eax
	movw	$0x7777, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movzwl	%sp, %eax
	orl	$0xa5a50000, %eax
	movl	%eax, %esp		/* SP stays: pushes and pops use SP alone */
	popl	%eax
	popfw
	std
	lret	$2			/* the caller's flags dropped, as a BIOS does */

/* Interrupt vector addresses and their wrappers, ended by 0; the old
   vectors are kept in old_vectors, one slot per interrupt from 10h. */
vectors:	.word	0x10 * 4, wrap0x10, 0x13 * 4, wrap0x13, 0x15 * 4, wrap0x15, 0x16 * 4, wrap0x16, 0
	.balign 4
old_vectors:	.fill	7 * 4, 1, 0

/* The landing of the setup's jump: 32-bit protected mode, flat segments. */
	.code32
stub32:
	movl	%esp, %ebp
	movl	%esi, page_addr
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
	movl	$text_flags, %ebx
	call	puts
	movl	hook_flags, %eax
	call	hex
	movl	$text_fs, %ebx
	call	puts
	movl	hook_fs, %eax
	call	hex
	movl	$text_gs, %ebx
	call	puts
	movl	hook_gs, %eax
	call	hex
	/* The hand-off page, byte by byte. */
	movl	$text_page, %ebx
	call	puts
	movl	page_addr, %edi
	movl	$4096, %ecx
11:	movb	(%edi), %al
	call	hexbyte
	incl	%edi
	loop	11b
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

/* hexbyte(AL): two digits. */
hexbyte:
	pushl	%eax
	shrb	$4, %al
	call	nibble
	popl	%eax
nibble:
	andl	$0xf, %eax
	movb	digits(%eax), %al
	movw	$0x3f8, %dx
	outb	%al, %dx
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
text_flags:	.asciz	" flags="
text_fs:	.asciz	" fs="
text_gs:	.asciz	" gs="
text_page:	.asciz	"\r\nrmpage="
text_done:	.asciz	"\r\nrmtest: done\r\n"
	.balign	4
page_addr:	.long	0
	.org	0x800


