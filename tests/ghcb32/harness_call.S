/*
 * Calls into the 32-bit GHCB pieces with every register chosen, and
 * records every register afterwards.
 *
 * struct regs { u32 eax, ebx, ecx, edx, esi, edi, ebp, esp; }
 */
	.code32
	.text

/* Loads EBX..EBP and then EAX from the regs at %eax. */
.macro load_regs
	movl	4(%eax), %ebx
	movl	8(%eax), %ecx
	movl	12(%eax), %edx
	movl	16(%eax), %esi
	movl	20(%eax), %edi
	movl	24(%eax), %ebp
	movl	0(%eax), %eax
.endm

/* Stores every register into *out_regs, then returns to the C caller. */
.macro store_regs_and_return
	movl	%eax, tmp_eax
	movl	out_regs, %eax
	movl	%ebx, 4(%eax)
	movl	%ecx, 8(%eax)
	movl	%edx, 12(%eax)
	movl	%esi, 16(%eax)
	movl	%edi, 20(%eax)
	movl	%ebp, 24(%eax)
	movl	%esp, 28(%eax)
	movl	tmp_eax, %ecx
	movl	%ecx, 0(%eax)
	movl	saved_esp, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
.endm

/* void call_with_regs(void *fn, const struct regs *in, struct regs *out);
 * out->esp is the stack pointer after the call, which must equal
 * call_esp (the stack pointer before it). */
	.globl call_with_regs
call_with_regs:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	20(%esp), %eax
	movl	%eax, call_target
	movl	28(%esp), %eax
	movl	%eax, out_regs
	movl	24(%esp), %eax
	movl	%esp, saved_esp
	movl	%esp, call_esp
	load_regs
	call	*call_target
	store_regs_and_return

/* void invoke_vc(const struct regs *in, struct regs *out, u32 error_code);
 * Enters vc_handler32_cpuid as the processor would for a #VC on a CPUID
 * at vc_cpuid_site: EFLAGS, CS, EIP and the error code on the stack.
 * The handler must come back two bytes past vc_cpuid_site. */
	.globl invoke_vc
	.globl vc_cpuid_site
invoke_vc:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	24(%esp), %eax
	movl	%eax, out_regs
	movl	28(%esp), %eax
	movl	%eax, vc_error_code
	movl	20(%esp), %eax
	movl	%esp, saved_esp
	movl	%esp, call_esp
	load_regs
	pushfl
	pushl	%cs
	pushl	$vc_cpuid_site
	pushl	vc_error_code
	jmp	vc_handler32_cpuid
vc_cpuid_site:
	ud2			/* stands for CPUID; must be stepped over */
	store_regs_and_return

	.data
	.globl call_esp
call_esp:	.long 0
saved_esp:	.long 0
out_regs:	.long 0
call_target:	.long 0
tmp_eax:	.long 0
vc_error_code:	.long 0
