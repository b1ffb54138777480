/*
 * Data that exists for firmware and loaders, not for the image's own code:
 * the image information block that the loader header points to, and the
 * SBAT metadata of the .sbat section.
 */
    .section .rodata.image_info, "a"
    .balign 16
    .globl image_info_block
image_info_block:
    .ascii "VqRn"                   /* magic */
    .long 16                        /* header length */
    .long 16                        /* total length */
    .long 0x8000000a                /* highest record type 10; indirect records understood */

    .section .sbat, "a"
    .globl sbat_text
sbat_text:
    .ascii "sbat,1,SBAT Version,sbat,1,SBAT metadata format version 1\n"
    .ascii "bootimage,1,Bootimage project,bootimage,1,mailto:security@bootimage.invalid\n"

    .section .note.GNU-stack, "", @progbits
