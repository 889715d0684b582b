// The LZMA decoder: one call turns the payload's stream into the kernel.
//
// Buffer to buffer: the stream is read in place, the output goes straight
// into the kernel area, and the output written so far is the only history
// that matches refer to (there is no separate dictionary window). The
// probability words live in lzma_workspace, at a fixed address above the
// stack. The same source builds for the board and for the host; the
// platform layer alone says where the three regions are. Where the best
// form differs between the two, the loop takes the board's (fewest
// instructions: branches on the decoded bits); the comments beside each
// part give what the other forms measured, in instructions per byte of a
// MIPS kernel on the board and in speed against liblzma on the host.
//
// Layers, each using only the one below it:
//   constants and workspace layout
//   range decoder: rc_normalize, rc_decode_bit, the bit trees, direct bits
//   LZMA symbols: literals, lengths, distances, match copy
//   lzma_decode: set-up, main loop, final test

#include "boot/lzma_decode.h"

#include "boot/bss.h"
#include "boot/memory_map.h"
#include "platform/platform.h"

#define LZMA_INLINE [[gnu::always_inline]] inline

namespace {

// ===================================================== constants and layout

// The range decoder keeps range at or above this; below it, one more input
// byte is shifted in before the next decode.
constexpr uint32_t rc_top_value = 1u << 24;
// code starts from the first five stream bytes; the first of them is
// shifted out of the 32 bits again and never matters.
constexpr uint32_t rc_init_bytes = 5;

// Probabilities are 11-bit fractions of 2048, adapted by 1/32 of the gap.
constexpr uint32_t prob_bits = 11;
constexpr uint32_t prob_one = 1u << prob_bits;
constexpr uint32_t prob_init = prob_one / 2;
constexpr uint32_t prob_move_bits = 5;
// p + ((2048 - p) >> 5) equals p - ((p - 2017) >> 5) with an arithmetic
// shift, which lets one expression adapt towards either bit.
constexpr uint32_t prob_keep = prob_one - 31;

constexpr uint32_t state_count = 12;
// Below this the last symbol was a literal; from it on, a match of any kind.
constexpr uint32_t state_lit_count = 7;
// IsMatch and IsRep0Long leave room for the most position states (pb 4),
// whatever pb really is.
constexpr uint32_t pos_states_max = 16;

constexpr uint32_t match_len_min = 2;
constexpr uint32_t match_len_max = 273;
constexpr uint32_t len_low_bits = 3;
constexpr uint32_t len_mid_bits = 3;
constexpr uint32_t len_high_bits = 8;
constexpr uint32_t len_low_count = 1u << len_low_bits;
constexpr uint32_t len_mid_count = 1u << len_mid_bits;

// Word offsets inside a length coder.
constexpr uint32_t len_choice = 0;
constexpr uint32_t len_choice2 = 1;
constexpr uint32_t len_low = 2;
constexpr uint32_t len_mid = len_low + pos_states_max * len_low_count;
constexpr uint32_t len_high = len_mid + pos_states_max * len_mid_count;
constexpr uint32_t len_coder_size = len_high + (1u << len_high_bits);

// Distances: a 6-bit slot per length class (lengths 2, 3, 4, longer); slots
// below 4 are the distance itself, 4 to 13 refine it by a reverse tree of
// their own, 14 and up by direct bits and the shared 4-bit align tree.
constexpr uint32_t dist_len_classes = 4;
constexpr uint32_t pos_slot_bits = 6;
constexpr uint32_t dist_slot_model_start = 4;
constexpr uint32_t dist_slot_model_end = 14;
constexpr uint32_t align_bits = 4;
constexpr uint32_t full_distances = 1u << (dist_slot_model_end >> 1);

// Word offsets of the probability groups in lzma_workspace.
constexpr uint32_t probs_is_match = 0;
constexpr uint32_t probs_is_rep = probs_is_match + state_count * pos_states_max;
constexpr uint32_t probs_is_rep_g0 = probs_is_rep + state_count;
constexpr uint32_t probs_is_rep_g1 = probs_is_rep_g0 + state_count;
constexpr uint32_t probs_is_rep_g2 = probs_is_rep_g1 + state_count;
constexpr uint32_t probs_is_rep0_long = probs_is_rep_g2 + state_count;
constexpr uint32_t probs_pos_slot = probs_is_rep0_long + state_count * pos_states_max;
constexpr uint32_t probs_spec_pos = probs_pos_slot + (dist_len_classes << pos_slot_bits);
constexpr uint32_t probs_align = probs_spec_pos + full_distances - dist_slot_model_end;
constexpr uint32_t probs_len_coder = probs_align + (1u << align_bits);
constexpr uint32_t probs_rep_len_coder = probs_len_coder + len_coder_size;
constexpr uint32_t probs_literal = probs_rep_len_coder + len_coder_size;

static_assert(probs_is_rep == 192 && probs_is_rep0_long == 240 && probs_pos_slot == 432);
static_assert(probs_spec_pos == 688 && probs_align == 802 && probs_len_coder == 818);
static_assert(probs_rep_len_coder == 1332 && probs_literal == lzma_fixed_probs);

// Inside a literal coder: the plain tree at 0x001-0x0ff, the matched
// trees at 0x101-0x1ff (match bit 0) and 0x201-0x2ff (match bit 1).
constexpr uint32_t literal_matched = 0x100;

// ============================================================ range decoder

// Invariant: in_ptr <= in_end; the bytes from in_ptr up to in_end are the
// unread input. range is 2^24 or more right after each normalisation.
struct range_decoder {
    const uint8_t* in_ptr;
    const uint8_t* in_end;
    uint32_t range;
    uint32_t code;
};

// Brings range back to 2^24 or more with one input byte; false when that
// byte is needed and none is left. After any decode one byte is enough.
[[nodiscard]] LZMA_INLINE bool rc_normalize(range_decoder& rc)
{
    // Marked unlikely so that the common path runs straight through; that
    // also saves instructions on the board.
    if (rc.range < rc_top_value) [[unlikely]] {
        if (rc.in_ptr == rc.in_end) [[unlikely]]
            return false;
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in_ptr++;
    }
    return true;
}

// As rc_normalize, with a test that needs no register for 2^24 on the
// board (a shift, then a test for zero). Where registers run short, in the
// reverse tree and the decisions, that saved 0.3 instructions per kernel
// byte; everywhere else it cost up to 0.5 (the head of the loop, the
// direct bits, the forward trees), through the allocation around it.
[[nodiscard]] LZMA_INLINE bool rc_normalize_shifted(range_decoder& rc)
{
    if ((rc.range >> 24) == 0) [[unlikely]] {
        if (rc.in_ptr == rc.in_end) [[unlikely]]
            return false;
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in_ptr++;
    }
    return true;
}

// Decodes one bit with the word *prob, already normalised, and adapts the
// word; true for a 0. Callers branch on the bit: on the board a branch
// costs fewer instructions than any branch-free form. (The branch-free
// forms, a mask from the comparison for the literal, length and reverse
// trees and look-ahead loads of both children in the plain literal, were
// measured at 91.4 instructions per byte of a MIPS kernel against 73 for
// branches everywhere; the host ran them at 1.2 to 1.3 times liblzma and
// branches everywhere at 0.9. The board wins; only the direct bits stay
// branch-free, for the host, at the board's smallest cost (below). A hint
// that the bit is unpredictable, __builtin_expect_with_probability 0.5,
// changed neither.) The update of
// a 0, p + ((2048 - p) >> 5), is written with an immediate instead of
// the 2048 that the board would have to keep in a register.
[[nodiscard]] LZMA_INLINE bool rc_is_zero(range_decoder& rc, uint32_t* prob)
{
    const uint32_t p = *prob;
    const uint32_t bound = (rc.range >> prob_bits) * p;
    if (rc.code < bound) {
        rc.range = bound;
        *prob = p - (static_cast<int32_t>(p - prob_keep) >> prob_move_bits);
        return true;
    }
    rc.range -= bound;
    rc.code -= bound;
    *prob = p - (p >> prob_move_bits);
    return false;
}

// Normalises, then decodes one bit with *prob into `bit`.
[[nodiscard]] LZMA_INLINE bool rc_decode_bit(range_decoder& rc, uint32_t* prob, uint32_t& bit)
{
    if (!rc_normalize_shifted(rc))
        return false;
    bit = rc_is_zero(rc, prob) ? 0 : 1;
    return true;
}

// Tree nodes are addressed by byte offset from the tree's first word: node
// m at 4 * m. Doubling an offset finds the child without a scaling shift.
constexpr uint32_t node = sizeof(uint32_t);

LZMA_INLINE uint32_t* node_at(uint32_t* tree, uint32_t offset)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(tree) + offset);
}

