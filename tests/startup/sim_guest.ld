OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)
SECTIONS
{
    link_base = 0x81800000;
    .text link_base : { *(.text) }
    bss_start = ALIGN(payload_end, 4);
    bss_end = bss_start + 32;
    stack_top = bss_end + 0x2000;
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) }
}
