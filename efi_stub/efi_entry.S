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
 * Whenever control goes back to firmware code (each firmware call, Exit,
 * and a plain return from an entry when Exit comes back or cannot be
 * made) the firmware's own state is in force again: on the 32-bit roads
 * its GDT, IDT, CR0, CR3, CR4 and EFER as they were at the entry (the GDT
 * copy lives on the firmware's stack, which the firmware reuses once the
 * image has returned); on every road its callee-saved registers, flags and
 * stack pointer for the return (return_to_firmware).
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

/* fw_ctx32: what the firmware had at a 32-bit entry, and the image's own
 * mixed-mode state that each firmware call puts back afterwards. */
#define CTX_RET         0       /* the entry's return address */
#define CTX_ESP         4       /* the stack pointer past it */
#define CTX_EBX         8
#define CTX_ESI         12
#define CTX_EDI         16
#define CTX_EBP         20
#define CTX_EFLAGS      24
#define CTX_CR0         28
#define CTX_CR3         32
#define CTX_CR4         36
#define CTX_EFER_LO     40
#define CTX_EFER_HI     44
#define CTX_GDTR        48      /* u16 limit, u32 base */
#define CTX_IDTR        56
#define CTX_MIXED_GDTR  64      /* the extended copy */
#define CTX_MIXED_CR3   72
#define CTX_SIZE        76

    .globl pe64_entry, handover32_entry, handover64_entry, handover64_body, compat_pe_entry
    .globl enter_long_mode, enable_long_mode, call_fw32, thunk32_half, return_to_firmware
    .globl fw32_call_ptr, mixed_mode_page_tables, fw_ctx32
    .hidden pe64_entry, handover32_entry, handover64_entry, handover64_body, compat_pe_entry
    .hidden enter_long_mode, enable_long_mode, call_fw32, thunk32_half, return_to_firmware
    .hidden fw32_call_ptr, mixed_mode_page_tables, fw_ctx32
    .hidden stub_entry_common, fw_64bit_flag, image_bss_start, image_bss_end

/* The start of both 32-bit entries: on a processor without long mode the
 * entry refuses (EFI_UNSUPPORTED); otherwise the firmware's state is kept
 * (save_fw_context32). */
    .macro ENTRY32_START
    cld
    call long_mode_present32
    testl %eax, %eax
    jnz .Llong_mode_\@
    movl $EFI_UNSUPPORTED_32, %eax
    ret
.Llong_mode_\@:
    call save_fw_context32
    .endm

/* reg = the run address of handover32_entry (32-bit code). */
    .macro RUN_ADDRESS32 reg
    call .Lhere_\@
.Lhere_\@:
    popl \reg
    subl $(.Lhere_\@ - handover32_entry), \reg
    .endm

/* A 64-bit entry keeps the registers that either calling convention keeps
 * for the caller, and the flags, on the stack (eight registers and the
 * flags: the stack is 16-byte aligned again), its stack pointer in
 * fw_entry_rsp; return_to_firmware goes back to them. */
    .macro SAVE_FW_REGS64
    pushq %rbx
    pushq %rbp
    pushq %rdi
    pushq %rsi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushfq
    movq %rsp, fw_entry_rsp(%rip)
    .endm

    .macro RESTORE_FW_REGS64
    movq fw_entry_rsp(%rip), %rsp
    popfq
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rsi
    popq %rdi
    popq %rbp
    popq %rbx
    .endm

    .section .text.efi_entry, "ax"

/* ------------------------------------------------------------------------
 * The fixed block: handover32_entry, compat_pe_entry, and at +0x200
 * handover64_entry.
 */
    .balign 64
    .code32
handover32_entry:
    ENTRY32_START
    RUN_ADDRESS32 %ebp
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
    ENTRY32_START
    addl $4, %esp                           /* drop the return address */
    xorl %esi, %esi                         /* no hand-off page */
    RUN_ADDRESS32 %ebp
    jmp enter_long_mode

    .org handover32_entry + 0x200, 0xcc
    .code64
handover64_entry:
    jmp handover64_body

/* ------------------------------------------------------------------------
 * 64-bit entries.
 */
handover64_body:
    SAVE_FW_REGS64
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

