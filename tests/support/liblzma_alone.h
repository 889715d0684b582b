// liblzma for the tests: LZMA options from lc, lp, pb and a dictionary, and
// payloads made by its .lzma encoder, the 13-byte header (with all ones for
// the size, as the encoder writes it) and a stream that ends in an end marker.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace test_support {

inline lzma_options_lzma lzma_options(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dict_size,
                                      uint32_t preset = 6)
{
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset))
        throw std::runtime_error("liblzma refused the preset");
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.dict_size = dict_size;
    return opt;
}

inline std::vector<uint8_t> lzma_alone_compress(std::span<const uint8_t> data, const lzma_options_lzma& opt)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK)
        throw std::runtime_error("liblzma's .lzma encoder refused the options");
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 65536);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    if (r != LZMA_STREAM_END)
        throw std::runtime_error("liblzma's .lzma encoder failed");
    return out;
}

// The header's 64-bit size, little-endian at offset 5.
inline void lzma_header_set_size(std::vector<uint8_t>& payload, uint64_t size)
{
    for (unsigned i = 0; i < 8; ++i)
        payload.at(5 + i) = static_cast<uint8_t>(size >> (8 * i));
}

} // namespace test_support
