/*
 * The protected-mode entries of the image.
 *
 * entry32 lies at the very start of the protected-mode part (_head) and
 * entry64 0x200 bytes further.  Together they bring the processor into long
 * mode on identity-mapped tables, copy the image to the end of its
 * decompression buffer and continue in that copy (relocated_continue), which
 * sets up exceptions and page tables, runs the extraction driver and jumps
 * to the kernel.
 *
 * The image carries no relocations: 32-bit code finds its run address by a
 * call and pop and adds offsets from _head; 64-bit code addresses relative
 * to the instruction pointer.  "sym - _head" below is a link-time constant
 * (the assembler turns it into a PC-relative fix-up, since _head is in this
 * section).
 */

#define SEL_CODE32  0x08
#define SEL_CODE64  0x10
#define SEL_DATA    0x18
#define SEL_TSS     0x20

#define MIN_OUTPUT      0x1000000
#define LOAD_ALIGN      0x200000

#define MSR_EFER        0xc0000080
#define EFER_LME_BIT    8

    .section .head.text, "ax"
    .code32
    .globl _head
    .globl entry32
_head:
entry32:
    cld
    cli
    /* Paging off: a firmware that falls back to this entry after its
     * handover call came back enters it on its own identity-mapped
     * tables. */
    movl %cr0, %eax
    andl $0x7fffffff, %eax
    movl %eax, %cr0
    /* A few bytes of stack inside the hand-off page: the call below stores
     * its return address at offset 0x1e4 (entry_stack_slot). */
    leal 0x1e8(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - _head), %ebp                /* EBP = run address of _head */

    /* GDT: slot 0 of entry_gdt is its own descriptor image. */
    leal (entry_gdt - _head)(%ebp), %eax
    movl %eax, (entry_gdt - _head + 2)(%ebp)
    lgdt (entry_gdt - _head)(%ebp)
    movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal (loader_stack_top - _head)(%ebp), %esp
    pushl $SEL_CODE32
    leal (2f - _head)(%ebp), %eax
    pushl %eax
    lret
2:
    pushl %esi                              /* hand-off page */
    call idt32_load                         /* 32-bit IDT with the #VC gate */

    call longmode_cpu_check
    testl %eax, %eax
    jnz cpu_reject_halt

    /* EBX = copy base = max(EBP rounded up to the load alignment, 16 MiB)
     *       + footprint_size - image_end  (build constants of this image). */
    movl %ebp, %ebx
    addl $(LOAD_ALIGN - 1), %ebx
    andl $~(LOAD_ALIGN - 1), %ebx
    cmpl $MIN_OUTPUT, %ebx
    jae 3f
    movl $MIN_OUTPUT, %ebx
3:  addl (build_copy_offset - _head)(%ebp), %ebx

    movl %cr4, %eax
    orl $0x20, %eax                         /* PAE */
    movl %eax, %cr4

    /* The encryption bit, if memory is encrypted, goes into the upper half
     * of every entry of the first tables.  cbit_position returns 0 or a
     * position from 32 to 51: it ends an SEV guest whose position could
     * not stand there. */
    call cbit_position
    xorl %edx, %edx
    testl %eax, %eax
    jz 4f
    leal -32(%eax), %ecx
    movl $1, %edx
    shll %cl, %edx
    movl $1, (cc_status - _head)(%ebp)
4:
    /* First tables: six pages at the copy's page_table_area, mapping the
     * first 4 GiB one to one with 2 MiB pages. */
    leal (page_table_area - _head)(%ebx), %edi
    pushl %edx
    pushl %edi
    xorl %eax, %eax
    movl $(0x6000 / 4), %ecx
    rep stosl
    popl %edi
    popl %edx

    leal 0x1007(%edi), %eax                 /* level 4, entry 0 -> page 1 */
    movl %eax, 0(%edi)
    movl %edx, 4(%edi)

    leal 0x1000(%edi), %esi                 /* level 3: entries 0..3 -> pages 2..5 */
    leal 0x2007(%edi), %eax
    movl $4, %ecx
5:  movl %eax, 0(%esi)
    movl %edx, 4(%esi)
    addl $0x1000, %eax
    addl $8, %esi
    decl %ecx
    jnz 5b

    leal 0x2000(%edi), %esi                 /* level 2: 2048 entries of 2 MiB */
    movl $0x183, %eax
    movl $2048, %ecx
6:  movl %eax, 0(%esi)
    movl %edx, 4(%esi)
    addl $0x200000, %eax
    addl $8, %esi
    decl %ecx
    jnz 6b

    popl %esi                               /* hand-off page again */

    movl %edi, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    movl $SEL_TSS, %eax
    ltr %ax

    call cbit_check32

    pushl $SEL_CODE64
    leal (entry64 - _head)(%ebp), %eax
    pushl %eax
    movl $0x80050033, %eax                  /* PG, AM, WP, NE, ET, MP, PE */
    movl %eax, %cr0
    lret

    /* ------------------------------------------------------------------ */
    .org 0x200
    .code64
    .globl entry64
