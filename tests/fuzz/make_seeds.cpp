// lzma_fuzz_make_seeds DIR: writes the fuzz target's seed corpus, small
// .lzma files made by liblzma: text, machine code, runs and random bytes,
// under several lc/lp/pb, with the size stated and unknown, and a few built
// by hand.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/liblzma_alone.h"
#include "tests/support/usage.h"

namespace {

std::vector<uint8_t> sample(int kind, std::size_t n)
{
    std::vector<uint8_t> v;
    uint32_t x = 2463534242u + uint32_t(kind);
    if (kind == 1) {
        std::ifstream f("/proc/self/exe", std::ios::binary);
        v.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        v.resize(std::min(v.size(), n));
        return v;
    }
    const char* text = "the loader unpacks the kernel into memory and starts it; ";
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        switch (kind) {
        case 0: v.push_back(uint8_t(text[i % 57])); break;
        case 2: v.push_back(uint8_t((i / 300) * 37)); break;
        default: v.push_back(uint8_t(x)); break;
        }
    }
    return v;
}

bool write_seed(const std::string& path, const std::vector<uint8_t>& input, uint32_t lc, uint32_t lp, uint32_t pb,
                bool size_stated)
{
    std::vector<uint8_t> out;
    try {
        out = test_support::lzma_alone_compress(input, test_support::lzma_options(lc, lp, pb, 1u << 16));
    } catch (const std::exception&) {
        return false;
    }
    if (size_stated) // the header of a payload: the real size, not all ones
        test_support::lzma_header_set_size(out, input.size());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return bool(f);
}

const char* const usage_text =
    "usage: lzma_fuzz_make_seeds DIR\n"
    "Writes the LZMA fuzz target's seed corpus into DIR, an existing directory:\n"
    "small .lzma files made by liblzma from text, machine code, runs and random\n"
    "bytes under several lc, lp and pb, with the size stated and unknown, and a\n"
    "few headers with wide literal contexts built by hand.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || test_support::asks_for_help(argc, argv))
        return test_support::usage(usage_text, argc, argv);
    const std::string dir = argv[1];
    const uint32_t props[][3] = {{3, 0, 2}, {1, 2, 2}, {0, 4, 0}, {4, 0, 4}, {0, 0, 0}, {2, 2, 1}};
    const std::size_t sizes[] = {0, 1, 40, 700, 4000};
    int n = 0;
    for (int kind = 0; kind < 4; ++kind)
        for (std::size_t size : sizes)
            for (const auto& p : props) {
                const auto input = sample(kind, size);
                for (bool stated : {true, false}) {
                    const std::string path = dir + "/seed-" + std::to_string(n++) + ".lzma";
                    if (!write_seed(path, input, p[0], p[1], p[2], stated)) {
                        std::fprintf(stderr, "make_seeds: %s: cannot write\n", path.c_str());
                        return 1;
                    }
                }
            }
    // Wide contexts, which liblzma does not make: a header with lc 8 lp 4 pb 4
    // and a stream of five bytes (nothing decoded at size 0) and more.
    for (uint32_t size : {0u, 16u}) {
        std::vector<uint8_t> f = {224, 0, 0, 1, 0, uint8_t(size), 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78,
                                  0x9a, 0xbc, 0xde, 0xf0};
        std::ofstream out(dir + "/seed-wide-" + std::to_string(size) + ".lzma", std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    return 0;
}
