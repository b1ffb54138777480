/*
 * The jump into the kernel on the UEFI road: enter_kernel(entry, page)
 * is called with the entry address in RDI and the hand-off page in RSI,
 * which is where the kernel's 64-bit boot protocol wants the page.  No
 * return address is left for the kernel.
 */
    .text
    .globl enter_kernel
    .hidden enter_kernel
    .type enter_kernel, @function
enter_kernel:
    jmp *%rdi
    .size enter_kernel, . - enter_kernel

    .section .note.GNU-stack, "", @progbits
