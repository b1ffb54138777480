#ifndef __ASSEMBLER__
/*
 * Read as C++ (the host build's simulated machine includes this file to
 * carry the very same blob bytes): everything up to the matching line
 * below is one assembler string.
 */
asm(R"paging_switch(
#endif
/*
 * The paging-depth switch: a short position-independent routine that is
 * copied to memory below 4 GiB (and identity-mapped) and called there, as
 * a routine of one argument (RDI = the physical address of the new root
 * table, below 4 GiB).  It drops to 32-bit compatibility mode, turns paging
 * off, loads the new root, sets long mode enable if needed, toggles 5-level
 * paging, turns paging back on and returns to 64-bit mode, then to its
 * caller with the other paging depth in force.
 *
 * It needs a GDT whose selector 0x08 is 32-bit code and 0x10 64-bit code.
 * It touches only its own code and, in its 64-bit part, the caller's stack.
 *
 * Whoever copies it adds the run address of the copy to the 32-bit value
 * at copy + paging_switch_jump_offset: the far jump back to 64-bit mode
 * holds the return path's offset from the blob's start in the image.
 * The code fills the first 0x66 bytes, paging_switch_jump_offset follows
 * it, and zero bytes fill the blob to its paging_switch_blob_size bytes.
 */
    .pushsection .rodata.paging_switch, "a"
    .balign 16
    .globl paging_switch_blob
    .type paging_switch_blob, @object
paging_switch_blob:
    .code64
    /* Callee-saved registers; RBX keeps the stack pointer's upper half,
     * which 32-bit mode cannot hold. */
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rbx
    shrq $32, %rbx
    leaq paging_switch_code32(%rip), %rax
    pushq $0x08
    pushq %rax
    lretq

paging_switch_return64:
    /* Back in 64-bit mode.  The upper halves of the general registers are
     * undefined after compatibility mode: take only ESP, and let the shift
     * drop whatever stands in RBX's upper half. */
    movl %esp, %esp
    shlq $32, %rbx
    orq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret

    .code32
paging_switch_code32:
    /* Paging off (this runs at its physical address). */
    movl %cr0, %esi
    movl %esi, %eax
    btrl $31, %eax
    movl %eax, %cr0
    movl %edi, %cr3
    /* Long mode enable, when it is not set already. */
    movl $0xc0000080, %ecx
    rdmsr
    btsl $8, %eax
    jc 1f
    wrmsr
1:
    /* The other paging depth: toggle CR4 bit 12. */
    movl %cr4, %eax
    xorb $0x10, %ah
    movl %eax, %cr4
    /* Paging on again with the CR0 found on entry. */
    movl %esi, %cr0
paging_switch_far_jump:
    /* ljmp $0x10, target: opcode, 32-bit target, 16-bit selector. */
    .byte 0xea
paging_switch_jump_target:
    .long paging_switch_return64 - paging_switch_blob
    .word 0x10
    .code64

    /* The code takes at most 0x66 bytes (firmware copies take exactly
     * that many); the assembler refuses to move backwards if it grows. */
    .org paging_switch_blob + 0x66, 0xcc
    .globl paging_switch_jump_offset
    .type paging_switch_jump_offset, @object
paging_switch_jump_offset:
    .word paging_switch_jump_target - paging_switch_blob
    .size paging_switch_jump_offset, 2

    /* Zero bytes up to the size that copies of the blob take. */
    .fill 0xa0 - (. - paging_switch_blob), 1, 0
    .size paging_switch_blob, 0xa0
    .popsection
#ifndef __ASSEMBLER__
)paging_switch");
#else

/*
 * paging_switch_enter (code, new root): calls the copy of the blob at code
 * with the new root as its argument.
 */
    .text
    .code64
    .globl paging_switch_enter
    .type paging_switch_enter, @function
paging_switch_enter:
    movq %rdi, %rax
    movq %rsi, %rdi
    jmp *%rax
    .size paging_switch_enter, . - paging_switch_enter

    .section .note.GNU-stack, "", @progbits
#endif
