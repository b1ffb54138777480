/*
 * Padding of real machine code for the large probe kernel (benchmarks):
 * PROBE_PAD_MB MiB of small functions, 128 bytes each, doing integer
 * arithmetic on a table, every one holding an absolute reference (64-bit
 * immediates and sign-extended 32-bit immediates alternate), so that the
 * kernel carries a realistic share of relocations.  The immediates are
 * derived from each function's number, so the output is deterministic.
 * Nothing calls these functions.
 */
#ifndef PROBE_PAD_MB
#error "PROBE_PAD_MB must be defined"
#endif

    .section .text.pad, "ax", @progbits
    .balign 4096
    .globl probe_pad_code
probe_pad_code:
    .set pad_i, 0
    .rept PROBE_PAD_MB * 4096
    /* Function A: a 64-bit absolute reference. */
    .balign 128
    movabsq $probe_pad_data + ((pad_i * 8) & 0xff8), %rax
    addq    $(((pad_i * 40503) & 0x7fff) | 0x100), %rax
    imulq   $(((pad_i * 2654435761) & 0x7fff) | 0x100), %rax, %rdx
    xorq    %rdx, %rax
    rorq    $((pad_i % 61) + 1), %rax
    leaq    probe_pad_data(%rip), %rcx
    subq    %rcx, %rax
    movq    %rax, %r8
    shlq    $5, %r8
    addq    %r8, %rax
    movl    $((pad_i * 0x9e3779b9) & 0x7fffffff), %r9d
    imulq   %r9, %rax
    xorq    $(((pad_i * 69069) & 0x7ffffff) | 0x100), %rax
    movq    8(%rcx), %r10
    addq    %r10, %rax
    notq    %rax
    andq    $(((pad_i * 1103515245) & 0x7fffffff) | 0x100), %rax
    orq     %rdx, %rax
    subq    $(((pad_i * 12345) & 0xffffff) | 0x100), %rdx
    leaq    0x10(%rax,%rdx,4), %rax
    cmpq    $(((pad_i * 7919) & 0xfffff) | 0x100), %rax
    jb      1f
    negq    %rax
1:  ret

    /* Function B: a sign-extended 32-bit absolute reference. */
    .balign 128
    movq    $probe_pad_data + ((pad_i * 24) & 0xff8), %rcx
    movl    $((pad_i * 0x85ebca6b) & 0x7fffffff), %eax
    shrq    $3, %rcx
    addq    %rcx, %rax
    imulq   %rax, %rcx
    andq    $(((pad_i * 77) & 0xfff) | 0x100), %rcx
    movq    %rcx, %rdx
    shlq    $((pad_i % 13) + 1), %rdx
    xorq    %rdx, %rax
    leaq    probe_pad_data(%rip), %rsi
    movq    16(%rsi), %r11
    subq    %r11, %rax
    imulq   $(((pad_i * 31337) & 0x7fff) | 0x100), %rax, %rax
    movq    %rax, %r8
    sarq    $7, %r8
    xorq    %r8, %rax
    addq    $(((pad_i * 48271) & 0x7ffffff) | 0x100), %rax
    testq   %rcx, %rcx
    cmovzq  %rdx, %rax
    orq     $(((pad_i * 16807) & 0xffff) | 0x100), %rax
    rolq    $((pad_i % 29) + 3), %rax
    ret
    .set pad_i, pad_i + 1
    .endr

    .data
    .balign 64
    .globl probe_pad_data
probe_pad_data:
    .set pad_k, 0
    .rept 512
    .quad (pad_k * 0x9e3779b97f4a7c15) & 0x7fffffffffffffff
    .set pad_k, pad_k + 1
    .endr

    .section .note.GNU-stack, "", @progbits
