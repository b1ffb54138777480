/*
 * Link of the protected-mode part of the image.  Offsets are from _head,
 * the 32-bit entry; the image builder puts this part right after the
 * real-mode setup, so file offset = setup size + offset.
 *
 * Layout: the entries, the compressed payload, code and read-only data,
 * the SBAT page, initialised data, then (in memory only) zero-initialised
 * data with the boot stack, and the page-table pages.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry32)

SECTIONS
{
    . = 0;
    .head.text : {
        KEEP(*(.head.text))
    }
    ASSERT(entry64 == 0x200, "entry64 must lie 0x200 after the 32-bit entry")

    .payload : {
        compressed_payload = .;
        KEEP(*(.payload))
        compressed_payload_end = .;
    }

    .text : {
        KEEP(*(.text.relocated))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        build_copy_offset = .;
        LONG(footprint_size - image_end)
        image_footprint_size = .;
        LONG(footprint_size)
    }
    . = ALIGN(4096);
    _etext = .;

    .sbat : {
        sbat_start = .;
        KEEP(*(.sbat))
        . = ALIGN(4096);
        sbat_end = .;
    }

    .data : {
        data_start = .;
        KEEP(*(.data.entry))
        *(.data .data.*)
        . = ALIGN(4096);
        image_copy_end = .;
    }

    .bss (NOLOAD) : {
        image_bss_start = .;
        . += 0x4000;
        loader_stack_top = .;
        *(.bss.first)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4096);
        image_bss_end = .;
    }
    .page_tables (NOLOAD) : {
        page_table_area = .;
        . += 32 * 4096;
        spare_top_table_page = .;
        . += 4096;
    }
    image_end = .;

    /*
     * footprint_size: the bytes the image claims from its aligned run
     * address.  The image copies itself to the end of that range and the
     * kernel is decompressed from its start upward, in place over the
     * copy's payload, so:
     *  - the decompressed data plus zstd's in-place margin must end below
     *    the end of the frame in the copy (the margin comes from the
     *    packer);
     *  - the copy must start above the whole image as loaded, so that the
     *    self-copy and the boot stack never overwrite bytes not yet copied;
     *  - the kernel's memory extent must fit.
     */
    footprint_size = ALIGN(MAX(MAX(payload_decompressed_length_value
                                   + payload_decompression_margin_value
                                   + image_end - (compressed_payload_end - 4),
                                   image_end + image_copy_end),
                               kernel_mem_extent_value), 4096);

    /DISCARD/ : {
        *(.eh_frame*) *(.note*) *(.comment*) *(.interp) *(.gnu.hash) *(.hash)
        *(.dynsym) *(.dynstr) *(.gnu.version*)
    }
    .dynamic : { *(.dynamic) }
    .rela.dyn : { *(.rela.*) }
    .got : { *(.got) *(.got.plt) }
}

ASSERT(SIZEOF(.rela.dyn) == 0, "the image must need no run-time relocation")
ASSERT(SIZEOF(.got) <= 24, "the image must need no GOT entries")
ASSERT(relocated_continue >= compressed_payload_end, "code must follow the payload")
ASSERT(image_end < 0x80000000, "the image is too large")
