/*
 * TDCALL with a full register record (hw::tdcall_regs, include/hw.h):
 *
 *   uint64_t hw_tdcall(tdcall_regs* r)      RDI = r; returns RAX
 *
 * Record offsets: rax 0, rcx 8, rdx 16, r8 24, r9 32, r10 40, r11 48,
 * r12 56, r13 64, r14 72, r15 80, rbx 88, rdi 96, rsi 104.
 *
 * Every field is loaded into its register, TDCALL runs, and every register
 * is stored back into its field.  Afterwards RCX, RDX, R8 to R11, RSI and
 * RDI are cleared and the callee-saved RBX and R12 to R15 restored from the
 * stack, so that no value that the TDX module or the host put there stays
 * in a register.  RBP and RSP are never handed over.
 */
/* A test build replaces the instruction with a call of a stand-in. */
#ifndef TDCALL_INSTRUCTION
#define TDCALL_INSTRUCTION .byte 0x66, 0x0f, 0x01, 0xcc
#endif

    .text
    .balign 16
    .globl hw_tdcall
    .type hw_tdcall, @function
hw_tdcall:
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rdi                  /* the record's address */

    movq 0(%rdi), %rax
    movq 8(%rdi), %rcx
    movq 16(%rdi), %rdx
    movq 24(%rdi), %r8
    movq 32(%rdi), %r9
    movq 40(%rdi), %r10
    movq 48(%rdi), %r11
    movq 56(%rdi), %r12
    movq 64(%rdi), %r13
    movq 72(%rdi), %r14
    movq 80(%rdi), %r15
    movq 88(%rdi), %rbx
    movq 104(%rdi), %rsi
    movq 96(%rdi), %rdi

    TDCALL_INSTRUCTION

    pushq %rsi                  /* the output RSI */
    movq 8(%rsp), %rsi          /* the record's address */
    popq 104(%rsi)
    movq %rax, 0(%rsi)
    movq %rcx, 8(%rsi)
    movq %rdx, 16(%rsi)
    movq %r8, 24(%rsi)
    movq %r9, 32(%rsi)
    movq %r10, 40(%rsi)
    movq %r11, 48(%rsi)
    movq %r12, 56(%rsi)
    movq %r13, 64(%rsi)
    movq %r14, 72(%rsi)
    movq %r15, 80(%rsi)
    movq %rbx, 88(%rsi)
    movq %rdi, 96(%rsi)

    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %esi, %esi
    xorl %edi, %edi

    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    ret
    .size hw_tdcall, . - hw_tdcall

    .section .note.GNU-stack, "", @progbits
