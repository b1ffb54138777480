/*
 * Neutral answers for steps of the entry road whose real code is linked in
 * only when present: each is a weak symbol that a real definition replaces.
 * A neutral answer leaves the machine as it is: no #VC gate, no encryption
 * bit, no confidential guest, paging depth unchanged, the loader's or the
 * entry's own page tables kept, no early exception handlers.
 */
    .text
    .code32
    .weak idt32_load
idt32_load:
    ret
    .weak cbit_check32
cbit_check32:
    ret
    /* cbit_position runs in 32-bit mode but must mean the same in 64-bit
     * mode: xor and ret do. */
    .weak cbit_position
cbit_position:
    xorl %eax, %eax
    ret

    .code64
    .weak idt_install_early
idt_install_early:
    ret
    .weak idt_install_full
idt_install_full:
    ret
    .weak confidential_guest_init
confidential_guest_init:
    ret
    .weak select_paging_levels
select_paging_levels:
    ret
    .weak identity_map_setup
identity_map_setup:
    ret

    .section .note.GNU-stack, "", @progbits
