/*
 * Second link: the boot image. Its one section and segment is the flat
 * image (loader.bin turned into an object by objcopy), at the load address.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
    .text 0x80060000 :
    {
        startup = .;                    /* the flat image's first byte */
        *(.text)
    }
}