// One bit down a tree: decodes the node at byte offset m and moves m to
// the child that the bit names.
[[nodiscard]] LZMA_INLINE bool rc_tree_step(range_decoder& rc, uint32_t* tree, uint32_t& m)
{
    if (!rc_normalize(rc))
        return false;
    uint32_t* const prob = node_at(tree, m);
    m += m;
    if (!rc_is_zero(rc, prob))
        m += node;
    return true;
}

// Bits down the tree, most significant first, until the node offset
// reaches `end` (node * 2^n for n bits); `offset` starts at a node (node *
// 1 for a fresh tree) and ends at node * (2^n + the n-bit number).
[[nodiscard]] LZMA_INLINE bool rc_bit_tree(range_decoder& rc, uint32_t* tree, uint32_t end, uint32_t& offset)
{
    uint32_t m = offset;
    do {
        if (!rc_tree_step(rc, tree, m))
            return false;
    } while (m < end);
    offset = m;
    return true;
}

// As rc_bit_tree for an even number of bits, two bits per step: one loop
// test for two bits. For the distance slots and the plain literal it saves
// about one instruction per kernel byte each. (For the lengths, one bit
// and then pairs for the 3-bit trees, pairs for the 8-bit one: 0.65 fewer
// per kernel byte for 232 bytes more code, past what the loader may take.)
[[nodiscard]] LZMA_INLINE bool rc_bit_tree_pairs(range_decoder& rc, uint32_t* tree, uint32_t end, uint32_t& offset)
{
    uint32_t m = offset;
    do {
        if (!rc_tree_step(rc, tree, m) || !rc_tree_step(rc, tree, m))
            return false;
    } while (m < end);
    offset = m;
    return true;
}

