// The memory map: every address and size that the loader uses is fixed
// when it is linked. boot/loader.ld defines the same values for the link.
// The one value that depends on the board's RAM is in boot/board_ram.h, so
// that the board emulator, which takes any RAM size, can use the rest.
#pragma once

#include <stdint.h>

// The boot ROM loads the image here; the kernel is unpacked over it.
constexpr uint32_t kernel_load_address = 0x80060000;
// Link address of the flat image: everything after start-up runs here.
constexpr uint32_t link_base_address = 0x81800000;
// The kernel may fill everything from its load address up to the loader.
constexpr uint32_t kernel_area_size = link_base_address - kernel_load_address;

constexpr uint32_t bss_size = 32;       // eight words
constexpr uint32_t stack_size = 0x2000; // 8 KB above BSS
constexpr uint32_t stack_reserve = 16;  // o32 argument area above the first sp

// Caches are handled in lines of this size; the geometry is never probed.
constexpr uint32_t cache_line_size = 32;

// KSEG0: unmapped and cached, physical = address - kseg0_base.
constexpr uint32_t kseg0_base = 0x80000000;

// UART, through KSEG1 (uncached).
constexpr uint32_t uart_thr_address = 0xb8020000; // transmit holding register
constexpr uint32_t uart_lsr_address = 0xb8020014; // line status register
constexpr uint32_t uart_lsr_thre = 0x20;          // transmit holding register empty

// lzma_workspace: the decoder's fixed probability groups, then 768 words
// for each of the 1 << (lc + lp) literal coders.
constexpr uint32_t lzma_fixed_probs = 1846;
constexpr uint32_t lzma_literal_coder_size = 0x300;
constexpr uint32_t lzma_workspace_words(uint32_t lc, uint32_t lp)
{
    return lzma_fixed_probs + (lzma_literal_coder_size << (lc + lp));
}
