// Test inputs made on the spot (text, random bytes, runs, this machine's own
// binaries) and liblzma as the reference encoder and decoder of raw LZMA
// streams (the part after the 13-byte header).
#pragma once

#include <lzma.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/liblzma_alone.h"

namespace lzma_test {

struct rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

inline std::vector<uint8_t> make_text(std::size_t n, uint64_t seed)
{
    static const char* words[] = {"the", "loader", "kernel", "unpacks", "into", "memory", "at", "boot", "a", "an",
                                  "of", "stream", "range", "decoder", "literal", "match", "repeat", "distance",
                                  "cache", "line", "serial", "console", "\n", ", ", ". "};
    rng r{seed};
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char* w = words[r.next() % (sizeof words / sizeof *words)];
        for (const char* c = w; *c && v.size() < n; ++c)
            v.push_back(uint8_t(*c));
        if (v.size() < n)
            v.push_back(' ');
    }
    return v;
}

inline std::vector<uint8_t> make_random(std::size_t n, uint64_t seed)
{
    rng r{seed};
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(r.next() >> 7);
    return v;
}

// Long runs of one byte and short repeated patterns.
inline std::vector<uint8_t> make_runs(std::size_t n, uint64_t seed)
{
    rng r{seed};
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const uint32_t kind = r.next() % 3;
        const std::size_t len = 1 + r.next() % 5000;
        const uint8_t a = uint8_t(r.next());
        const uint8_t b = uint8_t(r.next());
        for (std::size_t i = 0; i < len && v.size() < n; ++i)
            v.push_back(kind == 0 ? a : kind == 1 ? (i & 1 ? a : b) : uint8_t(a + i % 7));
    }
    return v;
}

// Real machine code and data: this test's own executable, then the C
// library and a few standard programs, up to n bytes.
inline std::vector<uint8_t> make_binaries(std::size_t n)
{
    std::vector<uint8_t> v;
    for (const char* path : {"/proc/self/exe", "/lib/x86_64-linux-gnu/libc.so.6", "/usr/bin/cmake", "/usr/bin/ls",
                             "/bin/sh", "/usr/bin/env"}) {
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (std::size_t i = 0; i < d.size() && v.size() < n; ++i)
            v.push_back(d[i]);
        if (v.size() >= n)
            break;
    }
    // Should the machine lack the files, fill up with text rather than fail.
    if (v.size() < n) {
        auto t = make_text(n - v.size(), 99);
        v.insert(v.end(), t.begin(), t.end());
    }
    return v;
}

struct encoding {
    uint32_t lc = 3;
    uint32_t lp = 0;
    uint32_t pb = 2;
    uint32_t preset = 6;
    uint32_t dict_size = 1u << 20;
};

// A raw LZMA1 stream (what follows a .lzma header) that ends with the end
// marker, as liblzma writes it.
inline std::vector<uint8_t> liblzma_encode(const std::vector<uint8_t>& input, const encoding& e)
{
    lzma_options_lzma opt = test_support::lzma_options(e.lc, e.lp, e.pb, e.dict_size, e.preset);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK)
        throw std::runtime_error("lzma_raw_encoder refused the options");
    std::vector<uint8_t> out(input.size() + input.size() / 2 + 1024);
    s.next_in = input.data();
    s.avail_in = input.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    if (r != LZMA_STREAM_END)
        throw std::runtime_error("liblzma encoding failed");
    return out;
}

// liblzma's reading of a raw stream; false when it rejects it.
inline bool liblzma_decode(const std::vector<uint8_t>& stream, const encoding& e, std::size_t size,
                           std::vector<uint8_t>& out)
{
    lzma_options_lzma opt = test_support::lzma_options(e.lc, e.lp, e.pb, e.dict_size);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK)
        return false;
    out.assign(size + 1, 0);
    s.next_in = stream.data();
    s.avail_in = stream.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return r == LZMA_STREAM_END;
}

} // namespace lzma_test
