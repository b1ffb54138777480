/*
 * The setup's entry, the BIOS gateway and the leaving of real mode.
 *
 * The loader jumps to offset 0x200 of the setup segment, whose short jump
 * (written by the image builder) lands here, right after the header, in
 * the first setup sector.  Everything that runs before the signature check
 * (stack set-up, the check itself and its message) lies in that sector and
 * uses nothing but the BIOS teletype: when a loader loaded too few setup
 * sectors, the rest of the setup is not in memory.
 */
#include "rm_layout.h"

	.code16
	.section .entry, "ax"
	.globl realmode_entry
realmode_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Stack: the loader's when SS = DS; otherwise the top is the end of
	 * the area the loader declares (setup_heap_end + 0x200) or, without a
	 * heap, setup_end plus the reserve.  A declared end below that (a
	 * loader that set the heap flag but kept the image's value, which lies
	 * inside the setup's own data) counts as no heap: the stack would
	 * otherwise grow down over the zero-initialised data. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_end_mark + SETUP_STACK_RESERVE, %dx
	testb	$0x80, 0x211
	jz	2f
	movw	0x224, %cx
	addw	$0x200, %cx
	jc	1f
	cmpw	%dx, %cx
	jb	2f
	movw	%cx, %dx
	jmp	2f
1:	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS = DS from here on. */
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$SETUP_SIGNATURE, setup_signature
	jne	no_signature

	/* Clear the zero-initialised data in whole 32-bit words. */
	movw	$setup_bss_start, %di
	movw	$setup_end_mark + 3, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_main
	jmp	halt_forever

/* BEL and the message through the BIOS teletype only, then halt. */
no_signature:
	movw	$no_signature_text, %si
5:	lodsb
	testb	%al, %al
	jz	halt_forever
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	5b

	.globl halt_forever
halt_forever:
	hlt
	jmp	halt_forever

no_signature_text:
	.asciz	"\007No setup signature found...\r\n"

/*
 * bios_call(int_no in EAX, in in EDX, out in ECX): software interrupt int_no
 * with the registers, DS, ES, FS, GS and flags of *in; *out (when not null)
 * receives them as the interrupt returned them.  The caller's registers,
 * FS, GS and flags are kept; DS and ES are the setup segment again.
 */
	.text
	.globl bios_call
bios_call:
	cmpb	%al, bios_int_insn + 1
	je	1f
	movb	%al, bios_int_insn + 1
	jmp	1f			/* fetch the patched byte anew */
1:	pushfl
	pushw	%fs
	pushw	%gs
	pushal
	subw	$44, %sp
	movzwl	%sp, %edi
	movzwl	%dx, %esi
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
bios_int_insn:
	int	$0x00
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movl	44 + 24(%esp), %edi	/* the caller's ECX: the output block */
	testl	%edi, %edi
	jz	2f
	movzwl	%sp, %esi
	movw	$11, %cx
	rep movsl
2:	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

/* rm_far_call(seg:off in EAX): far call of a loader routine. */
	.globl rm_far_call
rm_far_call:
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushl	%eax
	movw	%sp, %bx
	lcallw	*(%bx)
	addw	$4, %sp
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	retl

/*
 * pm_far_jump_asm(entry in EAX, hand-off page linear address in EDX):
 * protection on, far jump to the 32-bit landing.
 */
	.globl pm_far_jump_asm
pm_far_jump_asm:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, pm_jump_offset
	jmp	1f			/* fetch the patched jump anew */
1:	movl	$0x18, %ecx
	movl	$0x20, %edi
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea
pm_jump_offset:
	.long	pm32_landing
	.word	0x10

	.code32
pm32_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.section .signature, "a"
	.globl setup_signature
setup_signature:
	.long	SETUP_SIGNATURE

	.section .note.GNU-stack, "", @progbits
