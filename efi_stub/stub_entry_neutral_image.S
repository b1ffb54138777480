/*
 * Neutral answer for the stub's common entry while the main sequence is
 * not linked in: a weak stub_entry_common that returns EFI_LOAD_ERROR
 * (pe64_entry hands it back to the firmware; the other entries halt).
 * The real definition replaces it.
 */
    .text
    .code64
    .weak stub_entry_common
    .hidden stub_entry_common
stub_entry_common:
    movabsq $0x8000000000000001, %rax
    ret

    .section .note.GNU-stack, "", @progbits