entry64:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    /* RBP = output: run address of _head rounded up to the load
     * alignment, never below 16 MiB. */
    leaq _head(%rip), %rbp
    addq $(LOAD_ALIGN - 1), %rbp
    andq $~(LOAD_ALIGN - 1), %rbp
    movl $MIN_OUTPUT, %eax
    cmpq %rax, %rbp
    cmovbq %rax, %rbp

    /* RBX = copy base; the boot stack is the copy's. */
    movl build_copy_offset(%rip), %ebx
    addq %rbp, %rbx
    leaq (loader_stack_top - _head)(%rbx), %rsp

    leaq entry_gdt(%rip), %rax
    movq %rax, long_gdt_pointer+2(%rip)
    lgdt long_gdt_pointer(%rip)
    pushq $SEL_CODE64
    leaq 1f(%rip), %rax
    pushq %rax
    lretq
1:
    movq %rsi, %r15                         /* hand-off page, kept throughout */
    call idt_install_early
    movq %r15, %rdi
    call confidential_guest_init

    movq %cr4, %rax
    andl $0x1060, %eax                      /* keep PAE, MCE and LA57 only */
    movq %rax, %cr4

    movq %r15, %rdi
    leaq (spare_top_table_page - _head)(%rbx), %rsi
    call select_paging_levels

    pushq $0
    popfq

    /* Copy the initialised part of the image to RBX, from the last 8
     * bytes down, so that an overlapping destination above is safe. */
    leaq _head(%rip), %rsi
    movq %rbx, %rdi
    movl $(image_copy_end - _head), %ecx
    leaq -8(%rsi,%rcx), %rsi
    leaq -8(%rdi,%rcx), %rdi
    shrl $3, %ecx
    std
    rep movsq
    cld

    leaq (entry_gdt - _head)(%rbx), %rax
    movq %rax, (long_gdt_pointer - _head + 2)(%rbx)
    lgdt (long_gdt_pointer - _head)(%rbx)

    leaq (relocated_continue - _head)(%rbx), %rax
    jmp *%rax
    .globl entry64_end
entry64_end:

    /* ------------------------------------------------------------------ */
    .section .text.relocated, "ax"
    .code64
    .globl relocated_continue
relocated_continue:
    /* Clear the copy's zero-initialised data (the boot stack included). */
    leaq image_bss_start(%rip), %rdi
    leaq image_bss_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq

    call idt_install_full
    movq %r15, %rdi
    call identity_map_setup
    movq %r15, %rdi
    movq %rbp, %rsi
    call extraction_main
    movq %r15, %rsi
    jmp *%rax

    .code32
    .globl cpu_reject_halt
cpu_reject_halt:
    cli
    hlt
    jmp cpu_reject_halt

/* longmode_cpu_check: 0 when the processor can run the system, 1 otherwise. */
    .globl longmode_cpu_check
longmode_cpu_check:
    pushfl
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl $0
    popfl
    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb 9f
    /* "GenuineIntel": family 6 model >= 0xd, or a later family, may have
     * execute-disable switched off in MSR 0x1a0 bit 34: switch it on. */
    cmpl $0x756e6547, %ebx
    jne 2f
    cmpl $0x49656e69, %edx
    jne 2f
    cmpl $0x6c65746e, %ecx
    jne 2f
    movl $1, %eax
    cpuid
    movl %eax, %esi
    andl $0x0ff00f00, %esi
    shrl $8, %esi                           /* family */
    movl %eax, %edi
    andl $0x000f00f0, %edi
    shrl $4, %edi                           /* model */
    cmpl $6, %esi
    ja 1f
    jb 2f
    cmpl $0xd, %edi
    jb 2f
1:  movl $0x1a0, %ecx
    rdmsr
    btrl $2, %edx
    jnc 2f
    wrmsr
2:  movl $1, %eax
    cpuid
    andl $0x07008161, %edx
    cmpl $0x07008161, %edx
    jne 9f
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 9f
    movl $0x80000001, %eax
    cpuid
    btl $29, %edx
    jnc 9f
    xorl %eax, %eax
    jmp 8f
9:  movl $1, %eax
8:  popl %edi
    popl %esi
    popl %ebx
    popfl
    ret

/* ---------------------------------------------------------------------- */
    .section .data.entry, "aw"
    .balign 16
    .globl long_gdt_pointer
long_gdt_pointer:
    .word 0x2f
    .quad 0
    .balign 16
    .globl entry_gdt
entry_gdt:
    .word 0x2f                              /* 0x00: the table's own descriptor */
    .long 0
    .word 0
    .quad 0x00cf9a000000ffff                /* 0x08: 32-bit code */
    .quad 0x00af9a000000ffff                /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff                /* 0x18: data */
    .quad 0x0080890000000000                /* 0x20: 64-bit TSS, base 0 */
    .quad 0

    .section .note.GNU-stack, "", @progbits
