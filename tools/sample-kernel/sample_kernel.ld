/* The sample kernel: one flat run of bytes at the kernel's load address,
 * its entry first. */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

SECTIONS
{
    .text 0x80060000 :
    {
        KEEP(*(.text.entry))            /* kernel_entry: the first byte */
        *(.text .text.*)
        *(.rodata .rodata.*)
    }

    /DISCARD/ :
    {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*)
    }
}
