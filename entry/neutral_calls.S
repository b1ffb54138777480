/*
 * Neutral answers for steps of the entry road whose real code is not built
 * yet: each is a weak symbol that a real definition replaces.  A neutral
 * answer leaves the machine as it is.
 */
    .text
    .code64
    /* Confidential-guest start-up: not an SEV guest. */
    .weak confidential_guest_init
confidential_guest_init:
    ret

    .section .note.GNU-stack, "", @progbits