/* UEFI convention: RCX image handle, RDX system table. */
pe64_entry:
    SAVE_FW_REGS64
    movq %rcx, %rdi
    movq %rdx, %rsi
    xorl %edx, %edx
    call stub_entry_common
    jmp stop_here

/* return_to_firmware(EFI_STATUS status), never returns: the entry returns
 * to its caller with the status, as if stub_entry_common had returned.
 * 64-bit roads: back to the stack pointer and registers the entry saved.
 * 32-bit roads: the status folded to 32 bits goes to fw32_return_half
 * through the thunk, which puts the firmware's state back first. */
return_to_firmware:
    cmpb $0, fw_64bit_flag(%rip)
    je 1f
    movq %rdi, %rax
    RESTORE_FW_REGS64
    ret
1:  movq %rdi, %rsi
    shrq $32, %rsi
    orl %edi, %esi                          /* high half OR low half */
    leaq fw32_return_half(%rip), %rdi
    andq $-16, %rsp
    call call_fw32
    jmp stop_here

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
    /* A full 64 KiB table has no room behind it: its last slot takes the
     * 64-bit descriptor (selector 0xfff8, limit 0xffff).  The copy serves
     * only the image's own code; firmware calls run on the firmware's
     * table. */
    cmpl $0xfff8, %eax
    jbe 3f
    movl $0xfff8, %eax
3:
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
    movl -8(%edi), %ecx                     /* kept for the returns from firmware calls */
    movl %ecx, (fw_ctx32 - handover32_entry + CTX_MIXED_GDTR)(%ebp)
    movl -4(%edi), %ecx
    movl %ecx, (fw_ctx32 - handover32_entry + CTX_MIXED_GDTR + 4)(%ebp)

    movb $0, (fw_64bit_flag - handover32_entry)(%ebp)
    /* The run address of thunk32_half is stored, not added to the image
     * value, so that a second entry into the same loaded image finds the
     * same pointer. */
    leal (fw32_call_ptr - handover32_entry)(%ebp), %ecx
    leal (thunk32_half - handover32_entry)(%ebp), %eax
    movl %eax, (%ecx)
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
    movl %edi, (fw_ctx32 - handover32_entry + CTX_MIXED_CR3)(%ebp)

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
 * EBX a4, EDI a5, EBP the frame with a6..a8.  The function runs on the
 * firmware's own GDT, IDT, control registers and EFER; the image's are put
 * back when it returns.  Should it not return (Exit), the firmware simply
 * goes on in its own state. */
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
    call fw_state_restore32
    call *%ebx
    movl %eax, %ebx                         /* the status */
    call mixed_state_restore32
    call enable_long_mode
    movl %ebx, %eax
    addl $32, %esp
    lret

/* Keeps what the firmware had at a 32-bit entry, before anything is
 * changed: its callee-saved registers, flags, the entry's return address
 * and stack pointer, GDT, IDT, CR0, CR3, CR4 and EFER.  Called first thing
 * by the 32-bit entries, so 4(%esp) is the entry's return address.
 * Clobbers EAX, ECX, EDX. */
save_fw_context32:
    pushl %ebx
    RUN_ADDRESS32 %ebx
    popl (fw_ctx32 - handover32_entry + CTX_EBX)(%ebx)
    movl %esi, (fw_ctx32 - handover32_entry + CTX_ESI)(%ebx)
    movl %edi, (fw_ctx32 - handover32_entry + CTX_EDI)(%ebx)
    movl %ebp, (fw_ctx32 - handover32_entry + CTX_EBP)(%ebx)
    pushfl
    popl (fw_ctx32 - handover32_entry + CTX_EFLAGS)(%ebx)
    movl 4(%esp), %eax
    movl %eax, (fw_ctx32 - handover32_entry + CTX_RET)(%ebx)
    leal 8(%esp), %eax
    movl %eax, (fw_ctx32 - handover32_entry + CTX_ESP)(%ebx)
    sgdt (fw_ctx32 - handover32_entry + CTX_GDTR)(%ebx)
    sidt (fw_ctx32 - handover32_entry + CTX_IDTR)(%ebx)
    movl %cr0, %eax
    movl %eax, (fw_ctx32 - handover32_entry + CTX_CR0)(%ebx)
    movl %cr3, %eax
    movl %eax, (fw_ctx32 - handover32_entry + CTX_CR3)(%ebx)
    movl %cr4, %eax
    movl %eax, (fw_ctx32 - handover32_entry + CTX_CR4)(%ebx)
    movl $MSR_EFER, %ecx
    rdmsr
    movl %eax, (fw_ctx32 - handover32_entry + CTX_EFER_LO)(%ebx)
    movl %edx, (fw_ctx32 - handover32_entry + CTX_EFER_HI)(%ebx)
    movl (fw_ctx32 - handover32_entry + CTX_EBX)(%ebx), %ebx
    ret

