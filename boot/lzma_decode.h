// The LZMA decoder: unpacks the payload's stream into the kernel area.
#pragma once

#include <stdint.h>

enum lzma_result : uint32_t {
    lzma_ok = 0,         // the stated size is out, or (size unknown) the end marker met
    lzma_data_error = 1, // input ran out, a distance before the output, or an
                         // end marker before the stated size
    lzma_too_large = 2,  // size unknown and the kernel area filled up before the end marker
};

// The header's size value for "unknown, ends at the end marker".
constexpr uint32_t lzma_size_unknown = 0xFFFFFFFF;

// Takes lc, lp and pb from lzma_state, the stream from payload_cursor and
// payload_remaining, the size from kernel_size; writes the output from
// kernel_area() and the probability words at lzma_workspace(). Stores the
// number of bytes written into *decoded_size when it returns.
extern "C" lzma_result lzma_decode(uint32_t* decoded_size);
