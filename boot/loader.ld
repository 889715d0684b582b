/*
 * First link: the loader at its link address, with the payload inside it.
 * The flat image is .text from link_base to payload_end; BSS, the stack
 * and lzma_workspace follow it but take no bytes in the image.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
    link_base = 0x81800000;             /* where all but start-up runs */

    .text link_base : SUBALIGN(4)
    {
        KEEP(*(.text.entry))            /* startup: the image's first bytes */
        *(.text .text.*)
        code_end = .;                   /* end of the last routine */
        . = ALIGN(4);
        strings_start = .;
        KEEP(*(SORT_BY_NAME(.rodata.strings.*)))  /* string area, in order */
        . = ALIGN(4);
        payload_start = .;              /* 13-byte header, then LZMA stream */
        KEEP(*(.payload))
        payload_end = .;                /* one past the flat image's last byte */
    }

    bss_start = ALIGN(payload_end, 4);  /* eight words, zeroed by startup */
    bss_end = bss_start + 32;
    stack_top = bss_end + 0x2000;       /* 8 KB stack; lzma_workspace above */

    /* The BSS words, in their fixed order (boot/bss.h). */
    payload_remaining = bss_start + 0;
    payload_cursor    = bss_start + 4;
    lzma_state        = bss_start + 8;  /* lc, lp, pb, probs */
    kernel_size       = bss_start + 24;
    kernel_load_addr  = bss_start + 28;

    /*
     * The image holds code, strings and payload and nothing else: data,
     * other constants or compiler-made BSS would break the layout.
     */
    .unexpected :
    {
        *(.rodata .rodata.* .data .data.* .sdata .sdata.* .bss .bss.*)
        *(.sbss .sbss.* .scommon COMMON .lit4 .lit8 .got .got.* .rel.*)
    }
    ASSERT(SIZEOF(.unexpected) == 0, "loader: data outside the string area")

    /DISCARD/ :
    {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}
