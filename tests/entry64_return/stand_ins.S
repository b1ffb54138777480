/*
 * Stand-ins for the test: a caller of the entries that loads chosen values
 * into every register the entries must keep, and a stub_entry_common that
 * records its arguments, spoils those registers and the stack, and leaves
 * through return_to_firmware.
 */
    .text
    .globl call_entry, stub_entry_common
    .hidden return_to_firmware

/* void call_entry(void *entry, const uint64_t in[11], uint64_t out[10])
 * in: rbx, rbp, rdi, rsi, r12, r13, r14, r15, then rcx, rdx, r8 (the
 * arguments of either convention are among them); out: the first eight
 * after the return, then RSP after the return minus RSP before the call,
 * then RAX. */
call_entry:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rdx, out_ptr(%rip)
    movq %rdi, %rax                         /* the entry */
    movq 0(%rsi), %rbx
    movq 8(%rsi), %rbp
    movq 16(%rsi), %rdi
    movq 32(%rsi), %r12
    movq 40(%rsi), %r13
    movq 48(%rsi), %r14
    movq 56(%rsi), %r15
    movq 64(%rsi), %rcx
    movq 72(%rsi), %rdx
    movq 80(%rsi), %r8
    movq 24(%rsi), %rsi
    movq %rsp, rsp_before(%rip)
    call *%rax
    movq %rsp, %r10
    subq rsp_before(%rip), %r10
    movq out_ptr(%rip), %r11
    movq %rbx, 0(%r11)
    movq %rbp, 8(%r11)
    movq %rdi, 16(%r11)
    movq %rsi, 24(%r11)
    movq %r12, 32(%r11)
    movq %r13, 40(%r11)
    movq %r14, 48(%r11)
    movq %r15, 56(%r11)
    movq %r10, 64(%r11)
    movq %rax, 72(%r11)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret

stub_entry_common:
    movq %rdi, stub_args(%rip)
    movq %rsi, stub_args+8(%rip)
    movq %rdx, stub_args+16(%rip)
    movq $-1, %rbx
    movq $-1, %rbp
    movq $-1, %r12
    movq $-1, %r13
    movq $-1, %r14
    movq $-1, %r15
    movq $-1, %rsi
    pushq $-1
    pushq $-1
    std
    movq exit_status(%rip), %rdi
    call return_to_firmware
    ud2

    .data
out_ptr:    .quad 0
rsp_before: .quad 0
    .globl stub_args, exit_status
stub_args:  .quad 0, 0, 0
exit_status: .quad 0

/* The zero-initialised area that handover64_entry clears. */
    .globl image_bss_start, image_bss_end
    .balign 8
image_bss_start:
    .skip 64
image_bss_end:

    .section .note.GNU-stack, "", @progbits
