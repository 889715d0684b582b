/*
 * Codes each symbol with an adaptive range encoder while keeping the decoder's model beside it. A
 * symbol method takes the position state, codes its bits through the tree and direct-bit helpers,
 * then moves state_ and the output position on; the bits depend on the old values, so that order
 * matters. The bit log and the byte count advance with the encoder, and finish() must come last
 * because it empties low_ and the cache into the stream.
 */
#include "stream_builder.h"

#include <stdexcept>

namespace lzma_test {

namespace {

// The decoder's probability layout, in words from the workspace start.
constexpr std::size_t is_match = 0;
// The 192 words before this one are 12 states of 16 position states, hence the index state_ * 16 +
// ps; tables indexed by state alone take 12 words.
constexpr std::size_t is_rep = 192;
constexpr std::size_t is_rep_g0 = 204;
constexpr std::size_t is_rep_g1 = 216;
constexpr std::size_t is_rep_g2 = 228;
constexpr std::size_t is_rep0_long = 240;
constexpr std::size_t pos_slot = 432;
constexpr std::size_t spec_pos = 688;
constexpr std::size_t align = 802;
constexpr std::size_t len_coder = 818;
constexpr std::size_t rep_len_coder = 1332;
constexpr std::size_t literal_coders = 1846;

constexpr uint32_t top = 1u << 24;

} // namespace

// Every probability starts at 1024, half of 2048, so a fresh bit is as likely 0 as 1. Each literal
// context owns 0x300 words, and there are 2^(lc + lp) contexts.
stream_builder::stream_builder(properties props)
    : props_(props), probs_(literal_coders + (std::size_t(0x300) << (props.lc + props.lp)), 1024)
{
}

void stream_builder::shift_low()
{
    // A later carry can still ripple through a run of 0xff bytes, so these are only counted until
    // the carry is settled. With cache_ 0x12, cache_size_ 3 and low_ 0x105000000, the loop emits
    // 0x13, 0x00, 0x00 and 0x05 becomes the new cache_.
    if (uint32_t(low_) < 0xff000000u || (low_ >> 32) != 0) {
        const uint8_t carry = uint8_t(low_ >> 32);
        uint8_t pending = cache_;
        do {
            stream_.push_back(uint8_t(pending + carry));
            pending = 0xff;
        } while (--cache_size_ != 0);
        cache_ = uint8_t(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00ffffff) << 8;
}

void stream_builder::normalize()
{
    last_shifted_ = false;
    // One shift is enough: probabilities stay within 31 to 2017, so a bit leaves a range of at
    // least 2^13 * 31, and eight more bits bring it back above 2^24.
    if (range_ < top) {
        range_ <<= 8;
        shift_low();
        ++shifts_;
        last_shifted_ = true;
    }
}

void stream_builder::note_bit(bit_role role)
{
    // The encoder normalises after a bit and the decoder before the next one, so shifts_ already
    // counts the byte read ahead of this bit. The 5 is what the decoder reads to start.
    bits_.push_back({role, symbol_, 5 + shifts_, last_shifted_, std::size_t(out_pos_)});
}

void stream_builder::encode_bit(uint16_t& prob, unsigned bit, bit_role role)
{
    note_bit(role);
    const uint32_t bound = (range_ >> 11) * prob;
    if (bit == 0) {
        range_ = bound;
        prob = uint16_t(prob + ((2048 - prob) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        prob = uint16_t(prob - (prob >> 5));
    }
    normalize();
}

void stream_builder::encode_direct(uint32_t value, unsigned count)
{
    while (count-- > 0) {
        note_bit(bit_role::distance_bits);
        range_ >>= 1;
        // A 1 takes the upper half of the halved range. No probability is involved, and the bits
        // go out highest first.
        if ((value >> count) & 1)
            low_ += range_;
        normalize();
    }
}

void stream_builder::tree(std::size_t base, unsigned bits, uint32_t value, bit_role role)
{
    // The leading 1 in m keeps prefixes of different lengths apart. Three bits of value 5 use the
    // words base + 1, base + 3 and base + 6.
    uint32_t m = 1;
    for (unsigned i = bits; i-- > 0;) {
        const unsigned b = (value >> i) & 1;
        encode_bit(probs_[base + m], b, role);
        m = (m << 1) | b;
    }
}

void stream_builder::reverse_tree(std::size_t base, unsigned bits, uint32_t value, bit_role role)
{
    // Same walk as tree(), but the lowest bit of the value goes first.
    uint32_t m = 1;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned b = (value >> i) & 1;
        encode_bit(probs_[base + m], b, role);
        m = (m << 1) | b;
    }
}

void stream_builder::length(std::size_t coder, uint32_t len, uint32_t ps)
{
    if (len < 2 || len > 273)
        throw std::invalid_argument("match length outside 2..273");
    // Length 20 gives l = 18, which goes to the shared 8-bit tree as 2; length 10 gives 8, the
    // first value of the middle tree.
    const uint32_t l = len - 2;
    if (l < 8) {
        encode_bit(probs_[coder + 0], 0, bit_role::length);
        tree(coder + 2 + ps * 8, 3, l, bit_role::length);
    } else if (l < 16) {
        encode_bit(probs_[coder + 0], 1, bit_role::length);
        encode_bit(probs_[coder + 1], 0, bit_role::length);
        tree(coder + 130 + ps * 8, 3, l - 8, bit_role::length);
    } else {
        encode_bit(probs_[coder + 0], 1, bit_role::length);
        encode_bit(probs_[coder + 1], 1, bit_role::length);
        tree(coder + 258, 8, l - 16, bit_role::length);
    }
}

void stream_builder::distance(uint32_t len, uint32_t dist)
{
    const uint32_t len_class = len - 2 < 3 ? len - 2 : 3;
    uint32_t slot;
    if (dist < 4) {
        slot = dist;
    } else {
        unsigned top_bit = 31;
        while (!((dist >> top_bit) & 1))
            --top_bit;
        // The slot is the top bit's position and the bit below it: 100 has top bit 6 followed by a
        // 1, so slot 13, base 96 and a remainder of 4 in 5 bits.
        slot = 2 * top_bit + ((dist >> (top_bit - 1)) & 1);
    }
    tree(pos_slot + len_class * 64, 6, slot, bit_role::pos_slot);
    if (slot < 4)
        return;
    const unsigned nb = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << nb;
    const uint32_t low = dist - base;
    if (slot < 14) {
        // The extra -1 makes up for m starting at 1: slot 4 has base 4 and lands on spec_pos
        // itself.
        reverse_tree(spec_pos + base - slot - 1, nb, low, bit_role::distance_bits);
    } else {
        encode_direct(low >> 4, nb - 4);
        reverse_tree(align, 4, low & 15, bit_role::distance_bits);
    }
}

void stream_builder::copy(uint32_t len)
{
    // Once false, valid_ stays false and out_ stops growing, while out_pos_ still advances so that
    // later position states follow the coded lengths.
    if (!valid_ || rep_[0] > out_pos_)
        valid_ = false;
    // The size is read again for each byte, so a copy may overlap its own output: rep0 of 1
    // repeats the last byte.
    for (uint32_t i = 0; i < len && valid_; ++i)
        out_.push_back(out_[out_.size() - rep_[0]]);
    out_pos_ += len;
}

stream_builder& stream_builder::literal(uint8_t byte)
{
    const uint32_t ps = pos_state();
    encode_bit(probs_[is_match + state_ * 16 + ps], 0, bit_role::is_match);
    const uint32_t prev = out_pos_ == 0 || out_.empty() ? 0 : out_.back();
    // With lc 1, lp 2, position 6 and a previous byte of 0x80, the context is (2 << 1) + 1 = 5.
    const uint32_t context = ((uint32_t(out_pos_) & ((1u << props_.lp) - 1)) << props_.lc) + (prev >> (8 - props_.lc));
    const std::size_t coder = literal_coders + 0x300 * std::size_t(context);
    uint32_t symbol = 1;
    int i = 7;
    if (state_ >= 7) {
        const uint32_t match_byte = valid_ && rep_[0] <= out_.size() ? out_[out_.size() - rep_[0]] : 0;
        for (; i >= 0; --i) {
            const unsigned b = (byte >> i) & 1;
            const unsigned mb = (match_byte >> i) & 1;
            encode_bit(probs_[coder + 0x100 + (mb << 8) + symbol], b, bit_role::literal);
            symbol = (symbol << 1) | b;
            if (b != mb) {
                // The break skips the loop's own decrement. From here the plain coder takes over:
                // 0x61 against 0x41 differs at bit 5, leaving five plain bits.
                --i;
                break;
            }
        }
    }
    for (; i >= 0; --i) {
        const unsigned b = (byte >> i) & 1;
        encode_bit(probs_[coder + symbol], b, bit_role::literal);
        symbol = (symbol << 1) | b;
    }
    if (valid_)
        out_.push_back(byte);
    ++out_pos_;
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    ++symbol_;
    return *this;
}

stream_builder& stream_builder::literals(const std::string& bytes)
{
    for (char c : bytes)
        literal(uint8_t(c));
    return *this;
}

stream_builder& stream_builder::match(uint32_t len, uint32_t dist)
{
    const uint32_t ps = pos_state();
    encode_bit(probs_[is_match + state_ * 16 + ps], 1, bit_role::is_match);
    encode_bit(probs_[is_rep + state_], 0, bit_role::rep_decision);
    length(len_coder, len, ps);
    distance(len, dist);
    rep_[3] = rep_[2];
    rep_[2] = rep_[1];
    rep_[1] = rep_[0];
    rep_[0] = dist + 1;
    state_ = state_ < 7 ? 7 : 10;
    // Distance 0xffffffff wraps to a rep0 of 0, the end marker, which copies nothing.
    if (rep_[0] != 0)
        copy(len);
    ++symbol_;
    return *this;
}

stream_builder& stream_builder::short_repeat()
{
    const uint32_t ps = pos_state();
    encode_bit(probs_[is_match + state_ * 16 + ps], 1, bit_role::is_match);
    encode_bit(probs_[is_rep + state_], 1, bit_role::rep_decision);
    encode_bit(probs_[is_rep_g0 + state_], 0, bit_role::rep_decision);
    encode_bit(probs_[is_rep0_long + state_ * 16 + ps], 0, bit_role::rep_decision);
    state_ = state_ < 7 ? 9 : 11;
    copy(1);
    ++symbol_;
    return *this;
}

stream_builder& stream_builder::long_repeat(unsigned index, uint32_t len)
{
    if (index > 3)
        throw std::invalid_argument("repeat index outside 0..3");
    const uint32_t ps = pos_state();
    encode_bit(probs_[is_match + state_ * 16 + ps], 1, bit_role::is_match);
    encode_bit(probs_[is_rep + state_], 1, bit_role::rep_decision);
    if (index == 0) {
        encode_bit(probs_[is_rep_g0 + state_], 0, bit_role::rep_decision);
        encode_bit(probs_[is_rep0_long + state_ * 16 + ps], 1, bit_role::rep_decision);
    } else {
        encode_bit(probs_[is_rep_g0 + state_], 1, bit_role::rep_decision);
        encode_bit(probs_[is_rep_g1 + state_], index == 1 ? 0 : 1, bit_role::rep_decision);
        if (index > 1)
            encode_bit(probs_[is_rep_g2 + state_], index == 2 ? 0 : 1, bit_role::rep_decision);
        // Saved before the shift overwrites it: index 2 turns {10, 20, 30, 40} into {30, 10, 20,
        // 40}.
        const uint32_t chosen = rep_[index];
        for (unsigned i = index; i > 0; --i)
            rep_[i] = rep_[i - 1];
        rep_[0] = chosen;
    }
    length(rep_len_coder, len, ps);
    state_ = state_ < 7 ? 8 : 11;
    copy(len);
    ++symbol_;
    return *this;
}

std::vector<uint8_t> stream_builder::finish()
{
    // Four shifts empty the 32 bits of low_; the fifth, with low_ at 0, releases the cached byte
    // and any held 0xff run. The stream then has 5 + shifts_ bytes, as bytes_needed() says.
    for (int i = 0; i < 5; ++i)
        shift_low();
    return stream_;
}

} // namespace lzma_test
