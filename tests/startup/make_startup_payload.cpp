// make_startup_payload SIZE OUT: a payload of SIZE bytes for the start-up
// tests: the 13-byte header (properties 0x5d, 8 MiB dictionary, the body's
// length as the size), then a body of deterministic bytes. The body need
// not be a valid stream: these tests stop before anything decodes it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/usage.h"

namespace {

const char* const usage_text =
    "usage: make_startup_payload SIZE OUT\n"
    "Writes to OUT a payload of SIZE bytes (at least 13) for the start-up tests:\n"
    "an LZMA header, then deterministic bytes that need not decode.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return test_support::usage(usage_text, argc, argv);
    long size = std::strtol(argv[1], nullptr, 0);
    if (size < 13) {
        std::fprintf(stderr, "make_startup_payload: SIZE must be at least 13\n");
        return 2;
    }
    std::vector<uint8_t> p = {0x5d, 0x00, 0x00, 0x80, 0x00};
    uint64_t body = uint64_t(size - 13);
    for (int i = 0; i < 8; ++i)
        p.push_back(uint8_t(body >> (8 * i)));
    for (long i = 13; i < size; ++i)
        p.push_back(uint8_t(i * 7 + 3));
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(p.data(), 1, p.size(), f) != p.size() || std::fclose(f) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
