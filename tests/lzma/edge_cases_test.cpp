// The decoder's decisions reached one by one with streams from the test's
// own encoder: set-up, literals, matched literals, matches, repeats, the
// distance check, the cut at out_size, the end marker and the final test.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decode_harness.h"
#include "stream_builder.h"

namespace lzma_test {
namespace {

constexpr properties default_props{3, 0, 2};
constexpr uint32_t unknown = lzma_size_unknown;

using symbols = std::function<void(stream_builder&)>;

struct stream_case {
    const char* name;
    properties props;
    symbols build;
    uint32_t size_value; // header size; `unknown` for all ones
    uint32_t area_limit; // kernel area when the size is unknown
    lzma_result result;
    std::string out;     // the bytes written, exactly
};

std::string describe(const stream_case& c, const std::vector<uint8_t>& stream, const decode_run& r)
{
    return std::string(c.name) + "\n  stream:   " + hex(stream) + "\n  expected: " +
           host_lzma::result_name(c.result) + ", " + hex(bytes_of(c.out)) + "\n  got:      " +
           host_lzma::result_name(r.result) + ", " + hex(r.out) + " (decoded_size " + std::to_string(r.decoded) + ")";
}

void run_cases(const std::vector<stream_case>& cases)
{
    for (const auto& c : cases) {
        stream_builder b(c.props);
        c.build(b);
        const auto stream = b.finish();
        const auto r = decode(c.props, c.size_value, stream, c.area_limit);
        const std::string what = describe(c, stream, r);
        EXPECT_EQ(r.result, c.result) << what;
        EXPECT_EQ(r.out, bytes_of(c.out)) << what;
        EXPECT_EQ(r.decoded, c.out.size()) << what;
        EXPECT_TRUE(r.inputs_unchanged) << what;
        EXPECT_TRUE(r.probs_pointer_set) << what;
        EXPECT_TRUE(probs_in_range(r.probs)) << what;
    }
}

// ------------------------------------------------------------ set-up

TEST(LzmaSetup, ShortStreamsFailDuringInitialisation)
{
    // Five bytes start the range decoder; anything shorter fails whatever
    // the size, and with size 0 five bytes are all that is read.
    struct {
        std::vector<uint8_t> stream;
        uint32_t size_value;
        lzma_result result;
    } cases[] = {
        {{}, 0, lzma_data_error},
        {{0}, 0, lzma_data_error},
        {{0, 0, 0, 0}, 0, lzma_data_error},
        {{0, 0, 0, 0}, 10, lzma_data_error},
        {{0, 0, 0}, unknown, lzma_data_error},
        {{0, 0, 0, 0, 0}, 0, lzma_ok},
        {{0xff, 0xff, 0xff, 0xff, 0xff}, 0, lzma_ok},
    };
    for (const auto& c : cases) {
        const auto r = decode(default_props, c.size_value, c.stream, 64);
        EXPECT_EQ(r.result, c.result) << "stream " << hex(c.stream) << " size " << c.size_value;
        EXPECT_EQ(r.decoded, 0u) << "stream " << hex(c.stream);
    }
}

TEST(LzmaSetup, WorkspaceIsFilledWithOneHalfForEveryProperty)
{
    // Sizes of the workspace from the smallest to the largest (lc + lp = 12).
    const properties props[] = {{0, 0, 0}, {1, 2, 2}, {3, 0, 2}, {8, 4, 4}, {0, 4, 1}, {4, 0, 3}};
    for (auto p : props) {
        const auto r = decode(p, 0, std::vector<uint8_t>{0, 1, 2, 3, 4});
        const std::size_t words = 1846 + (std::size_t(768) << (p.lc + p.lp));
        ASSERT_EQ(r.probs.size(), words);
        EXPECT_EQ(r.result, lzma_ok);
        std::size_t not_half = 0;
        for (uint32_t w : r.probs)
            not_half += w != 1024;
        EXPECT_EQ(not_half, 0u) << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb;
        EXPECT_TRUE(r.probs_pointer_set);
    }
    EXPECT_EQ(host_lzma::workspace_words({8, 4, 4}), 3147574u);
    EXPECT_EQ(host_lzma::workspace_words({1, 2, 2}) * 4, 31960u);
}

TEST(LzmaSetup, FirstStreamByteIsIgnored)
{
    stream_builder b(default_props);
    b.literals("first byte");
    auto stream = b.finish();
    ASSERT_EQ(stream[0], 0);
    for (int first : {0x00, 0x01, 0x7f, 0xa5, 0xff}) {
        stream[0] = uint8_t(first);
        const auto r = decode(default_props, 10, stream);
        EXPECT_EQ(r.result, lzma_ok) << "first byte " << first;
        EXPECT_EQ(r.out, bytes_of("first byte")) << "first byte " << first;
    }
}

// ---------------------------------------------------------- literals

TEST(LzmaLiterals, PlainLiteralsUnderEveryContextWidth)
{
    // lc + lp up to 12, beyond what liblzma encodes.
    const std::string text = "Literal contexts: \x01\x80\xff\x7f and some text, twice. Literal contexts!";
    for (uint32_t lc = 0; lc <= 8; ++lc)
        for (uint32_t lp = 0; lp <= 4; ++lp)
            for (uint32_t pb : {0u, 4u}) {
                const properties p{lc, lp, pb};
                stream_builder b(p);
                b.literals(text);
                const auto stream = b.finish();
                const auto r = decode(p, uint32_t(text.size()), stream);
                EXPECT_EQ(r.result, lzma_ok) << "lc " << lc << " lp " << lp << " pb " << pb;
                EXPECT_EQ(r.out, bytes_of(text))
                    << "lc " << lc << " lp " << lp << " pb " << pb << "\n  stream " << hex(stream);
            }
}

// Words of literal coder `coder` (768 words from word 1846 + 768 * coder)
// that no longer hold 1024: plain tree (1..255) and matched trees (257..767).
struct coder_use {
    int plain = 0;
    int matched = 0;
};

coder_use used_words(const std::vector<uint32_t>& probs, std::size_t coder)
{
    coder_use u;
    const std::size_t first = 1846 + 768 * coder;
    for (std::size_t i = 1; i < 768; ++i)
        if (probs[first + i] != 1024)
            ++(i < 0x100 ? u.plain : u.matched);
    return u;
}

TEST(LzmaLiterals, ContextPicksTheCoder)
{
    // lc 1, lp 2: the sixth literal (out_pos 5) after 0xc3 takes context
    // ((5 & 3) << 1) + (0xc3 >> 7) = 3, the coder at word 4150. No other
    // literal here has context 3.
    const properties p{1, 2, 2};
    stream_builder b(p);
    b.literals(std::string("\x10\x20\x30\x40\xc3\x55", 6));
    const auto r = decode(p, 6, b.finish());
    ASSERT_EQ(r.result, lzma_ok);
    EXPECT_EQ(1846 + 768 * 3, 4150);
    const auto u = used_words(r.probs, 3);
    EXPECT_EQ(u.plain, 8);
    EXPECT_EQ(u.matched, 0);
    // The first literal always takes coder 0, and so does 0xc3 at out_pos 4
    // after 0x40: two paths of eight words that share only the root.
    EXPECT_EQ(used_words(r.probs, 0).plain, 15);
}

TEST(LzmaLiterals, MatchedLiteralFollowsTheByteAtRep0)
{
    // lc 8: the coder is the previous byte. After "AB" and a match of
    // distance 1 ("ABAB"), the next literal is matched against out[4 - 2]
    // = 'A' (0x41) in coder 'B', which nothing has used yet.
    struct {
        uint8_t byte;
        int matched_words; // decoded with the matched trees
        int plain_words;   // the rest, with the plain tree
    } cases[] = {
        {0xc1, 1, 7}, // differs at the first bit
        {0x41, 8, 0}, // agrees on all eight
        {0x40, 8, 0}, // differs at the last bit only
        {0x51, 4, 4}, // differs at the fourth bit
    };
    const properties p{8, 0, 0};
    for (const auto& c : cases) {
        stream_builder b(p);
        b.literals("AB").match(2, 1).literal(c.byte);
        const auto stream = b.finish();
        const auto r = decode(p, 5, stream);
        ASSERT_EQ(r.result, lzma_ok) << hex(stream);
        EXPECT_EQ(r.out, (std::vector<uint8_t>{'A', 'B', 'A', 'B', c.byte}));
        const auto u = used_words(r.probs, 'B');
        EXPECT_EQ(u.matched, c.matched_words) << "literal " << int(c.byte);
        EXPECT_EQ(u.plain, c.plain_words) << "literal " << int(c.byte);
    }
}

// ----------------------------------------------------------- matches

TEST(LzmaMatches, MatchesRepeatsAndTheDistanceCheck)
{
    const properties p = default_props;
    run_cases({
        {"new match at out_pos 0", p, [](auto& b) { b.match(2, 0); }, 10, 0, lzma_data_error, ""},
        {"distance out_pos fails", p, [](auto& b) { b.literals("PQR").match(5, 3); }, 20, 0, lzma_data_error, "PQR"},
        {"distance out_pos - 1 copies from the start", p, [](auto& b) { b.literals("PQR").match(5, 2); }, 8, 0,
         lzma_ok, "PQRPQRPQ"},
        {"distance 0, 273 bytes", p, [](auto& b) { b.literal('X').match(273, 0); }, 274, 0, lzma_ok,
         std::string(274, 'X')},
        {"copy cut at out_size", p, [](auto& b) { b.literal('X').match(273, 0); }, 100, 0, lzma_ok,
         std::string(100, 'X')},
        {"length 18 (long coder)", p, [](auto& b) { b.literals("ab").match(18, 1); }, 20, 0, lzma_ok,
         "abababababababababab"},
        {"length 10 (middle coder)", p, [](auto& b) { b.literals("abc").match(10, 2); }, 13, 0, lzma_ok,
         "abcabcabcabca"},
        {"short repeat at out_pos 0", p, [](auto& b) { b.short_repeat(); }, 10, 0, lzma_data_error, ""},
        {"long rep0 at out_pos 0", p, [](auto& b) { b.long_repeat(0, 2); }, 10, 0, lzma_data_error, ""},
        {"long rep1 at out_pos 0", p, [](auto& b) { b.long_repeat(1, 2); }, 10, 0, lzma_data_error, ""},
        {"long rep2 at out_pos 0", p, [](auto& b) { b.long_repeat(2, 2); }, 10, 0, lzma_data_error, ""},
        {"long rep3 at out_pos 0", p, [](auto& b) { b.long_repeat(3, 2); }, 10, 0, lzma_data_error, ""},
        {"short repeat", p, [](auto& b) { b.literal('A').short_repeat(); }, 2, 0, lzma_ok, "AA"},
        {"long rep1, still 1", p, [](auto& b) { b.literal('A').long_repeat(1, 2); }, 3, 0, lzma_ok, "AAA"},
        {"long rep3, still 1", p, [](auto& b) { b.literals("AB").long_repeat(3, 4); }, 6, 0, lzma_ok, "ABBBBB"},
        {"short repeat after a match", p, [](auto& b) { b.literals("xyz").match(2, 2).short_repeat(); }, 6, 0,
         lzma_ok, "xyzxyz"},
        {"distance 2^32 - 2 is no end marker", p, [](auto& b) { b.literals("abc").match(2, 0xfffffffe); },
         unknown, 64, lzma_data_error, "abc"},
        {"large distance beyond the output", p, [](auto& b) { b.literals("abc").match(7, 0x12345); }, 100, 0,
         lzma_data_error, "abc"},
    });
}

TEST(LzmaMatches, DistanceCheckAfterALongHistory)
{
    // 40000 bytes of history: distances here use slots 14 and up (direct
    // and align bits). out_pos - 1 reaches the first byte, out_pos fails.
    std::string history;
    uint32_t x = 12345;
    for (int i = 0; i < 40000; ++i) {
        x = x * 1103515245 + 12345;
        history += char(x >> 24);
    }
    for (uint32_t dist : {39999u, 40000u, 1000u, 5u}) {
        stream_builder b(default_props);
        b.literals(history).match(5, dist);
        const auto stream = b.finish();
        const auto r = decode(default_props, 40005, stream);
        if (dist < 40000) {
            std::string want = history;
            for (int i = 0; i < 5; ++i)
                want += want[want.size() - dist - 1];
            EXPECT_EQ(r.result, lzma_ok) << "distance " << dist;
            EXPECT_EQ(r.out, bytes_of(want)) << "distance " << dist;
        } else {
            EXPECT_EQ(r.result, lzma_data_error) << "distance " << dist;
            EXPECT_EQ(r.decoded, 40000u) << "distance " << dist;
        }
    }
}

TEST(LzmaMatches, WorkedDistancesAndSlots)
{
    // Every slot from 0 to 31 (and a few above) at least once, each checked
    // by the bytes it copies.
    std::string history(70000, 0);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = char((i * 7919) >> 3);
    std::vector<uint32_t> distances = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 16, 24, 31, 32, 47, 48, 63, 64, 95,
                                       96, 127, 128, 1000, 4095, 4096, 6143, 8192, 12288, 32767, 65535, 69999};
    stream_builder b(default_props);
    b.literals(history);
    std::string want = history;
    for (uint32_t d : distances) {
        b.match(3, d);
        for (int i = 0; i < 3; ++i)
            want += want[want.size() - d - 1];
    }
    const auto stream = b.finish();
    const auto r = decode(default_props, uint32_t(want.size()), stream);
    EXPECT_EQ(r.result, lzma_ok);
    EXPECT_TRUE(r.out == bytes_of(want)) << "first difference at "
                                         << (std::mismatch(r.out.begin(), r.out.end(), want.begin()).first -
                                             r.out.begin());
}

TEST(LzmaMatches, RepeatRotation)
{
    // Four different distances in rep0..rep3, then each kind of repeat. The
    // builder's reps must follow the rotation table, and the decoder must
    // copy from the same places as the builder.
    struct {
        const char* name;
        std::function<void(stream_builder&)> step;
        std::array<uint32_t, 4> reps; // after the step; before: 4 3 2 1 (+1 each)
    } cases[] = {
        {"short repeat", [](auto& b) { b.short_repeat(); }, {5, 4, 3, 2}},
        {"long rep0", [](auto& b) { b.long_repeat(0, 3); }, {5, 4, 3, 2}},
        {"long rep1", [](auto& b) { b.long_repeat(1, 3); }, {4, 5, 3, 2}},
        {"long rep2", [](auto& b) { b.long_repeat(2, 3); }, {3, 5, 4, 2}},
        {"long rep3", [](auto& b) { b.long_repeat(3, 3); }, {2, 5, 4, 3}},
    };
    for (const auto& c : cases) {
        stream_builder b(default_props);
        b.literals("0123456789").match(2, 1).match(2, 2).match(2, 3).match(2, 4);
        ASSERT_EQ((std::array<uint32_t, 4>{b.reps()[0], b.reps()[1], b.reps()[2], b.reps()[3]}),
                  (std::array<uint32_t, 4>{5, 4, 3, 2}));
        c.step(b);
        EXPECT_EQ((std::array<uint32_t, 4>{b.reps()[0], b.reps()[1], b.reps()[2], b.reps()[3]}), c.reps) << c.name;
        // Then a repeat of each slot in turn shows where each distance is.
        b.long_repeat(0, 2).long_repeat(1, 2).long_repeat(2, 2).long_repeat(3, 2);
        const auto want = b.expected();
        const auto stream = b.finish();
        const auto r = decode(default_props, uint32_t(want.size()), stream);
        EXPECT_EQ(r.result, lzma_ok) << c.name;
        EXPECT_EQ(r.out, want) << c.name << "\n  stream " << hex(stream);
    }
}

// ------------------------------------------------- end marker and size

TEST(LzmaEnd, EndMarkerAndSize)
{
    const properties p = default_props;
    auto twelve = [](stream_builder& b) { b.literals("ab").match(10, 1).end_marker(); };
    const std::string twelve_out = "abababababab";
    run_cases({
        // An unknown size ends at the end marker, at any out_pos.
        {"end marker first, size unknown", p, [](auto& b) { b.end_marker(); }, unknown, 64, lzma_ok, ""},
        {"end marker after 12, size unknown", p, twelve, unknown, 64, lzma_ok, twelve_out},
        {"end marker with length 273", p, [](auto& b) { b.literal('q').end_marker(273); }, unknown, 64, lzma_ok,
         "q"},
        // A stated size must be met: an end marker before it is a truncated kernel.
        {"end marker first, size 10", p, [](auto& b) { b.end_marker(); }, 10, 0, lzma_data_error, ""},
        {"end marker after 12, size 100", p, twelve, 100, 0, lzma_data_error, twelve_out},
        // Once the size is reached the end marker is never read.
        {"size 12, end marker unread", p, twelve, 12, 0, lzma_ok, twelve_out},
        {"size 7, inside the match", p, twelve, 7, 0, lzma_ok, "abababa"},
        {"size 0", p, twelve, 0, 0, lzma_ok, ""},
        // Unknown size, no end marker within the area.
        {"area fills first", p, [](auto& b) { b.literals("abcdefgh"); }, unknown, 5, lzma_too_large, "abcde"},
        {"match runs past the area", p, twelve, unknown, 6, lzma_too_large, "ababab"},
        {"content exactly fills the area", p, twelve, unknown, 12, lzma_too_large, twelve_out},
        {"one byte of room for the marker", p, twelve, unknown, 13, lzma_ok, twelve_out},
    });
}

// ------------------------------------------------------ final test

TEST(LzmaFinalTest, LastNormalisationNeedsItsByte)
{
    // Find streams whose last decode leaves range below 2^24 (so the final
    // test needs one byte the loop never reads) and streams where it does
    // not; cut each to its last needed byte, and one byte shorter.
    int with = 0;
    int without = 0;
    for (int n = 1; n < 200 && (with < 3 || without < 3); ++n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += char('a' + (i * 7 + n) % 26);
        stream_builder b(default_props);
        b.literals(text);
        const bool needs = b.final_test_needs_byte();
        const std::size_t needed = b.bytes_needed();
        auto stream = b.finish();
        ASSERT_GE(stream.size(), needed);
        (needs ? with : without)++;
        const std::vector<uint8_t> exact(stream.begin(), stream.begin() + needed);
        const std::vector<uint8_t> short_one(stream.begin(), stream.begin() + needed - 1);
        const auto ok = decode(default_props, uint32_t(n), exact);
        const auto fail = decode(default_props, uint32_t(n), short_one);
        EXPECT_EQ(ok.result, lzma_ok) << text << (needs ? " (final byte)" : "") << "\n  " << hex(exact);
        EXPECT_EQ(ok.out, bytes_of(text));
        EXPECT_EQ(fail.result, lzma_data_error) << text << (needs ? " (final byte)" : "") << "\n  " << hex(short_one);
        // With the final test's byte missing, every byte was still decoded.
        if (needs) {
            EXPECT_EQ(fail.out, bytes_of(text)) << text;
        }
        // Bytes after the last needed one change nothing.
        auto longer = stream;
        longer.insert(longer.end(), {1, 2, 3, 4, 5, 6, 7});
        const auto extra = decode(default_props, uint32_t(n), longer);
        EXPECT_EQ(extra.result, lzma_ok);
        EXPECT_EQ(extra.out, bytes_of(text));
    }
    EXPECT_GE(with, 3);
    EXPECT_GE(without, 3);
}

TEST(LzmaFinalTest, InputRunsOutInsideASymbol)
{
    // Every point at which some decision needs a fresh input byte: cut the
    // stream just before that byte. The decoder fails there, with the
    // bytes of every earlier symbol written and nothing of this one.
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += char('A' + (i * i * 31 + i) % 53);
    stream_builder b(default_props);
    b.literals(text.substr(0, 600));
    for (int i = 0; i < 60; ++i) {
        b.match(2 + i * 37 % 272, uint32_t(i * 131 % 590));          // short and mid distances
        b.literals(text.substr(600 + i * 3, 3));                     // matched literal first
        b.long_repeat(unsigned(i % 4), 2 + i * 11 % 30);
        b.short_repeat();
        b.match(3 + i % 9, uint32_t(600 + i * 17));                  // slots 18 and up
    }
    const auto full = b.expected();
    ASSERT_TRUE(b.valid());
    const auto stream = b.finish();

    std::map<bit_role, int> cuts;
    for (const auto& bit : b.bits()) {
        if (!bit.fresh_byte)
            continue;
        ++cuts[bit.role];
        const std::vector<uint8_t> cut(stream.begin(), stream.begin() + bit.required - 1);
        const auto r = decode(default_props, uint32_t(full.size()), cut);
        const std::vector<uint8_t> want(full.begin(), full.begin() + bit.out_before);
        ASSERT_EQ(r.result, lzma_data_error) << "cut at " << cut.size() << " of " << stream.size();
        ASSERT_EQ(r.decoded, want.size()) << "cut at " << cut.size() << ", symbol " << bit.symbol;
        ASSERT_EQ(r.out, want) << "cut at " << cut.size();
    }
    for (auto role : {bit_role::is_match, bit_role::literal, bit_role::rep_decision, bit_role::length,
                      bit_role::pos_slot, bit_role::distance_bits})
        EXPECT_GT(cuts[role], 0) << "no cut inside role " << int(role);
}

} // namespace
} // namespace lzma_test
