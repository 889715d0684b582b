// The decoder against liblzma: streams that liblzma makes from a corpus
// built here decode to exactly the input, with the size stated and with
// the size unknown (ended by the end marker).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode_harness.h"
#include "liblzma_corpus.h"
#include "stream_builder.h"

namespace lzma_test {
namespace {

// The label carries every setting of the encoding plus the input size, so a failure inside the
// nested loops below can be run again on its own.
std::string describe(const std::string& name, const encoding& e, std::size_t size)
{
    return name + " (" + std::to_string(size) + " bytes, lc " + std::to_string(e.lc) + " lp " +
           std::to_string(e.lp) + " pb " + std::to_string(e.pb) + " preset " + std::to_string(e.preset) +
           " dict " + std::to_string(e.dict_size) + ")";
}

// When one buffer is a prefix of the other, the result is the shorter length: 5 bytes that equal
// the start of 8 give 5. Equal buffers give their common size.
std::size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    // This form of mismatch takes no end for the second range, so the cut to n is what keeps it
    // inside b.
    return std::size_t(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
}

// Encodes `input` with liblzma and checks that our decoder gives it back,
// with the size stated and with the size unknown.
void check_round_trip(const std::string& name, const std::vector<uint8_t>& input, const encoding& e)
{
    const std::string what = describe(name, e, input.size());
    const auto stream = liblzma_encode(input, e);
    std::vector<uint8_t> reference;
    // A fatal assertion returns from this function only, so the loops in the tests go on to their
    // next combination. Checking the reference first tells trouble in the encoding apart from
    // trouble in our decoder.
    ASSERT_TRUE(liblzma_decode(stream, e, input.size(), reference)) << what;
    ASSERT_TRUE(reference == input) << what << ": liblzma itself differs";

    const properties p{e.lc, e.lp, e.pb};
    // The stream still ends with an end marker here, so lzma_ok is expected with the marker
    // present as well as the size.
    const auto known = decode(p, uint32_t(input.size()), stream);
    EXPECT_EQ(known.result, lzma_ok) << what << ", size stated";
    EXPECT_TRUE(known.out == input) << what << ", size stated: first difference at "
                                    << first_difference(known.out, input) << "\n  ours:     " << hex(known.out)
                                    << "\n  expected: " << hex(input);
    EXPECT_TRUE(probs_in_range(known.probs)) << what;

    // With no size stated, the end marker alone tells the decoder where the data stops.
    const auto unknown = decode(p, lzma_size_unknown, stream, uint32_t(input.size() + 1));
    EXPECT_EQ(unknown.result, lzma_ok) << what << ", size unknown";
    EXPECT_TRUE(unknown.out == input) << what << ", size unknown: first difference at "
                                      << first_difference(unknown.out, input);
}

// Each maker returns exactly `each` bytes, so the result is three times that: 16 KiB gives 49152
// bytes.
std::vector<uint8_t> mixed(std::size_t each)
{
    auto v = make_text(each, 1);
    auto b = make_binaries(each);
    auto r = make_runs(each, 2);
    v.insert(v.end(), b.begin(), b.end());
    v.insert(v.end(), r.begin(), r.end());
    return v;
}

TEST(LzmaCorpus, EveryPropertyLiblzmaEncodes)
{
    const auto input = mixed(16 << 10);
    // liblzma accepts lc + lp up to 4, which leaves 15 pairs, and with five values of pb 75 round
    // trips.
    for (uint32_t lc = 0; lc <= 4; ++lc)
        for (uint32_t lp = 0; lc + lp <= 4; ++lp)
            for (uint32_t pb = 0; pb <= 4; ++pb)
                check_round_trip("mixed", input, {lc, lp, pb, 6, 1u << 16});
}

TEST(LzmaCorpus, EveryPreset)
{
    // Each preset with its own dictionary (up to 64 MiB at 8 and 9).
    const auto input = mixed(160 << 10);
    for (uint32_t preset = 0; preset <= 9; ++preset) {
        // Only dict_size is taken from these options; the preset number itself goes on to the
        // encoder. Preset 0 has a 256 KiB dictionary, less than the 480 KiB of input, so there the
        // window has to slide.
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, preset);
        check_round_trip("mixed", input, {1, 2, 2, preset, opt.dict_size});
    }
    check_round_trip("mixed, extreme", input, {3, 0, 2, 6 | LZMA_PRESET_EXTREME, 1u << 20});
}

TEST(LzmaCorpus, DictionarySizes)
{
    auto input = make_binaries(2 << 20);
    auto text = make_text(1 << 20, 5);
    input.insert(input.end(), text.begin(), text.end());
    input.insert(input.end(), input.begin(), input.begin() + (512 << 10)); // a far repeat
    // The repeated 512 KiB lie 3 MiB after their first copy, so only the 8 and 64 MiB dictionaries
    // can reach back to it.
    for (uint32_t dict : {4u << 10, 64u << 10, 1u << 20, 8u << 20, 64u << 20})
        check_round_trip("binaries and text", input, {1, 2, 2, 1, dict});
}

TEST(LzmaCorpus, KindsAndSizes)
{
    // Size 0 makes a stream with no data before its end marker. The empty braces select the
    // defaults of encoding.
    for (std::size_t size : {0, 1, 2, 3, 4, 5, 17, 255, 256, 4096, 65537})
        check_round_trip("text", make_text(size, size), {});
    // Random bytes hardly compress, so the stream can outgrow its input; the encoder's buffer of
    // one and a half times the input plus 1024 bytes allows for that.
    for (std::size_t size : {1, 300, 70000})
        check_round_trip("random", make_random(size, size), {});
    check_round_trip("runs", make_runs(256 << 10, 3), {});
    check_round_trip("binaries", make_binaries(256 << 10), {0, 2, 0, 6, 1u << 20});
    check_round_trip("binaries, 1 MiB", make_binaries((1 << 20) + 7), {1, 2, 2, 6, 8u << 20});
    check_round_trip("binaries, 5 MiB", make_binaries(5 << 20), {1, 2, 2, 2, 8u << 20});
}

// Wide literal contexts (lc + lp up to 12), which liblzma does not encode,
// from the stream builder with a plain greedy matcher.
std::vector<uint8_t> build_greedy(const std::vector<uint8_t>& input, properties p)
{
    stream_builder b(p);
    // A later position overwrites an earlier one, so a lookup finds the most recent recorded
    // place.
    std::unordered_map<uint32_t, std::size_t> last; // 3-byte key -> position
    std::size_t i = 0;
    while (i < input.size()) {
        std::size_t len = 0;
        std::size_t dist = 0;
        // The last two bytes cannot start a key, so they become literals unless a match already
        // covers them.
        if (i + 3 <= input.size()) {
            const uint32_t key = uint32_t(input[i]) << 16 | uint32_t(input[i + 1]) << 8 | input[i + 2];
            auto it = last.find(key);
            if (it != last.end()) {
                const std::size_t from = it->second;
                // The source may run into the bytes being matched: in six equal bytes, position 1
                // matches position 0 with length 5. The limit of 273 is the longest match LZMA can
                // code.
                while (i + len < input.size() && len < 273 && input[from + len] == input[i + len])
                    ++len;
                // Distances count from zero, so 0 means the byte just before.
                dist = i - from - 1;
            }
            // Recorded after the lookup, or the position would find itself. Positions skipped
            // inside a match are not recorded.
            last[key] = i;
        }
        if (len >= 3) {
            // reps() is compared with the distance plus one, while match() takes the zero-based
            // distance.
            if (dist + 1 == b.reps()[0])
                b.long_repeat(0, uint32_t(len));
            else
                b.match(uint32_t(len), uint32_t(dist));
            i += len;
        } else {
            b.literal(input[i++]);
        }
    }
    return b.finish();
}

TEST(LzmaCorpus, WideContextsFromTheStreamBuilder)
{
    auto input = make_text(20000, 7);
    auto bin = make_binaries(20000);
    input.insert(input.end(), bin.begin(), bin.end());
    // The literal table holds 0x300 << (lc + lp) probabilities, so lc 8 with lp 4 needs 3145728,
    // the most the format allows.
    for (properties p : {properties{8, 4, 4}, properties{5, 3, 0}, properties{0, 4, 2}, properties{8, 0, 1},
                         properties{6, 4, 3}, properties{4, 4, 4}}) {
        const auto stream = build_greedy(input, p);
        const auto r = decode(p, uint32_t(input.size()), stream);
        EXPECT_EQ(r.result, lzma_ok) << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb;
        EXPECT_TRUE(r.out == input) << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb
                                    << ": first difference at " << first_difference(r.out, input);
        EXPECT_TRUE(probs_in_range(r.probs));
    }
}

} // namespace
} // namespace lzma_test
