// Where a payload puts the decoder's workspace once it is linked into a
// boot image. The payload tool refuses properties whose workspace would run
// past the board's RAM; the image tests check the same arithmetic.
#pragma once

#include <stdint.h>

#include "boot/memory_map.h"

namespace image_sizing {

// Bytes that the loader's code and string area may take in front of the
// payload. The payload tool runs before (and without) the loader's own link,
// so it cannot know the exact figure; this bound is several times what the
// code needs, and an image whose code outgrew it would be measured against
// too small a stack_top, so keep it well above the real size.
constexpr uint64_t code_allowance = 0x10000;

constexpr uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// stack_top for a flat image of flat_size bytes (code, strings, payload).
constexpr uint64_t stack_top(uint64_t flat_size)
{
    return uint64_t(link_base_address) + align4(flat_size) + bss_size + stack_size;
}

constexpr uint64_t workspace_bytes(uint32_t lc, uint32_t lp)
{
    return 4 * uint64_t(lzma_workspace_words(lc, lp));
}

// One past the workspace's last byte.
constexpr uint64_t workspace_end(uint64_t flat_size, uint32_t lc, uint32_t lp)
{
    return stack_top(flat_size) + workspace_bytes(lc, lp);
}

// The workspace end for a payload of payload_size bytes, with the largest
// code area that the tool allows for.
constexpr uint64_t workspace_end_bound(uint64_t payload_size, uint32_t lc, uint32_t lp)
{
    return workspace_end(code_allowance + payload_size, lc, lp);
}

constexpr bool workspace_fits(uint64_t end) { return end <= ram_end_address; }

} // namespace image_sizing
