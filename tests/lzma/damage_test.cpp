// Damaged input, with the decoder under the address and undefined-behaviour
// sanitizers and every buffer of exact size: for small streams, every cut
// point and single-byte changes. The decoder must end with ok or data error
// (too large only when the size is unknown), stay inside the input, the
// output area and the workspace, keep every probability within 31..2017,
// and for a cut stream write only a prefix of the true output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_harness.h"
#include "liblzma_corpus.h"
#include "stream_builder.h"

namespace lzma_test {
namespace {

struct sample {
    std::string name;
    properties props;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> content;
    std::vector<uint8_t> flip_masks;
    std::size_t flip_step;
};

std::vector<sample> samples()
{
    std::vector<sample> s;
    auto from_liblzma = [&](std::string name, std::vector<uint8_t> input, encoding e) {
        s.push_back({std::move(name), {e.lc, e.lp, e.pb}, liblzma_encode(input, e), input, {0x01, 0x80, 0xff}, 1});
    };
    from_liblzma("text", make_text(300, 11), {3, 0, 2, 6, 1 << 16});
    from_liblzma("binaries", make_binaries(400), {1, 2, 2, 6, 1 << 16});
    from_liblzma("runs", make_runs(2000, 4), {0, 4, 0, 6, 1 << 16});
    from_liblzma("random", make_random(120, 5), {4, 0, 4, 6, 1 << 16});

    // Every kind of symbol, from the test encoder.
    stream_builder b({2, 1, 1});
    b.literals("range decoder, ").match(5, 3).literals("xy").short_repeat().long_repeat(1, 4);
    b.match(12, 0).literal('!').long_repeat(2, 3).long_repeat(3, 20).match(40, 17).literals("end");
    b.match(3, 40);
    s.push_back({"symbols", {2, 1, 1}, {}, b.expected(), {0x01, 0x80, 0xff}, 1});
    s.back().stream = b.finish();

    // The widest workspace; costly to set up, so fewer changes.
    stream_builder w({8, 4, 4});
    w.literals("wide contexts, wide contexts").match(9, 14).literals("!?");
    s.push_back({"lc 8 lp 4", {8, 4, 4}, {}, w.expected(), {0xff}, 3});
    s.back().stream = w.finish();
    return s;
}

bool is_prefix(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(LzmaDamage, EveryCutPoint)
{
    for (const auto& s : samples()) {
        const uint32_t size = uint32_t(s.content.size());
        bool seen_ok = false;
        for (std::size_t cut = 0; cut <= s.stream.size(); ++cut) {
            const std::vector<uint8_t> in(s.stream.begin(), s.stream.begin() + cut);
            const auto r = decode(s.props, size, in);
            const std::string what = s.name + ", cut at " + std::to_string(cut) + " of " +
                                     std::to_string(s.stream.size()) + "\n  stream " + hex(in) + "\n  out " + hex(r.out);
            ASSERT_TRUE(r.result == lzma_ok || r.result == lzma_data_error) << what;
            ASSERT_TRUE(is_prefix(r.out, s.content)) << what;
            ASSERT_TRUE(probs_in_range(r.probs)) << what;
            ASSERT_TRUE(r.inputs_unchanged) << what;
            // Once long enough it decodes, and from then on it stays so.
            if (seen_ok) {
                ASSERT_EQ(r.result, lzma_ok) << what;
            }
            if (r.result == lzma_ok) {
                seen_ok = true;
                ASSERT_EQ(r.out, s.content) << what;
            }
            // The same cut with the size unknown, one byte of room for the marker.
            const auto u = decode(s.props, lzma_size_unknown, in, size + 1);
            ASSERT_TRUE(u.result == lzma_ok || u.result == lzma_data_error) << what;
            ASSERT_TRUE(is_prefix(u.out, s.content)) << what;
            ASSERT_TRUE(probs_in_range(u.probs)) << what;
        }
        EXPECT_TRUE(seen_ok) << s.name;
    }
}

TEST(LzmaDamage, SingleByteChanges)
{
    for (const auto& s : samples()) {
        const uint32_t size = uint32_t(s.content.size());
        for (std::size_t at = 0; at < s.stream.size(); at += s.flip_step) {
            for (uint8_t mask : s.flip_masks) {
                auto in = s.stream;
                in[at] ^= mask;
                const std::string what = s.name + ", byte " + std::to_string(at) + " ^ " + std::to_string(mask) +
                                         "\n  stream " + hex(in);
                const auto r = decode(s.props, size, in);
                ASSERT_TRUE(r.result == lzma_ok || r.result == lzma_data_error) << what;
                ASSERT_LE(r.decoded, size) << what;
                if (r.result == lzma_ok) {
                    ASSERT_EQ(r.decoded, size) << what;
                }
                ASSERT_TRUE(probs_in_range(r.probs)) << what;
                // The first byte never matters.
                if (at == 0) {
                    ASSERT_EQ(r.result, lzma_ok) << what;
                    ASSERT_EQ(r.out, s.content) << what;
                }
                const auto u = decode(s.props, lzma_size_unknown, in, size + 8);
                ASSERT_LE(u.decoded, size + 8) << what;
                ASSERT_TRUE(probs_in_range(u.probs)) << what;
                if (u.result == lzma_too_large) {
                    ASSERT_EQ(u.decoded, size + 8) << what;
                }
            }
        }
    }
}

} // namespace
} // namespace lzma_test