// n bits down the tree, the first decoded the least significant; the
// result is the n-bit number.
// (Branch-free, with a mask as the bit, it gained the host 3% and cost the
// board 2.3 instructions per kernel byte.)
[[nodiscard]] LZMA_INLINE bool rc_reverse_bit_tree(range_decoder& rc, uint32_t* tree, uint32_t n, uint32_t& result)
{
    uint32_t m = node;
    uint32_t weight = 1;
    uint32_t r = 0;
    do {
        --n; // first, as in rc_direct_bits
        if (!rc_normalize_shifted(rc))
            return false;
        uint32_t* const prob = node_at(tree, m);
        m += m;
        if (!rc_is_zero(rc, prob)) {
            m += node;
            r += weight;
        }
        weight += weight;
    } while (n != 0);
    result = r;
    return true;
}

// n (1 or more) bits at probability one half, most significant first.
// Without a branch on the bit: these bits are noise, which the host's
// branch prediction pays for dearly. (Branching saved the board 1.2
// instructions per kernel byte and cost the host a tenth of its speed,
// 0.91 times liblzma against 1.0.) The bits are gathered inverted, one
// addition fewer per bit on the board than adding each bit (0.3 per
// kernel byte), and turned over at the end.
[[nodiscard]] LZMA_INLINE bool rc_direct_bits(range_decoder& rc, uint32_t n, uint32_t& result)
{
    const uint32_t all = (1u << n) - 1;
    uint32_t inverted = 0;
    do {
        // Counted before the normalisation, whose branch then has the
        // count for its delay slot on the board: 0.5 fewer instructions
        // per kernel byte.
        --n;
        if (!rc_normalize(rc))
            return false;
        rc.range >>= 1;
        const uint32_t zero = rc.code < rc.range;
        rc.code -= rc.range & (zero - 1u);
        inverted += inverted + zero;
    } while (n != 0);
    // (Runs of bits between normalisations, their length found by clz:
    // 0.16 instructions per kernel byte more and 44 bytes more.)
    result = all - inverted;
    return true;
}

// ============================================================= LZMA symbols

// A machine word at any address, for match copies.
struct [[gnu::packed, gnu::may_alias]] unaligned_word {
    uintptr_t value;
};
constexpr uint32_t word_size = sizeof(uintptr_t);

// A state as the decode loop keeps it.
constexpr uint32_t st(uint32_t s)
{
    return s * pos_states_max;
}

enum class step_end { size_reached, end_marker, data_error };

// The working values of one decoding run. Everything here lives in
// registers or on lzma_decode's frame; nothing is stored elsewhere.
//
// Invariant: out_pos <= out_size; once out_pos is 1 or more, each of rep0
// to rep3 (distance + 1) is at most out_pos, so no copy reads before the
// first output byte.
struct decoder_values {
    uint8_t* out;
    uint32_t out_pos;
    uint32_t out_size;
};

