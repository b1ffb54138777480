/*
 * A test loader that starts a boot image at its 64-bit entry, as a loader
 * already running in long mode does (a running kernel that starts another,
 * a hypervisor's or firmware's loader).  QEMU's -kernel loads it as a
 * multiboot image under SeaBIOS, with the boot image as its first module
 * and an initial RAM disk as the optional second.
 *
 * This file: the multiboot header, the 32-bit start that enters long mode
 * on a map of the first 8 GiB (2 MiB pages) and calls loader_main
 * (entry64_loader.c), and enter_image, which hands over: it loads the
 * loader's own GDT (flat 64-bit code 0x30, flat data 0x38: on purpose not
 * the selectors the image uses), drops to 32-bit compatibility mode to turn
 * paging off, loads the final CR4 and page tables (4- or 5-level), turns
 * paging on again and jumps to the image's 64-bit entry with interrupts
 * off and RSI = the hand-off page.
 */
#define SEL_CODE32  0x28
#define SEL_CODE64  0x30
#define SEL_DATA    0x38

#define MB_MAGIC    0x1BADB002
#define MB_FLAGS    0x00010002          /* memory information, load addresses below */

#define MSR_EFER    0xc0000080
#define BOOT_GIB    8                   /* the first map covers 8 GiB */

    .section .multiboot, "ax"
    .code32
    .globl _start
mb_header:
    .long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)
    .long mb_header, mb_header, _load_end, _end, _start

_start:
    cli
    cld
    movl $stack_top, %esp
    movl %ebx, %esi                     /* multiboot information */
    cmpl $0x2BADB002, %eax
    jne 9f

    movl $__bss_start, %edi
    movl $_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb

    /* Level 4 -> level 3 -> BOOT_GIB level-2 tables of 2 MiB pages. */
    movl $boot_l3, %eax
    orl $3, %eax
    movl %eax, boot_l4
    xorl %ecx, %ecx
1:  movl %ecx, %eax
    shll $12, %eax
    addl $(boot_l2 + 3), %eax
    movl %eax, boot_l3(,%ecx,8)
    incl %ecx
    cmpl $BOOT_GIB, %ecx
    jb 1b
    xorl %ecx, %ecx
2:  movl %ecx, %eax
    shll $21, %eax
    orl $0x83, %eax
    movl %ecx, %edx
    shrl $11, %edx
    movl %eax, boot_l2(,%ecx,8)
    movl %edx, boot_l2 + 4(,%ecx,8)
    incl %ecx
    cmpl $(BOOT_GIB * 512), %ecx
    jb 2b

    movl %cr4, %eax
    orl $0x20, %eax                     /* PAE */
    movl %eax, %cr4
    movl $boot_l4, %eax
    movl %eax, %cr3
    /* Long mode, and no-execute entries allowed where the processor has
     * them, as a 64-bit operating system leaves it. */
    movl $0x80000001, %eax
    cpuid
    xorl %edi, %edi
    btl $20, %edx
    jnc 3f
    movl $0x800, %edi                   /* NXE */
3:  movl $MSR_EFER, %ecx
    rdmsr
    orl $0x100, %eax                    /* LME */
    orl %edi, %eax
    wrmsr
    movl %cr0, %eax
    orl $0x80010001, %eax               /* PG, WP, PE */
    movl %eax, %cr0
    lgdt loader_gdt_ptr
    ljmp $SEL_CODE64, $4f
    .code64
4:  movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    movl %esi, %edi
    call loader_main
    .code32
9:  cli
    hlt
    jmp 9b

/*
 * enter_image(const struct handover*): never returns.  The block holds the
 * final CR3 (below 4 GiB) and CR4, the hand-off page and the entry address.
 */
    .text
    .code64
    .globl enter_image
enter_image:
    cli
    movq %rdi, %rbx
    lgdt loader_gdt_ptr
    pushq $SEL_CODE32
    pushq $1f
    lretq
    .code32
1:  movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %cr0, %eax
    andl $0x7fffffff, %eax              /* paging off: out of long mode */
    movl %eax, %cr0
    movl 8(%ebx), %eax
    movl %eax, %cr4
    movl 0(%ebx), %eax
    movl %eax, %cr3
    movl %cr0, %eax
    orl $0x80000000, %eax               /* paging on: long mode again */
    movl %eax, %cr0
    ljmp $SEL_CODE64, $2f
    .code64
2:  movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    movq 16(%rbx), %rsi
    movq 24(%rbx), %rax
    /* The flags are the loader's, not the ABI's: the direction flag is
     * left set, which the entry must not trust. */
    std
    jmp *%rax

    .section .rodata
    .balign 8
/* Selectors 0x08 to 0x20 are unusable, so an image that kept the loader's
 * GDT would fault on its own selectors. */
loader_gdt:
    .quad 0
    .quad 0
    .quad 0x00cf92000000ffff            /* 0x10: data, not code */
    .quad 0
    .quad 0
    .quad 0x00cf9a000000ffff            /* 0x28: 32-bit code */
    .quad 0x00af9a000000ffff            /* 0x30: 64-bit code */
    .quad 0x00cf92000000ffff            /* 0x38: data */
loader_gdt_end:
loader_gdt_ptr:
    .word loader_gdt_end - loader_gdt - 1
    .quad loader_gdt

    .bss
    .balign 4096
boot_l4:    .skip 4096
boot_l3:    .skip 4096
boot_l2:    .skip 4096 * BOOT_GIB
    .skip 16384
stack_top:

    .section .note.GNU-stack, "", @progbits
