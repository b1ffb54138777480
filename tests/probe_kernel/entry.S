/*
 * The probe kernel's entry, exception stubs and relocation tables.
 *
 * Entered in 64-bit mode at its physical entry address through an identity
 * map that covers at least the kernel, with RSI = the hand-off page.  All
 * code runs at its physical address while linked at 0xffffffff8.......,
 * so everything here addresses relative to RIP.
 */

    .section .text.entry, "ax", @progbits
    .globl probe_entry
    .type probe_entry, @function
probe_entry:
    cli
    cld
    /* The first thing: a write into the code's segment, on the page
     * tables the loader left (see probe.ld). */
    movq    %rsi, probe_early_record(%rip)
    movq    %rsi, %r12                  /* hand-off page */
    movq    %cr4, %r13                  /* CR4 as found (LA57) */
    leaq    probe_entry(%rip), %r14     /* where we were entered */

    /* Clear the bss, which holds the stack. */
    leaq    _bss_start(%rip), %rdi
    leaq    _bss_end(%rip), %rcx
    subq    %rdi, %rcx
    xorl    %eax, %eax
    rep stosb

    leaq    probe_stack_top(%rip), %rsp
    xorl    %ebp, %ebp
    movq    %r12, %rdi
    movq    %r14, %rsi
    movq    %r13, %rdx
    call    probe_main
1:  hlt
    jmp     1b
    .size probe_entry, . - probe_entry

/*
 * Exception stubs, 16 bytes each: vector i's stub is at
 * probe_exception_stubs + 16 * i.  Each pushes a zero error code where the
 * processor pushes none, then the vector number.
 */
    .text
    .balign 16
    .globl probe_exception_stubs
probe_exception_stubs:
    .set vec, 0
    .rept 32
    .balign 16
    .if (vec == 8) || (vec == 10) || (vec == 11) || (vec == 12) || (vec == 13) || (vec == 14) || (vec == 17) || (vec == 21) || (vec == 29) || (vec == 30)
    .else
    pushq   $0
    .endif
    pushq   $vec
    jmp     probe_exception_common
    .set vec, vec + 1
    .endr

probe_exception_common:
    movq    0(%rsp), %rdi               /* vector */
    movq    8(%rsp), %rsi               /* error code */
    movq    16(%rsp), %rdx              /* RIP */
    movq    %cr2, %rcx
    andq    $-16, %rsp
    call    probe_exception
2:  hlt
    jmp     2b

/*
 * Relocation check tables.  Each entry names one symbol three ways:
 *   u64  its address (R_X86_64_64, relocated by the loader),
 *   s32  its address (R_X86_64_32S, relocated by the loader),
 *   s32  its distance from this field (PC-relative, never relocated),
 * so the probe can compute the link address from where it runs and compare
 * it with what the loader left in the two absolute fields.
 */
.macro RELOC_ENTRY sym
    .quad   \sym
    .reloc  ., R_X86_64_32S, \sym
    .long   0
    .long   \sym - .
.endm

    .section .rodata, "a", @progbits
    .balign 16
    .globl probe_reloc_table_text, probe_reloc_table_text_count
probe_reloc_table_text:
    RELOC_ENTRY _text
    RELOC_ENTRY probe_main
    RELOC_ENTRY probe_data_marker
    RELOC_ENTRY probe_exception_common
probe_reloc_table_text_end:
    .balign 4
probe_reloc_table_text_count:
    .long   (probe_reloc_table_text_end - probe_reloc_table_text) / 16

    .globl probe_rodata_marker
probe_rodata_marker:
    .asciz  "probe rodata"

    .data
    .balign 16
    .globl probe_reloc_table_data, probe_reloc_table_data_count
probe_reloc_table_data:
    RELOC_ENTRY probe_entry
    RELOC_ENTRY probe_rodata_marker
    RELOC_ENTRY probe_bss_marker
    RELOC_ENTRY probe_data_marker
    RELOC_ENTRY _end
probe_reloc_table_data_end:
    .balign 4
probe_reloc_table_data_count:
    .long   (probe_reloc_table_data_end - probe_reloc_table_data) / 16

/*
 * The tables the probe checks: one descriptor each (distance from the
 * descriptor to the table, entry count), gathered by the link into
 * probe_reloc_tables; other objects linked into the probe add their own.
 */
    .section .reloc_tables, "a", @progbits
    .balign 4
    .long   probe_reloc_table_text - .
    .long   (probe_reloc_table_text_end - probe_reloc_table_text) / 16
    .long   probe_reloc_table_data - .
    .long   (probe_reloc_table_data_end - probe_reloc_table_data) / 16

    .data
    .globl probe_data_marker
probe_data_marker:
    .quad   0x70726f6265

/* Written at entry: the hand-off page address as received. */
    .section .data.early, "aw", @progbits
    .balign 8
    .globl probe_early_record
probe_early_record:
    .quad   0

    .bss
    .balign 16
    .globl probe_bss_marker
probe_bss_marker:
    .skip   16
    .balign 4096
probe_stack:
    .skip   32768
probe_stack_top:

    .section .note.GNU-stack, "", @progbits
