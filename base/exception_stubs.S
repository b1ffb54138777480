/*
 * Entry stubs of the early 64-bit exception gates.
 *
 * Each stub saves the fifteen general registers below the error code so
 * that the stack holds a struct fault_frame (early_idt.h), calls its
 * handler with (frame, error code), restores the registers from the frame
 * (a handler's changes take effect), drops the error code and returns with
 * iretq.  The NMI stub pushes a 0 error code first, since the processor
 * pushes none for an NMI.
 *
 * The processor aligns the stack to 16 bytes before it pushes its frame, so
 * after the error code and fifteen registers the stack is 8 off; the stub
 * aligns it again for the call and keeps the frame address in RBP, which
 * the handler preserves.
 */
#include "base/early_idt.h"

	.text

.macro EXCEPTION_STUB name, handler, push_error_code
	.globl \name
	.hidden \name
	.type \name, @function
	.balign 16
\name:
	.if \push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	FAULT_FRAME_ERROR_CODE(%rsp), %rsi
	movq	%rsp, %rbp
	andq	$-16, %rsp
	call	\handler
	movq	%rbp, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

EXCEPTION_STUB pf_stub, page_fault_map_handler, 0
EXCEPTION_STUB nmi_stub, count_nmi, 1
EXCEPTION_STUB vc_stub_early, vc_handler_cpuid_msr_only, 0
EXCEPTION_STUB vc_stub_full, vc_handler_with_ghcb, 0

	.section .note.GNU-stack, "", @progbits
