/*
 * GHCB MSR protocol pieces for the 32-bit entry: CPUID through the MSR
 * protocol, the #VC handler that answers the entry's CPUID instructions in
 * an SEV-ES guest, and the IDT that holds it.
 *
 * This code runs in 32-bit protected mode before paging is on, at whatever
 * address the image was loaded: it never uses an absolute address of its
 * own, but finds itself with a call and a pop and reaches its data by
 * offsets from there.
 */

#define GHCB_MSR            0xc0010130
#define CPUID_REQUEST       0x004
#define CPUID_RESPONSE      0x005
#define TERMINATE_REQUEST   0x100   /* reason set 0, reason code 0 */
#define EXIT_CPUID          0x72
#define VC_VECTOR           29
#define CODE32_SELECTOR     0x08
#define GATE_INTR32         0x8e00  /* present, privilege 0, 32-bit interrupt gate */

/* VMGEXIT: REP VMMCALL. */
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9

	.code32
	.text

/*
 * ghcb_msr_cpuid32: one CPUID register through the MSR protocol.
 *   in:  EAX = register index (0 EAX, 1 EBX, 2 ECX, 3 EDX), EDX = leaf
 *   out: EAX = 0 and EDX = the register's value, or EAX = 0xffffffff
 * The response must carry code 5 with bits 29:12 clear.  Keeps every
 * register besides EAX and EDX.
 */
	.globl ghcb_msr_cpuid32
	.hidden ghcb_msr_cpuid32
	.type ghcb_msr_cpuid32, @function
ghcb_msr_cpuid32:
	pushl	%ecx
	shll	$30, %eax
	orl	$CPUID_REQUEST, %eax
	movl	$GHCB_MSR, %ecx
	wrmsr
	VMGEXIT
	rdmsr
	andl	$0x3fffffff, %eax	/* bits 31:30 are not looked at */
	cmpl	$CPUID_RESPONSE, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$0xffffffff, %eax
	popl	%ecx
	ret
	.size ghcb_msr_cpuid32, . - ghcb_msr_cpuid32

/*
 * vc_handler32_cpuid: #VC handler of the 32-bit entry.  Only CPUID is
 * emulated: the four registers are asked for one by one (the subleaf in
 * ECX cannot be passed) and replace the interrupted EAX, EBX, ECX and EDX.
 * The leaves that describe SEV are checked, so that a hypervisor cannot
 * hide the encryption support the guest relies on.  Any failure asks the
 * hypervisor to terminate the guest and halts for ever.
 *
 * Frame on entry: error code (the exit code), EIP, CS, EFLAGS.
 */
	.globl vc_handler32_cpuid
	.hidden vc_handler32_cpuid
	.type vc_handler32_cpuid, @function
vc_handler32_cpuid:
	pushl	%eax			/* 12(%esp): EAX, the leaf */
	pushl	%ebx			/*  8(%esp): EBX */
	pushl	%ecx			/*  4(%esp): ECX */
	pushl	%edx			/*  0(%esp): EDX */

	cmpl	$EXIT_CPUID, 16(%esp)
	jne	.Lvc_fail

	movl	12(%esp), %ebx		/* leaf, kept across the calls */

	/* ECX counts the frame slots down from 3 (EAX) to 0 (EDX); the
	 * register index asked for, 3 - ECX, goes up from 0 (EAX) to 3 (EDX). */
	movl	$3, %ecx
.Lvc_next_reg:
	movl	$3, %eax
	subl	%ecx, %eax
	movl	%ebx, %edx
	call	ghcb_msr_cpuid32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, (%esp,%ecx,4)
	decl	%ecx
	jns	.Lvc_next_reg

	/* The highest extended leaf must reach the SEV leaf ... */
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001f, 12(%esp)
	jb	.Lvc_fail
1:
	/* ... and the SEV leaf must report SEV. */
	cmpl	$0x8000001f, %ebx
	jne	2f
	testl	$2, 12(%esp)
	jz	.Lvc_fail
2:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp		/* drop the error code */
	addl	$2, (%esp)		/* step over CPUID (0f a2) */
	iret

.Lvc_fail:
	movl	$GHCB_MSR, %ecx
3:	movl	$TERMINATE_REQUEST, %eax
	xorl	%edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp	3b
	.size vc_handler32_cpuid, . - vc_handler32_cpuid

/*
 * idt32_set_gate: writes a 32-bit interrupt gate.
 *   in: EAX = handler address, EDX = vector, ECX = table address
 * Keeps every register.
 */
	.globl idt32_set_gate
	.hidden idt32_set_gate
	.type idt32_set_gate, @function
idt32_set_gate:
	pushl	%ebx
	pushl	%edi
	leal	(%ecx,%edx,8), %edi
	movl	%eax, %ebx
	andl	$0x0000ffff, %ebx
	orl	$(CODE32_SELECTOR << 16), %ebx
	movl	%ebx, 0(%edi)
	movl	%eax, %ebx
	andl	$0xffff0000, %ebx
	orl	$GATE_INTR32, %ebx
	movl	%ebx, 4(%edi)
	popl	%edi
	popl	%ebx
	ret
	.size idt32_set_gate, . - idt32_set_gate

/*
 * idt32_load: points gate 29 of idt32_table at vc_handler32_cpuid, puts
 * the table's run-time address into idt32_desc and loads it.  Keeps every
 * register.
 */
	.globl idt32_load
	.hidden idt32_load
	.type idt32_load, @function
idt32_load:
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%ebx
	call	1f
1:	popl	%ebx			/* run-time address of 1b */
	leal	(vc_handler32_cpuid - 1b)(%ebx), %eax
	movl	$VC_VECTOR, %edx
	leal	(idt32_table - 1b)(%ebx), %ecx
	call	idt32_set_gate
	movl	%ecx, (idt32_desc + 2 - 1b)(%ebx)
	lidt	(idt32_desc - 1b)(%ebx)
	popl	%ebx
	popl	%edx
	popl	%ecx
	popl	%eax
	ret
	.size idt32_load, . - idt32_load

/*
 * The table and its descriptor are initialised data: the 32-bit entry runs
 * before anything clears the zero-initialised area, and every gate but the
 * #VC one must read as not present.
 */
	.data
	.balign 8
	.globl idt32_table
	.hidden idt32_table
	.type idt32_table, @object
idt32_table:
	.fill 32, 8, 0
	.size idt32_table, . - idt32_table

	.balign 8
	.globl idt32_desc
	.hidden idt32_desc
	.type idt32_desc, @object
idt32_desc:
	.word 32 * 8 - 1
	.long 0
	.size idt32_desc, . - idt32_desc

	.section .note.GNU-stack, "", @progbits
