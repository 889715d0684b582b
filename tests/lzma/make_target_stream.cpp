// Writes a payload (13-byte header and stream) made by the test encoder
// and the kernel it must decode to, for boots in the board emulator:
//   make_target_stream LC LP PB BYTES OUT.lzma OUT.kernel
// The symbols mix literals (over many literal contexts), new matches near
// and far, short repeats and long repeats of all four distances, so that a
// decoder on the target walks every path with these properties.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "stream_builder.h"
#include "tests/support/usage.h"

namespace {

// A fixed generator: the same payload on every build.
struct xorshift {
    uint32_t s = 0x2545f491;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

const char* const usage_text =
    "usage: make_target_stream LC LP PB BYTES OUT.lzma OUT.kernel\n"
    "Writes a payload of BYTES decoded bytes, made by the test encoder with\n"
    "properties LC, LP and PB and mixing every kind of symbol, to OUT.lzma, and\n"
    "the bytes it decodes to, to OUT.kernel.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7)
        return test_support::usage(usage_text, argc, argv);
    const lzma_test::properties props{uint32_t(std::atoi(argv[1])), uint32_t(std::atoi(argv[2])),
                                      uint32_t(std::atoi(argv[3]))};
    const std::size_t size = std::strtoul(argv[4], nullptr, 0);

    lzma_test::stream_builder b(props);
    xorshift rng;
    std::size_t out = 0;
    while (out < size) {
        const std::size_t room = size - out;
        const uint32_t pick = rng.below(16);
        if (out < 16 || pick < 7) {
            b.literal(uint8_t(rng.next() >> 7));
            out += 1;
        } else if (pick < 11 && room >= 2) {
            const uint32_t len = 2 + rng.below(uint32_t(std::min<std::size_t>(room, 273) - 1));
            // Near distances mostly, and now and then one reaching far back.
            const uint32_t reach = pick == 10 ? uint32_t(out) : uint32_t(std::min<std::size_t>(out, 300));
            b.match(len, rng.below(reach));
            out += len;
        } else if (pick < 13) {
            b.short_repeat();
            out += 1;
        } else if (room >= 2) {
            const uint32_t len = 2 + rng.below(uint32_t(std::min<std::size_t>(room, 40) - 1));
            b.long_repeat(rng.below(4), len);
            out += len;
        }
    }
    std::vector<uint8_t> stream = b.finish();
    const std::vector<uint8_t>& kernel = b.expected();
    if (!b.valid() || kernel.size() != size) {
        std::fprintf(stderr, "make_target_stream: the symbols did not make %zu valid bytes\n", size);
        return 1;
    }

    std::vector<uint8_t> payload;
    payload.push_back(uint8_t((props.pb * 5 + props.lp) * 9 + props.lc));
    for (unsigned i = 0; i < 4; ++i)
        payload.push_back(uint8_t(0x00800000u >> (8 * i)));
    for (unsigned i = 0; i < 8; ++i)
        payload.push_back(uint8_t(uint64_t(size) >> (8 * i)));
    payload.insert(payload.end(), stream.begin(), stream.end());

    if (!write_file(argv[5], payload) || !write_file(argv[6], kernel)) {
        std::fprintf(stderr, "make_target_stream: cannot write %s or %s\n", argv[5], argv[6]);
        return 1;
    }
    return 0;
}
