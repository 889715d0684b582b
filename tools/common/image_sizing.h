// Where a payload puts the decoder's workspace once it is linked into a
// boot image, for the host tools that judge a payload before its image
// exists (mkpayload, lzma-decode). What fits is boot/payload_rules.h's
// rule; this only places the payload.
#pragma once

#include <stdint.h>

#include "boot/board_ram.h"
#include "boot/memory_map.h"
#include "boot/payload_rules.h"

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

// The highest stack_top that a payload of payload_size bytes can get: behind
// the largest code area that the tools allow for.
constexpr uint64_t stack_top_bound(uint64_t payload_size)
{
    return stack_top(code_allowance + payload_size);
}

// The workspace end for a payload of payload_size bytes, for messages.
constexpr uint64_t workspace_end_bound(uint64_t payload_size, uint32_t lc, uint32_t lp)
{
    return stack_top_bound(payload_size) + workspace_bytes(lc, lp);
}

// Whether the loader will find room for the workspace of lc and lp behind a
// payload of payload_size bytes, on a board whose RAM ends at ram_end. No
// image holds a payload larger than the kernel area (the image as loaded
// stays below link_base), which also keeps stack_top a 32-bit address.
constexpr bool payload_fits(uint64_t payload_size, uint32_t lc, uint32_t lp, uint64_t ram_end = ram_end_address)
{
    return payload_size <= kernel_area_size &&
           lzma_workspace_fits(static_cast<uint32_t>(stack_top_bound(payload_size)), lc, lp, ram_end);
}

} // namespace image_sizing
