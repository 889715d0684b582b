// What the loader accepts of a payload, stated once. The boot sequence
// refuses by these rules on the board; the host tools (mkpayload,
// lzma-decode, image-fit) refuse by the same ones before an image is built
// or flashed, and quote the loader's own texts for it.
#pragma once

#include <stdint.h>

#include "boot/lzma_decode.h"
#include "boot/memory_map.h"

// Properties bytes from this value on encode no valid (lc, lp, pb).
constexpr uint32_t lzma_props_limit = 9 * 5 * 5;

// The decoder's probability table, from stack_top upward, must end inside
// the board's RAM (ram_end: one past its last byte, as a KSEG0 address).
// stack_top lies above link_base by at most the kernel area, BSS and the
// stack, and the table takes at most 12.6 MB, so the sum cannot wrap.
constexpr bool lzma_workspace_fits(uint32_t stack_top, uint32_t lc, uint32_t lp, uint64_t ram_end)
{
    uint32_t end = stack_top + 4 * lzma_workspace_words(lc, lp);
    return end <= ram_end;
}

// A stated size must leave the loader in one piece (area_limit bytes from
// the load address), and an empty kernel has nothing to start. The all-ones
// size ("unknown") is bounded by the decoder instead, and what it decoded
// by kernel_decoded_acceptable.
constexpr bool kernel_size_acceptable(uint32_t size, uint32_t area_limit)
{
    if (size == lzma_size_unknown)
        return true;
    return size != 0 && size <= area_limit;
}

// A stream of unknown size must have left a kernel of at least one byte.
constexpr bool kernel_decoded_acceptable(uint32_t decoded)
{
    return decoded != 0;
}

// The loader's verdicts, in its string area (boot_sequence.cpp); the host
// tools print them without the line end.
extern "C" {
extern const char msg_bad_props[];  // properties byte or workspace refused
extern const char msg_bad_size[];   // kernel_size_acceptable or kernel_decoded_acceptable said no
extern const char msg_failed[];     // the decoder's result follows it on the line
extern const char msg_data_error[]; // lzma_data_error
extern const char msg_too_large[];  // lzma_too_large
extern const char msg_done[];       // lzma_ok
}