// The decode loop. Returns how it ended; the range decoder and out_pos
// are left as they stand then.
LZMA_INLINE step_end decode_symbols(range_decoder& rc_io, uint32_t* const probs, decoder_values& dv,
                                    const uint32_t lit_mask, const uint32_t lit_scale,
                                    const uint32_t pos_state_mask)
{
    range_decoder rc = rc_io;
    uint8_t* const out = dv.out;
    const uint32_t out_size = dv.out_size;
    uint32_t out_pos = 0;
    // The state times pos_states_max: the word offset of its IsMatch row.
    uint32_t state = 0;
    // (rep1 to rep3 in an array on the frame, indexed by a count so that
    // they stay there and leave registers to the loops: 0.8 instructions
    // per kernel byte more and 56 bytes more.)
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    uint32_t prev_byte = 0;
    step_end end = step_end::size_reached;

    // (As a do-while behind one test: 0.3 instructions per kernel byte more.
    // With the position state before the end test, the test's branch has it
    // for its delay slot on the board: 0.26 fewer than with it after.)
    for (;;) {
        const uint32_t pos_state = out_pos & pos_state_mask;
        if (out_pos >= out_size)
            break;
        if (!rc_normalize(rc))
            goto data_error;
        // Words by state, and by state and position: constant offsets
        // from these two, which the board's loads and stores carry.
        uint32_t* const state_words = node_at(probs, state / (pos_states_max / node));
        uint32_t* const pos_words = probs + state + pos_state;
        if (rc_is_zero(rc, pos_words + probs_is_match)) {
            // Literal, in the coder chosen by the low bits of out_pos and
            // the high bits of the previous byte.
            // The coder's number is ((out_pos & lit_pos_mask) << lc) +
            // (prev_byte >> (8 - lc)): the position bits above the byte,
            // masked to these bits, then shifted down by 8 - lc; the shift
            // goes into the scale (no bits below it are left). (With the
            // mask and the shift apart: 0.4 instructions per kernel byte
            // more.)
            uint32_t* const coder = node_at(probs + probs_literal, (((out_pos << 8) + prev_byte) & lit_mask) * lit_scale);
            uint32_t symbol = node;
            if (state >= st(state_lit_count)) {
                // After a match: the matched words while the bits agree
                // with the byte at rep0, then the plain tree below.
                // The byte scaled so that its top bit, masked, is the
                // offset of the words for a match bit of 1.
                uint32_t match_bits = out[out_pos - rep0] * (0x100 * node / 0x80);
                // (Updated after the loop: 0.08 instructions per kernel
                // byte more; as state -= state < 10 ? 3 : 6, 0.13 more. A
                // table of next states would be data, which the loader's
                // link refuses.)
                state = state < st(10) ? state - st(3) : state - st(6);
                do {
                    const uint32_t match_bit = match_bits & (0x100 * node);
                    match_bits += match_bits;
                    uint32_t* const prob = node_at(coder, symbol + match_bit) + literal_matched;
                    if (!rc_normalize(rc))
                        goto data_error;
                    symbol += symbol;
                    if (rc_is_zero(rc, prob)) {
                        if (match_bit != 0)
                            break;
                    } else {
                        symbol += node;
                        if (match_bit == 0)
                            break;
                    }
                } while (symbol < 0x100 * node);
                // The rest, one bit per step. (Through the pairs loop below,
                // entered at its second bit when an odd number is left (found
                // by clz): 76 bytes less, 1.1 instructions per kernel byte
                // more, as a loop with two entries keeps fewer registers;
                // after one bit here instead: 0.1 more, the pairs loop's test
                // moving out of line.)
                if (symbol < 0x100 * node && !rc_bit_tree(rc, coder, 0x100 * node, symbol))
                    goto data_error;
            } else {
                state = state < st(4) ? 0 : state - st(3);
                if (!rc_bit_tree_pairs(rc, coder, 0x100 * node, symbol))
                    goto data_error;
            }
            prev_byte = (symbol / node) & 0xff;
            out[out_pos++] = static_cast<uint8_t>(prev_byte);
            continue;
        }

        // Match class: a new match, a short repeat or a long repeat.
        uint32_t* len_coder;
        uint32_t bit;
        if (!rc_decode_bit(rc, state_words + probs_is_rep, bit))
            goto data_error;
        if (bit == 0) {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            // 0 and 3 mark the new match through the shared length decode.
            state = state < st(state_lit_count) ? 0 : st(3);
            len_coder = probs + probs_len_coder;
        } else {
            if (!rc_decode_bit(rc, state_words + probs_is_rep_g0, bit))
                goto data_error;
            if (bit == 0) {
                if (!rc_decode_bit(rc, pos_words + probs_is_rep0_long, bit))
                    goto data_error;
                if (bit == 0) {
                    // Short repeat: one byte from rep0 back. (Through the
                    // copy below, whose distance check fails at out_pos 0
                    // only, it saved 16 bytes and cost 0.6 per kernel byte.)
                    if (out_pos == 0)
                        goto data_error;
                    state = state < st(state_lit_count) ? st(9) : st(11);
                    prev_byte = out[out_pos - rep0];
                    out[out_pos++] = static_cast<uint8_t>(prev_byte);
                    continue;
                }
            } else {
                // An older distance moves to rep0; the newer ones move down.
                uint32_t dist;
                if (!rc_decode_bit(rc, state_words + probs_is_rep_g1, bit))
                    goto data_error;
                if (bit == 0) {
                    dist = rep1;
                } else {
                    if (!rc_decode_bit(rc, state_words + probs_is_rep_g2, bit))
                        goto data_error;
                    if (bit == 0) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            state = state < st(state_lit_count) ? st(8) : st(11);
            len_coder = probs + probs_rep_len_coder;
        }

        // Length, 0 to 271 (the match writes 2 more bytes than that). (One
        // bias for the tree's first leaf and its base, instead of the two:
        // 4 bytes less, 0.07 instructions per kernel byte more.)
        uint32_t len;
        {
            uint32_t* tree;
            uint32_t tree_end;
            uint32_t base;
            if (!rc_decode_bit(rc, len_coder + len_choice, bit))
                goto data_error;
            if (bit == 0) {
                tree = len_coder + len_low + pos_state * len_low_count;
                tree_end = len_low_count * node;
                base = 0;
            } else {
                if (!rc_decode_bit(rc, len_coder + len_choice2, bit))
                    goto data_error;
                if (bit == 0) {
                    tree = len_coder + len_mid + pos_state * len_mid_count;
                    tree_end = len_mid_count * node;
                    base = len_low_count;
                } else {
                    tree = len_coder + len_high;
                    tree_end = (1u << len_high_bits) * node;
                    base = len_low_count + len_mid_count;
                }
            }
            uint32_t m = node;
            if (!rc_bit_tree(rc, tree, tree_end, m))
                goto data_error;
            len = (m - tree_end) / node + base;
        }

        if (state < st(4)) {
            // New match: the distance follows.
            const uint32_t len_class = len < dist_len_classes - 1 ? len : dist_len_classes - 1;
            uint32_t m = node;
            if (!rc_bit_tree_pairs(rc, probs + probs_pos_slot + (len_class << pos_slot_bits), node << pos_slot_bits, m))
                goto data_error;
            const uint32_t slot = m / node - (1u << pos_slot_bits);
            uint32_t dist = slot;
            if (slot >= dist_slot_model_start) {
                const uint32_t nb = (slot >> 1) - 1;
                dist = (2 | (slot & 1)) << nb;
                uint32_t* tree;
                uint32_t tree_bits;
                if (slot < dist_slot_model_end) {
                    tree = probs + (probs_spec_pos - 1) + (dist - slot);
                    tree_bits = nb;
                } else {
                    uint32_t direct;
                    if (!rc_direct_bits(rc, nb - align_bits, direct))
                        goto data_error;
                    dist += direct << align_bits;
                    tree = probs + probs_align;
                    tree_bits = align_bits;
                }
                uint32_t low;
                if (!rc_reverse_bit_tree(rc, tree, tree_bits, low))
                    goto data_error;
                dist += low;
            }
            rep0 = dist + 1;
            if (rep0 == 0) {
                // Distance 0xffffffff: the stream's end marker.
                end = step_end::end_marker;
                break;
            }
            state += st(state_lit_count);
            if (rep0 > out_pos)
                goto data_error;
        } else if (out_pos == 0) {
            // A repeat: its distance was checked when it was new, and each
            // is at most out_pos once out_pos is 1 or more.
            goto data_error;
        }

        // Copy from rep0 back in ascending order (an overlapping copy
        // repeats its own output); stop at out_size. Sources a word or more
        // back go a word at a time (no word read overlaps the bytes that it
        // writes) in whole words, when out_size leaves room for the last
        // word of the longest match: a copy may store up to a word less one
        // byte past its end, bytes that later symbols write again before
        // anything reads them. (The exact test, room - count, cost 0.1
        // instructions per kernel byte more. Words only from 2, 4 or 8 words
        // back, against the host's stalls on loads of bytes just stored,
        // gained it nothing measurable and cost the board 0.1 to 0.3; bytes
        // only cost the host 4%.)
        {
            uint32_t count = len + match_len_min;
            const uint32_t room = out_size - out_pos;
            if (count > room)
                count = room;
            uint8_t* to = out + out_pos;
            const uint8_t* from = to - rep0;
            uint8_t* const end_to = to + count;
            out_pos += count;
            // Both tests in one sign: a difference is negative when its
            // test fails, and one too large to be positive only sends the
            // copy the byte way.
            if (static_cast<int32_t>((rep0 - word_size) | (room - (match_len_max + word_size - 1))) >= 0) {
                do {
                    reinterpret_cast<unaligned_word*>(to)->value =
                        reinterpret_cast<const unaligned_word*>(from)->value;
                    from += word_size;
                    to += word_size;
                } while (to < end_to);
            } else {
                do {
                    *to++ = *from++;
                } while (to != end_to);
            }
            prev_byte = end_to[-1];
        }
    }
    dv.out_pos = out_pos;
    rc_io = rc;
    return end;

data_error:
    dv.out_pos = out_pos;
    rc_io = rc;
    return step_end::data_error;
}

} // namespace

// ============================================================= lzma_decode

// Compiled for size like the rest of the loader. (With optimize("O2") on
// this function the board took 1.6 instructions per kernel byte more and
// 188 bytes more; with no-crossjumping 0.3 fewer for 72 bytes more.)
extern "C" lzma_result lzma_decode(uint32_t* decoded_size)
{
    const uint32_t lc = lzma_state.lc;
    const uint32_t lp = lzma_state.lp;
    const uint32_t pb = lzma_state.pb;
    const uint8_t* const in_start = payload_cursor;
    const uint32_t in_length = payload_remaining;

    uint32_t* const probs = lzma_workspace();
    lzma_state.probs = probs;

    const uint32_t pos_state_mask = (1u << pb) - 1;
    const uint32_t lit_pos_mask = (1u << lp) - 1;
    // Bytes of a literal coder, divided by 2^(8 - lc), and the bits of
    // (out_pos << 8) + prev_byte that pick the coder, for decode_symbols.
    const uint32_t lit_scale = (lzma_literal_coder_size * node) >> (8 - lc);
    const uint32_t lit_mask = ((lit_pos_mask << 8) | 0xff) & (~0u << (8 - lc));

    // At least the fixed groups: never empty.
    uint32_t* const probs_end = probs + lzma_workspace_words(lc, lp);
    uint32_t* word = probs;
    do {
        *word++ = prob_init;
    } while (word != probs_end);

    // The size value "unknown" ends only at the end marker, within the
    // kernel area; any other size must be met exactly.
    // (Reading kernel_size again after the loop, to free the register that
    // size_known holds through it, cost 0.1 instructions per kernel byte
    // and 80 bytes of code: the allocation around it came out worse.)
    const uint32_t stated_size = kernel_size;
    const bool size_known = stated_size != lzma_size_unknown;
    decoder_values dv{kernel_area(), 0, size_known ? stated_size : kernel_area_limit()};

    range_decoder rc{in_start, in_start + in_length, 0xffffffff, 0};
    lzma_result result = lzma_data_error;
    // (One length test before a loop without the end test: 16 bytes more and
    // 0.45 instructions per kernel byte more, through the allocation again.)
    for (uint32_t i = 0; i < rc_init_bytes; ++i) {
        if (rc.in_ptr == rc.in_end)
            goto done;
        rc.code = (rc.code << 8) | *rc.in_ptr++;
    }

    switch (decode_symbols(rc, probs, dv, lit_mask, lit_scale, pos_state_mask)) {
    case step_end::data_error:
        goto done;
    case step_end::size_reached:
        // The area filled up before the end marker of a stream of unknown size.
        if (!size_known) {
            result = lzma_too_large;
            goto done;
        }
        break;
    case step_end::end_marker:
        // A stated size must be met: the loop never reads an end marker
        // once it is, so one met here means a truncated kernel.
        if (size_known)
            goto done;
        break;
    }

    // The normalisation that a further decode would begin with, without its
    // byte read: it must not need a byte that the stream lacks.
    if (rc.range >= rc_top_value || rc.in_ptr != rc.in_end)
        result = lzma_ok;

done:
    *decoded_size = dv.out_pos;
    return result;
}
