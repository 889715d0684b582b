// Runs the loader's decoder on a test's stream with buffers of exactly the
// sizes that the decoder may touch (so that AddressSanitizer, in the
// sanitized build, catches any access outside them), and records what a
// test looks at afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "stream_builder.h"
#include "tools/lzma/host_decoder.h"

namespace lzma_test {

struct decode_run {
    lzma_result result;
    uint32_t decoded;              // *decoded_size
    std::vector<uint8_t> out;      // the first `decoded` bytes of the area
    std::vector<uint32_t> probs;   // the whole workspace afterwards
    bool inputs_unchanged = true;  // BSS inputs as the caller set them
    bool probs_pointer_set = true; // lzma_state.probs is the workspace
};

inline host_lzma::properties to_host(properties p)
{
    return {p.lc, p.lp, p.pb};
}

// size_value is the header's size (lzma_size_unknown for "unknown");
// area_limit is the kernel area for an unknown size (ignored otherwise:
// the area is then exactly size_value bytes).
inline decode_run decode(properties p, uint32_t size_value, std::span<const uint8_t> stream,
                         uint32_t area_limit = 0)
{
    const std::size_t words = host_lzma::workspace_words(to_host(p));
    const std::size_t area_size = size_value == lzma_size_unknown ? area_limit : size_value;
    // Exact-size heap blocks: one byte more or less and the sanitizer sees it.
    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), in.get());
    std::unique_ptr<uint8_t[]> area(new uint8_t[area_size]);
    std::fill_n(area.get(), area_size, uint8_t(0xee));
    std::unique_ptr<uint32_t[]> ws(new uint32_t[words]);
    std::fill_n(ws.get(), words, 0xdeadbeefu);

    auto o = host_lzma::run_decoder(to_host(p), size_value, {in.get(), stream.size()}, {area.get(), area_size},
                                    {ws.get(), words});
    decode_run r{o.result, o.decoded, {}, {}};
    r.out.assign(area.get(), area.get() + std::min<std::size_t>(o.decoded, area_size));
    r.probs.assign(ws.get(), ws.get() + words);
    r.inputs_unchanged = payload_cursor == in.get() && payload_remaining == stream.size() &&
                         kernel_size == size_value && lzma_state.lc == p.lc && lzma_state.lp == p.lp &&
                         lzma_state.pb == p.pb;
    r.probs_pointer_set = lzma_state.probs == ws.get();
    return r;
}

// Every probability word within the range that adaptation keeps it in.
inline bool probs_in_range(const std::vector<uint32_t>& probs)
{
    for (uint32_t w : probs)
        if (w < 31 || w > 2017)
            return false;
    return true;
}

inline std::string hex(std::span<const uint8_t> bytes, std::size_t limit = 48)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        if (i)
            s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    if (bytes.size() > limit)
        s += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return s.empty() ? "(none)" : s;
}

inline std::vector<uint8_t> bytes_of(const std::string& s)
{
    return {s.begin(), s.end()};
}

} // namespace lzma_test
