/*
 * The image's TDCALL routine built for the host, with the instruction
 * replaced by a call of tdcall_test_stub, which plays the TDX module: it
 * records every register it finds and loads the registers to hand back.
 * tdcall_probe calls the routine with markers in the callee-saved
 * registers and records every register afterwards.
 *
 * Register order of the records: rax rcx rdx r8 r9 r10 r11 r12 r13 r14 r15
 * rbx rdi rsi rbp (tdcall_give: the first fourteen).
 */
#define TDCALL_INSTRUCTION call tdcall_test_stub
#include "confidential/tdcall.S"

    .text
    .globl tdcall_test_stub
tdcall_test_stub:
    movq %rax, tdcall_seen+0(%rip)
    movq %rcx, tdcall_seen+8(%rip)
    movq %rdx, tdcall_seen+16(%rip)
    movq %r8, tdcall_seen+24(%rip)
    movq %r9, tdcall_seen+32(%rip)
    movq %r10, tdcall_seen+40(%rip)
    movq %r11, tdcall_seen+48(%rip)
    movq %r12, tdcall_seen+56(%rip)
    movq %r13, tdcall_seen+64(%rip)
    movq %r14, tdcall_seen+72(%rip)
    movq %r15, tdcall_seen+80(%rip)
    movq %rbx, tdcall_seen+88(%rip)
    movq %rdi, tdcall_seen+96(%rip)
    movq %rsi, tdcall_seen+104(%rip)
    movq %rbp, tdcall_seen+112(%rip)
    movq tdcall_give+0(%rip), %rax
    movq tdcall_give+8(%rip), %rcx
    movq tdcall_give+16(%rip), %rdx
    movq tdcall_give+24(%rip), %r8
    movq tdcall_give+32(%rip), %r9
    movq tdcall_give+40(%rip), %r10
    movq tdcall_give+48(%rip), %r11
    movq tdcall_give+56(%rip), %r12
    movq tdcall_give+64(%rip), %r13
    movq tdcall_give+72(%rip), %r14
    movq tdcall_give+80(%rip), %r15
    movq tdcall_give+88(%rip), %rbx
    movq tdcall_give+96(%rip), %rdi
    movq tdcall_give+104(%rip), %rsi
    ret

    .globl tdcall_probe
tdcall_probe:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movabsq $0xb0b0b0b0b0b0b0b0, %rbx
    movabsq $0xb1b1b1b1b1b1b1b1, %rbp
    movabsq $0xc2c2c2c2c2c2c2c2, %r12
    movabsq $0xc3c3c3c3c3c3c3c3, %r13
    movabsq $0xc4c4c4c4c4c4c4c4, %r14
    movabsq $0xc5c5c5c5c5c5c5c5, %r15
    call hw_tdcall
    movq %rax, tdcall_after+0(%rip)
    movq %rcx, tdcall_after+8(%rip)
    movq %rdx, tdcall_after+16(%rip)
    movq %r8, tdcall_after+24(%rip)
    movq %r9, tdcall_after+32(%rip)
    movq %r10, tdcall_after+40(%rip)
    movq %r11, tdcall_after+48(%rip)
    movq %r12, tdcall_after+56(%rip)
    movq %r13, tdcall_after+64(%rip)
    movq %r14, tdcall_after+72(%rip)
    movq %r15, tdcall_after+80(%rip)
    movq %rbx, tdcall_after+88(%rip)
    movq %rdi, tdcall_after+96(%rip)
    movq %rsi, tdcall_after+104(%rip)
    movq %rbp, tdcall_after+112(%rip)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret

    .data
    .globl tdcall_seen, tdcall_give, tdcall_after
tdcall_seen: .zero 120
tdcall_give: .zero 112
tdcall_after: .zero 120

    .section .note.GNU-stack, "", @progbits