/* Puts the firmware's state of the entry back, in protected mode with
 * paging and long mode already off: GDT, IDT, EFER, CR4, CR3 and last CR0
 * (which turns the firmware's paging back on if it had it).  The code
 * selector in use is the firmware's, and the copy holds the same
 * descriptor, so nothing needs reloading.  Clobbers EAX, ECX, EDX. */
fw_state_restore32:
    pushl %ebx
    RUN_ADDRESS32 %ebx
    lgdt (fw_ctx32 - handover32_entry + CTX_GDTR)(%ebx)
    lidt (fw_ctx32 - handover32_entry + CTX_IDTR)(%ebx)
    movl $MSR_EFER, %ecx
    movl (fw_ctx32 - handover32_entry + CTX_EFER_LO)(%ebx), %eax
    movl (fw_ctx32 - handover32_entry + CTX_EFER_HI)(%ebx), %edx
    wrmsr
    movl (fw_ctx32 - handover32_entry + CTX_CR4)(%ebx), %eax
    movl %eax, %cr4
    movl (fw_ctx32 - handover32_entry + CTX_CR3)(%ebx), %eax
    movl %eax, %cr3
    movl (fw_ctx32 - handover32_entry + CTX_CR0)(%ebx), %eax
    movl %eax, %cr0
    popl %ebx
    ret

/* After a firmware call: paging off again, the extended GDT copy and the
 * mixed-mode tables; enable_long_mode follows.  Clobbers EAX. */
mixed_state_restore32:
    pushl %ebx
    RUN_ADDRESS32 %ebx
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    lgdt (fw_ctx32 - handover32_entry + CTX_MIXED_GDTR)(%ebx)
    movl (fw_ctx32 - handover32_entry + CTX_MIXED_CR3)(%ebx), %eax
    movl %eax, %cr3
    popl %ebx
    ret

/* Called through the thunk by return_to_firmware with the firmware's state
 * already back (4(%esp) = the folded status): returns from the 32-bit
 * entry to its caller with that status, its registers and flags as they
 * were. */
fw32_return_half:
    movl 4(%esp), %eax
    RUN_ADDRESS32 %edx
    movl (fw_ctx32 - handover32_entry + CTX_ESP)(%edx), %esp
    pushl (fw_ctx32 - handover32_entry + CTX_RET)(%edx)
    pushl (fw_ctx32 - handover32_entry + CTX_EFLAGS)(%edx)
    movl (fw_ctx32 - handover32_entry + CTX_EBX)(%edx), %ebx
    movl (fw_ctx32 - handover32_entry + CTX_ESI)(%edx), %esi
    movl (fw_ctx32 - handover32_entry + CTX_EDI)(%edx), %edi
    movl (fw_ctx32 - handover32_entry + CTX_EBP)(%edx), %ebp
    popfl
    ret

/* ------------------------------------------------------------------------
 * Data.
 */
    .section .data, "aw"
    .balign 8
/* Far pointer {offset, selector} to thunk32_half: the image holds the
 * distance from this field; enter_long_mode stores the run address of
 * thunk32_half and the firmware's code selector. */
fw32_call_ptr:
    .long thunk32_half - fw32_call_ptr
    .word 0

/* 64-bit roads: the stack pointer of the entry with the firmware's
 * registers saved below it, for return_to_firmware. */
    .balign 8
fw_entry_rsp:
    .quad 0

/* 32-bit roads: see CTX_* above.  In initialised data, so that the
 * handover entry's clearing of the zero-initialised area spares it. */
    .balign 8
fw_ctx32:
    .skip CTX_SIZE

    .section .bss, "aw", @nobits
    .balign 4096
mixed_mode_page_tables:
    .skip 6 * 4096

    .section .note.GNU-stack, "", @progbits
