/*
 * The UEFI entries of the image and the mixed-mode machinery.
 *
 * Four ways in, all ending in stub_entry_common(image handle, system
 * table, hand-off page or 0), which is entered with the System V
 * convention and never returns:
 *   pe64_entry        PE entry point, 64-bit firmware (UEFI convention);
 *   handover64_entry  64-bit handover entry (System V: handle, table, page);
 *   handover32_entry  32-bit handover entry (stack: ret, handle, table, page);
 *   compat_pe_entry   32-bit PE entry of the compatibility table for 32-bit
 *                     firmware (stack: ret, handle, table).
 * handover64_entry lies exactly 0x200 bytes after handover32_entry (the
 * loader header names only the 32-bit one); the .org below refuses to
 * assemble otherwise.
 *
 * On 32-bit firmware the two 32-bit entries switch the processor to long
 * mode on an identity map of the low 4 GiB (enter_long_mode), with a
 * 64-bit code descriptor appended to a copy of the firmware's GDT, and
 * every later firmware call goes through call_fw32, which drops back to
 * 32-bit protected mode without paging for the call (thunk32_half).
 *
 * The image carries no relocations: 32-bit code finds its run address by a
 * call and pop (EBP = run address of handover32_entry) and adds
 * "sym - handover32_entry", which the assembler turns into a PC-relative
 * fix-up; 64-bit code addresses relative to RIP.
 */

#define MSR_EFER        0xc0000080
#define EFER_LME        0x100
#define CR0_PG          0x80000000
#define CR4_PAE         0x20
#define EFI_UNSUPPORTED_32  0x80000003

    .globl pe64_entry, handover32_entry, handover64_entry, handover64_body, compat_pe_entry
    .globl enter_long_mode, enable_long_mode, call_fw32, thunk32_half
    .globl fw32_call_ptr, mixed_mode_page_tables
    .hidden pe64_entry, handover32_entry, handover64_entry, handover64_body, compat_pe_entry
    .hidden enter_long_mode, enable_long_mode, call_fw32, thunk32_half
    .hidden fw32_call_ptr, mixed_mode_page_tables
    .hidden stub_entry_common, fw_64bit_flag, image_bss_start, image_bss_end

    .section .text.efi_entry, "ax"

/* ------------------------------------------------------------------------
 * The fixed block: handover32_entry, compat_pe_entry, and at +0x200
 * handover64_entry.
 */
    .balign 64
    .code32
handover32_entry:
    cld
    call long_mode_present32
    testl %eax, %eax
    jnz 1f
    /* No long mode: refuse, as the compatibility entry does. */
    movl $EFI_UNSUPPORTED_32, %eax
    ret
1:  call 2f
2:  popl %ebp
    subl $(2b - handover32_entry), %ebp
    /* Clear the zero-initialised area (it holds the mixed-mode tables). */
    leal (image_bss_start - handover32_entry)(%ebp), %edi
    leal (image_bss_end - handover32_entry)(%ebp), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl
    movl 12(%esp), %esi                     /* hand-off page */
    addl $4, %esp                           /* drop the return address */
    jmp enter_long_mode

compat_pe_entry:
    cld
    call long_mode_present32
    testl %eax, %eax
    jnz 1f
    movl $EFI_UNSUPPORTED_32, %eax
    ret
1:  addl $4, %esp                           /* drop the return address */
    xorl %esi, %esi                         /* no hand-off page */
    call 2f
2:  popl %ebp
    subl $(2b - handover32_entry), %ebp
    jmp enter_long_mode

    .org handover32_entry + 0x200, 0xcc
    .code64
handover64_entry:
    jmp handover64_body

/* ------------------------------------------------------------------------
 * 64-bit entries.
 */
handover64_body:
    cld
    movq %rdi, %r8
    movq %rsi, %r9
    movq %rdx, %r10
    leaq image_bss_start(%rip), %rdi
    leaq image_bss_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq
    movq %r8, %rdi
    movq %r9, %rsi
    movq %r10, %rdx
    andq $-16, %rsp
    call stub_entry_common
    jmp stop_here

/* UEFI convention: RCX image handle, RDX system table.  RDI and RSI are
 * preserved for the firmware in case stub_entry_common returns. */
pe64_entry:
    pushq %rdi
    pushq %rsi
    subq $8, %rsp
    movq %rcx, %rdi
    movq %rdx, %rsi
    xorl %edx, %edx
    call stub_entry_common
    addq $8, %rsp
    popq %rsi
    popq %rdi
    ret

/* Reached by the far jump of enter_long_mode: EDI handle, ESI system
 * table, EDX hand-off page, ESP the firmware's stack below the GDT copy.
 * The upper halves of all registers are undefined after compatibility
 * mode, so they are cleared first. */
mixed_mode_landing:
    movl %edi, %edi
    movl %esi, %esi
    movl %edx, %edx
    movl %esp, %esp
    andq $-16, %rsp
    call stub_entry_common
stop_here:
    cli
    hlt
    jmp stop_here

/* uint32_t call_fw32(function, a1 .. a8): System V, a6..a8 on the stack.
 * Only the low 32 bits of everything are used; the stack lies below 4 GiB
 * on this road.  Every callee-saved register is kept on the stack across
 * the mode switch, since 32-bit code may change the upper halves and
 * R8-R15 are not preserved by it. */
call_fw32:
    pushq %rbp
    movq %rsp, %rbp                         /* a6..a8 at 0x10, 0x18, 0x20 */
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movl %edi, %eax                         /* function */
    movl %r8d, %ebx                         /* a4 */
    movl %r9d, %edi                         /* a5 */
    /* ESI a1, EDX a2, ECX a3 stay where they are. */
    lcall *fw32_call_ptr(%rip)
    movl %esp, %esp
    movl %eax, %eax
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret

