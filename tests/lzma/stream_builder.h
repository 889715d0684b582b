// A small LZMA encoder for tests: it emits exactly the symbols a test names
// (literals, new matches of any length and distance, short and long
// repeats, the end marker) under any lc, lp and pb, so that every decision
// of the decoder can be reached on purpose, including invalid ones such as
// a distance before the start of the output.
//
// Alongside the stream it keeps what a correct decoder must produce, and
// for every coded bit how many stream bytes a decoder has read once it has
// normalised before that bit. That tells a test exactly where to cut a
// stream so that the input runs out at a chosen decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lzma_test {

struct properties {
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
};

// Which part of a symbol a coded bit belongs to.
enum class bit_role { is_match, literal, rep_decision, length, pos_slot, distance_bits };

struct coded_bit {
    bit_role role;
    std::size_t symbol;   // index of the symbol it belongs to
    std::size_t required; // stream bytes read once the decoder normalised before it
    bool fresh_byte;      // that normalisation read a byte (required grew)
    std::size_t out_before; // output bytes of the symbols before it
};

class stream_builder {
public:
    explicit stream_builder(properties props);

    // A literal byte; matched against the byte at rep0 when the previous
    // symbol was a match, as the decoder does.
    stream_builder& literal(uint8_t byte);
    stream_builder& literals(const std::string& bytes);
    // A new match of `length` bytes (2 to 273) at coded distance `distance`
    // (it copies from distance + 1 bytes back). 0xffffffff is the end marker.
    stream_builder& match(uint32_t length, uint32_t distance);
    stream_builder& short_repeat();
    // A long repeat of rep0 to rep3 (index 0 to 3), `length` 2 to 273 bytes.
    stream_builder& long_repeat(unsigned index, uint32_t length);
    stream_builder& end_marker(uint32_t length = 2) { return match(length, 0xffffffff); }

    // Flushes the encoder and gives the whole stream (the first byte is the
    // one the decoder ignores). Call once, after the last symbol.
    std::vector<uint8_t> finish();

    // What a correct decoder writes for the symbols so far, as long as every
    // distance was valid; `valid()` turns false at the first that was not.
    const std::vector<uint8_t>& expected() const { return out_; }
    bool valid() const { return valid_; }
    // rep0 to rep3 as the decoder holds them (distance + 1).
    const uint32_t* reps() const { return rep_; }

    // Stream bytes that the decoder needs in all, with the final test's
    // byte; and whether that last byte is only the final test's (range
    // below 2^24 after the last decode).
    std::size_t bytes_needed() const { return 5 + shifts_; }
    bool final_test_needs_byte() const { return last_shifted_; }
    const std::vector<coded_bit>& bits() const { return bits_; }
    std::size_t symbols() const { return symbol_; }

private:
    void encode_bit(uint16_t& prob, unsigned bit, bit_role role);
    void encode_direct(uint32_t value, unsigned count);
    void normalize();
    void shift_low();
    void note_bit(bit_role role);
    void tree(std::size_t base, unsigned bits, uint32_t value, bit_role role);
    void reverse_tree(std::size_t base, unsigned bits, uint32_t value, bit_role role);
    void length(std::size_t coder, uint32_t len, uint32_t pos_state);
    void distance(uint32_t len, uint32_t dist);
    void copy(uint32_t length);
    uint32_t pos_state() const { return uint32_t(out_pos_) & ((1u << props_.pb) - 1); }

    properties props_;
    std::vector<uint16_t> probs_;
    // Range encoder.
    uint64_t low_ = 0;
    uint32_t range_ = 0xffffffff;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> stream_;
    // Byte accounting for the decoder's view.
    std::size_t shifts_ = 0;
    bool last_shifted_ = false;
    std::vector<coded_bit> bits_;
    // Model state, as the decoder keeps it.
    uint32_t state_ = 0;
    uint32_t rep_[4] = {1, 1, 1, 1};
    uint64_t out_pos_ = 0;
    std::vector<uint8_t> out_;
    bool valid_ = true;
    std::size_t symbol_ = 0;
};

} // namespace lzma_test
