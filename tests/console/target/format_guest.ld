/*
 * The format guest: entry, code and constants in one segment at the
 * loader's link base, where the console runs on the board; an 8 KB stack
 * above it, outside the image.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(guest_entry)

SECTIONS
{
    .text 0x81800000 :
    {
        KEEP(*(.text.entry))            /* guest_entry: the first bytes */
        *(.text .text.*)
        *(.rodata .rodata.*)
    }
    guest_stack_top = ALIGN(., 8) + 0x2000;

    /* Nothing here clears BSS or copies data: there must be none. */
    .unexpected :
    {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* .scommon COMMON)
        *(.init_array .init_array.* .ctors .ctors.* .got .got.*)
    }
    ASSERT(SIZEOF(.unexpected) == 0, "format guest: writable data, which nothing sets up")

    /DISCARD/ :
    {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}
