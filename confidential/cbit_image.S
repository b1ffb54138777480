/*
 * The encryption-bit routines of the 32-bit entry.
 *
 * cbit_position is called in 32-bit protected mode before any page table
 * exists, and must mean the same in 64-bit mode: every instruction here
 * encodes the same in both (push/pop of EBX/RBX and EDI/RDI, CALL, CPUID,
 * RDMSR, WRMSR, 32-bit moves, compares and bit tests).
 *
 * It returns 0 when SEV is absent or not active.  With SEV active it
 * returns the position only when cbit_position_usable accepts it.  Any
 * other position (0 included) stops the guest: under SEV-ES it asks the
 * hypervisor to terminate it with reason set 1, code 10, through the GHCB
 * MSR; under plain SEV, which has no GHCB MSR (a write may fault, and with
 * only the #VC gate in the IDT that is a reset), it only halts.
 */

#define GHCB_MSR                0xc0010130
/* Termination request 0x100: reason set 1 in bits 15:12, code 10 in 23:16. */
#define TERMINATE_CBIT_UNUSABLE (0x100 | (1 << 12) | (10 << 16))

    .text
    .code32
    .globl cbit_position
cbit_position:
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x8000001f, %eax
    jb 1f
    movl $0x8000001f, %eax
    cpuid
    btl $1, %eax
    jnc 1f
    movl $0xc0010131, %ecx          /* RDMSR writes EDX:EAX; EBX keeps the position */
    rdmsr
    btl $0, %eax
    jnc 1f
    movl %eax, %edx                 /* the status's low half, for the refusal */
    pushl %edi
    movl %ebx, %edi
    andl $0x3f, %edi
    call cbit_position_usable
    testl %eax, %eax
    movl %edi, %eax
    popl %edi
    jz cbit_position_refused
    popl %ebx
    ret
1:  xorl %eax, %eax
    popl %ebx
    ret

cbit_position_refused:
    btl $1, %edx                    /* SEV-ES */
    jnc 2f
    movl $GHCB_MSR, %ecx
    movl $TERMINATE_CBIT_UNUSABLE, %eax
    xorl %edx, %edx
    wrmsr
    .byte 0xf3, 0x0f, 0x01, 0xd9    /* VMGEXIT */
2:  hlt
    jmp 2b

/*
 * cbit_check32: paging off, CR3 holding the first tables with the
 * encryption bit in every entry, PAE and EFER.LME set.  Writes two random
 * words with paging off (unencrypted), turns paging on and reads them back
 * through the encrypted mapping: a wrong bit position reads other bytes.
 */
    .globl cbit_check32
cbit_check32:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    call 1f
1:  popl %ebp                       /* EBP = run address of 1b */
    movl (cc_status - 1b)(%ebp), %eax
    testl %eax, %eax
    jz 9f
2:  rdrand %esi
    jnc 2b
3:  rdrand %edi
    jnc 3b
    movl %esi, (cbit_check_word - 1b)(%ebp)
    movl %edi, (cbit_check_word - 1b + 4)(%ebp)
    movl %cr0, %ebx
    movl $0x80000001, %eax
    movl %eax, %cr0
    cmpl %esi, (cbit_check_word - 1b)(%ebp)
    jne 8f
    cmpl %edi, (cbit_check_word - 1b + 4)(%ebp)
    jne 8f
    movl %ebx, %cr0
9:  popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
8:  cli
    hlt
    jmp 8b

    .section .note.GNU-stack, "", @progbits