/* ------------------------------------------------------------------------
 * 32-bit code.
 */
    .code32

/* EAX = 1 when the processor has long mode (CPUID 0x80000001 EDX bit 29,
 * asked only when the highest extended leaf reaches it), else 0.
 * Keeps EBX (the firmware's); clobbers ECX, EDX. */
long_mode_present32:
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 1f
    movl $0x80000001, %eax
    cpuid
    xorl %eax, %eax
    btl $29, %edx
    adcl $0, %eax
    jmp 2f
1:  xorl %eax, %eax
2:  popl %ebx
    ret

/* enter_long_mode: ESP -> [image handle, system table], ESI hand-off page
 * or 0, EBP run address of handover32_entry.  Never returns. */
enter_long_mode:
    cli
    movl %esp, %ebx                         /* the arguments */
    movl %esi, %edx
    subl $8, %esp
    sgdt (%esp)
    movzwl (%esp), %eax
    incl %eax
    andl $~7, %eax                          /* whole descriptors: size = new selector */
    movl 2(%esp), %esi                      /* the firmware's GDT */
    /* The copy with the appended descriptor takes size + 8 bytes, 16-byte
     * aligned, and ends at or below the arguments. */
    movl %ebx, %edi
    subl %eax, %edi
    subl $8, %edi
    andl $~15, %edi
    /* Move the stack below the copy before writing it; keep the three
     * values that the 64-bit side gets below that. */
    leal -8(%edi), %esp
    pushl %edx                              /* hand-off page */
    pushl 4(%ebx)                           /* system table */
    pushl (%ebx)                            /* image handle */
    movl %eax, %ecx
    rep movsb
    movl $0x0000ffff, (%edi)                /* 0x00af9b000000ffff: 64-bit code */
    movl $0x00af9b00, 4(%edi)
    subl %eax, %edi                         /* the copy */
    leal 7(%eax), %ecx
    movw %cx, -8(%edi)                      /* limit */
    movl %edi, -6(%edi)                     /* base */
    movw %ax, -2(%edi)                      /* the new selector, right above */
    lgdt -8(%edi)

    movb $0, (fw_64bit_flag - handover32_entry)(%ebp)
    leal (fw32_call_ptr - handover32_entry)(%ebp), %ecx
    addl %ecx, (%ecx)                       /* offset -> run address of thunk32_half */
    movw %cs, 4(%ecx)

    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0

    /* mixed_mode_page_tables: four page directories of 2 MiB pages, the
     * pointer table, the top-level table. */
    leal (mixed_mode_page_tables - handover32_entry)(%ebp), %edi
    movl $0x83, %eax
    movl $2048, %ecx
1:  movl %eax, (%edi)
    movl $0, 4(%edi)
    addl $0x200000, %eax
    addl $8, %edi
    decl %ecx
    jnz 1b
    leal (mixed_mode_page_tables - handover32_entry + 3)(%ebp), %eax
    movl $4, %ecx
2:  movl %eax, (%edi)
    movl $0, 4(%edi)
    addl $0x1000, %eax
    addl $8, %edi
    decl %ecx
    jnz 2b
    leal (mixed_mode_page_tables - handover32_entry + 0x4003)(%ebp), %eax
    leal (mixed_mode_page_tables - handover32_entry + 0x5000)(%ebp), %edi
    movl %eax, (%edi)
    movl $0, 4(%edi)
    movl %edi, %cr3

    call enable_long_mode

    popl %edi                               /* image handle */
    popl %esi                               /* system table */
    popl %edx                               /* hand-off page */
    movzwl 6(%esp), %eax                    /* the new selector */
    pushl %eax
    leal (mixed_mode_landing - handover32_entry)(%ebp), %eax
    pushl %eax
    lret

/* Long mode on (still in the 32-bit code segment: compatibility mode).
 * Clobbers EAX, ECX, EDX. */
enable_long_mode:
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr
    cli
    movl %cr0, %eax
    orl $CR0_PG, %eax
    movl %eax, %cr0
    ret

/* Reached by call_fw32's far call: EAX function, ESI a1, EDX a2, ECX a3,
 * EBX a4, EDI a5, EBP the frame with a6..a8. */
thunk32_half:
    pushl 0x20(%ebp)                        /* a8 */
    pushl 0x18(%ebp)                        /* a7 */
    pushl 0x10(%ebp)                        /* a6 */
    pushl %edi
    pushl %ebx
    pushl %ecx
    pushl %edx
    pushl %esi                              /* a1, lowest */
    movl %eax, %ebx                         /* EBX survives the call */
    /* Leave long mode: paging off, then EFER.LME off. */
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    andl $~EFER_LME, %eax
    wrmsr
    call *%ebx
    movl %eax, %ebx                         /* the status */
    call enable_long_mode
    movl %ebx, %eax
    addl $32, %esp
    lret

/* ------------------------------------------------------------------------
 * Data.
 */
    .section .data, "aw"
    .balign 8
/* Far pointer {offset, selector} to thunk32_half: the image holds the
 * distance from this field, enter_long_mode adds the field's address and
 * the firmware's code selector. */
fw32_call_ptr:
    .long thunk32_half - fw32_call_ptr
    .word 0

    .section .bss, "aw", @nobits
    .balign 4096
mixed_mode_page_tables:
    .skip 6 * 4096

    .section .note.GNU-stack, "", @progbits
