// make-test-payload OUT SIZE: a stand-in payload of SIZE bytes for the
// image layout tests. A 13-byte LZMA header (lc 1, lp 2, pb 2, 8 MiB
// dictionary, a kernel size) and then pseudo-random bytes, so that a
// payload placed one byte off never matches by accident. The image is
// never booted, so the stream need not decode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/usage.h"

namespace {

const char* const usage_text =
    "usage: make-test-payload OUT SIZE\n"
    "Writes to OUT a stand-in payload of SIZE bytes (at least 13) for the image\n"
    "layout tests: an LZMA header, then pseudo-random bytes that do not decode.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return test_support::usage(usage_text, argc, argv);
    const unsigned long size = std::strtoul(argv[2], nullptr, 0);
    if (size < 13) {
        std::fprintf(stderr, "make-test-payload: SIZE must be at least 13\n");
        return 2;
    }
    std::vector<uint8_t> bytes(size);
    const uint32_t dict = 0x00800000;
    const uint64_t kernel = uint64_t(size) * 3;
    bytes[0] = 0x6d;
    for (int i = 0; i < 4; ++i)
        bytes[1 + i] = uint8_t(dict >> (8 * i));
    for (int i = 0; i < 8; ++i)
        bytes[5 + i] = uint8_t(kernel >> (8 * i));
    uint32_t x = 0x9e3779b9u ^ uint32_t(size);
    for (unsigned long i = 13; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = uint8_t(x >> 24);
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
