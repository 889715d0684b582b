// The LZMA decoder: one call turns the payload's stream into the kernel.
//
// Buffer to buffer: the stream is read in place, the output goes straight
// into the kernel area, and the output written so far is the only history
// that matches refer to (there is no separate dictionary window). The
// probability words live in lzma_workspace, at a fixed address above the
// stack. The same source builds for the board and for the host; the
// platform layer alone says where the three regions are.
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

// Decodes one bit with probability word *prob and adapts the word.
// Normalises before the decode, never after it.
[[nodiscard]] LZMA_INLINE bool rc_decode_bit(range_decoder& rc, uint32_t* prob, uint32_t& bit)
{
    if (!rc_normalize(rc))
        return false;
    const uint32_t p = *prob;
    const uint32_t bound = (rc.range >> prob_bits) * p;
    if (rc.code < bound) {
        rc.range = bound;
        *prob = p + ((prob_one - p) >> prob_move_bits);
        bit = 0;
    } else {
        rc.range -= bound;
        rc.code -= bound;
        *prob = p - (p >> prob_move_bits);
        bit = 1;
    }
    return true;
}

// As rc_decode_bit without a branch on the bit, for the least predictable
// bits (literals, lengths, the low distance bits), with the word's value p
// read beforehand; the bit comes back as a mask, 0 for a 0 and all ones
// for a 1. Measured against the branching form: on the host this decodes
// those bits much faster; on the board it costs a few instructions per bit,
// so the decisions and the distance slots keep rc_decode_bit (branch-free
// slots gained about 1% on the host for over one instruction per byte).
// range is chosen by a condition, not by the mask (bound ^ ((bound ^
// (range - bound)) & mask)): a conditional move on the host and movn on
// the board, shorter on both. The same for code measured far slower on the
// host: the compiler turns the two conditions back into a branch.
[[nodiscard]] LZMA_INLINE bool rc_decode_mask(range_decoder& rc, uint32_t* prob, uint32_t p, uint32_t& mask)
{
    if (!rc_normalize(rc))
        return false;
    const uint32_t bound = (rc.range >> prob_bits) * p;
    const bool zero = rc.code < bound;
    mask = zero - 1u;
    rc.range = zero ? bound : rc.range - bound;
    rc.code -= bound & mask;
    *prob = p - (static_cast<int32_t>(p + (mask & prob_keep) - prob_keep) >> prob_move_bits);
    return true;
}

// rc_decode_mask on word *prob, shifting the bit into `symbol`.
[[nodiscard]] LZMA_INLINE bool rc_shift_bit(range_decoder& rc, uint32_t* prob, uint32_t& symbol)
{
    uint32_t mask;
    if (!rc_decode_mask(rc, prob, *prob, mask))
        return false;
    symbol = (symbol << 1) - mask;
    return true;
}

// n bits down the tree whose node m is word tree[m], most significant
// bit first; the result is the n-bit number. Branching, for the distance
// slots.
[[nodiscard]] LZMA_INLINE bool rc_bit_tree(range_decoder& rc, uint32_t* tree, uint32_t n, uint32_t& result)
{
    uint32_t m = 1;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t bit;
        if (!rc_decode_bit(rc, tree + m, bit))
            return false;
        m = (m << 1) | bit;
    }
    result = m - (1u << n);
    return true;
}

// As rc_bit_tree, branch-free, for the lengths.
[[nodiscard]] LZMA_INLINE bool rc_shift_tree(range_decoder& rc, uint32_t* tree, uint32_t n, uint32_t& result)
{
    uint32_t m = 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (!rc_shift_bit(rc, tree + m, m))
            return false;
    }
    result = m - (1u << n);
    return true;
}

// As rc_shift_tree, but the first bit decoded is the least significant.
[[nodiscard]] LZMA_INLINE bool rc_reverse_bit_tree(range_decoder& rc, uint32_t* tree, uint32_t n, uint32_t& result)
{
    uint32_t m = 1;
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!rc_shift_bit(rc, tree + m, m))
            return false;
        r |= (m & 1) << i;
    }
    result = r;
    return true;
}

// n (1 or more) bits at probability one half, most significant first.
[[nodiscard]] LZMA_INLINE bool rc_direct_bits(range_decoder& rc, uint32_t n, uint32_t& result)
{
    uint32_t r = 0;
    do {
        if (!rc_normalize(rc))
            return false;
        rc.range >>= 1;
        const uint32_t bit = rc.code >= rc.range;
        rc.code -= rc.range & (0u - bit);
        r = (r << 1) | bit;
    } while (--n != 0);
    result = r;
    return true;
}

// ============================================================= LZMA symbols

// A machine word at any address, for match copies.
struct [[gnu::packed, gnu::may_alias]] unaligned_word {
    uintptr_t value;
};
constexpr uint32_t word_size = sizeof(uintptr_t);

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
LZMA_INLINE step_end decode_symbols(range_decoder& rc, uint32_t* const probs, decoder_values& dv,
                                    const uint32_t lc, const uint32_t lit_pos_mask,
                                    const uint32_t pos_state_mask)
{
    uint8_t* const out = dv.out;
    const uint32_t out_size = dv.out_size;
    uint32_t out_pos = 0;
    uint32_t state = 0;
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    uint32_t prev_byte = 0;
    step_end end = step_end::size_reached;

    while (out_pos < out_size) {
        const uint32_t pos_state = out_pos & pos_state_mask;
        uint32_t bit;
        if (!rc_decode_bit(rc, probs + probs_is_match + state * pos_states_max + pos_state, bit))
            goto data_error;

        if (bit == 0) {
            // Literal, in the coder chosen by the low bits of out_pos and
            // the high bits of the previous byte.
            // ((out_pos & lit_pos_mask) << lc) + (prev_byte >> (8 - lc)),
            // with one shift: the position bits move up by 8, then all down.
            const uint32_t context = (((out_pos & lit_pos_mask) << 8) + prev_byte) >> (8 - lc);
            uint32_t* const coder = probs + probs_literal + lzma_literal_coder_size * context;
            uint32_t symbol = 1;
            if (state >= state_lit_count) {
                // After a match: the matched words while the bits agree
                // with the byte at rep0, then the plain tree below. Both
                // symbol and match_byte >> 8 carry a leading 1, so they are
                // equal while the bits agree; the word is then found from
                // match_byte alone, without waiting for the bit just
                // decoded. (Eight branch-free steps that switch from the
                // matched to the plain words by a mask took about 3
                // instructions per byte more on the board and were no
                // faster on the host: the mask lengthens each bit's chain.)
                uint32_t match_byte = out[out_pos - rep0] | 0x100u;
                do {
                    match_byte <<= 1;
                    uint32_t* const prob = coder + literal_matched + (match_byte & 0x100) + (match_byte >> 9);
                    if (!rc_shift_bit(rc, prob, symbol))
                        goto data_error;
                } while (symbol == (match_byte >> 8) && symbol < 0x100);
                state = state < 10 ? state - 3 : state - 6;
            } else {
                state = state < 4 ? 0 : state - 3;
            }
            if (symbol < 0x100) {
                // The plain tree. Both words that the next bit may use are
                // read before this bit is known, so that no load waits for
                // it (words 2 * symbol and 2 * symbol + 1 stay below 0x200).
                // Reading ahead in the matched steps too was faster still on
                // the host but cost the board 12 instructions per byte.
                uint32_t p = coder[symbol];
                do {
                    const uint32_t p0 = coder[2 * symbol];
                    const uint32_t p1 = coder[2 * symbol + 1];
                    uint32_t mask;
                    if (!rc_decode_mask(rc, coder + symbol, p, mask))
                        goto data_error;
                    symbol = 2 * symbol - mask;
                    p = mask ? p1 : p0;
                } while (symbol < 0x100);
            }
            prev_byte = symbol & 0xff;
            out[out_pos++] = static_cast<uint8_t>(prev_byte);
            continue;
        }

        // Match class: a new match, a short repeat or a long repeat.
        uint32_t* len_coder;
        if (!rc_decode_bit(rc, probs + probs_is_rep + state, bit))
            goto data_error;
        if (bit == 0) {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            // 0 and 3 mark the new match through the shared length decode.
            state = state < state_lit_count ? 0 : 3;
            len_coder = probs + probs_len_coder;
        } else {
            if (!rc_decode_bit(rc, probs + probs_is_rep_g0 + state, bit))
                goto data_error;
            if (bit == 0) {
                if (!rc_decode_bit(rc, probs + probs_is_rep0_long + state * pos_states_max + pos_state, bit))
                    goto data_error;
                if (bit == 0) {
                    // Short repeat: one byte from rep0 back.
                    if (out_pos == 0)
                        goto data_error;
                    state = state < state_lit_count ? 9 : 11;
                    prev_byte = out[out_pos - rep0];
                    out[out_pos++] = static_cast<uint8_t>(prev_byte);
                    continue;
                }
            } else {
                // An older distance moves to rep0; the newer ones move down.
                uint32_t dist;
                if (!rc_decode_bit(rc, probs + probs_is_rep_g1 + state, bit))
                    goto data_error;
                if (bit == 0) {
                    dist = rep1;
                } else {
                    if (!rc_decode_bit(rc, probs + probs_is_rep_g2 + state, bit))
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
            state = state < state_lit_count ? 8 : 11;
            len_coder = probs + probs_rep_len_coder;
        }

        // Length, 0 to 271 (the match writes 2 more bytes than that).
        uint32_t len;
        {
            uint32_t* tree;
            uint32_t bits;
            uint32_t base;
            if (!rc_decode_bit(rc, len_coder + len_choice, bit))
                goto data_error;
            if (bit == 0) {
                tree = len_coder + len_low + pos_state * len_low_count;
                bits = len_low_bits;
                base = 0;
            } else {
                if (!rc_decode_bit(rc, len_coder + len_choice2, bit))
                    goto data_error;
                if (bit == 0) {
                    tree = len_coder + len_mid + pos_state * len_mid_count;
                    bits = len_mid_bits;
                    base = len_low_count;
                } else {
                    tree = len_coder + len_high;
                    bits = len_high_bits;
                    base = len_low_count + len_mid_count;
                }
            }
            if (!rc_shift_tree(rc, tree, bits, len))
                goto data_error;
            len += base;
        }

        if (state < 4) {
            // New match: the distance follows.
            const uint32_t len_class = len < dist_len_classes - 1 ? len : dist_len_classes - 1;
            uint32_t slot;
            if (!rc_bit_tree(rc, probs + probs_pos_slot + (len_class << pos_slot_bits), pos_slot_bits, slot))
                goto data_error;
            uint32_t dist = slot;
            if (slot >= dist_slot_model_start) {
                const uint32_t nb = (slot >> 1) - 1;
                dist = (2 | (slot & 1)) << nb;
                uint32_t* tree;
                uint32_t tree_bits;
                if (slot < dist_slot_model_end) {
                    tree = probs + probs_spec_pos + dist - slot - 1;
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
            state += state_lit_count;
        }

        // Copy from rep0 back in ascending order (an overlapping copy
        // repeats its own output); stop at out_size. Sources a word or more
        // back go a word at a time: no word read overlaps the bytes it
        // writes. That saves instructions on the board and is as fast as
        // bytes on the host; nothing is written past the copy's end.
        if (rep0 > out_pos)
            goto data_error;
        {
            uint32_t count = len + match_len_min;
            const uint32_t room = out_size - out_pos;
            if (count > room)
                count = room;
            const uint8_t* from = out + out_pos - rep0;
            uint8_t* to = out + out_pos;
            uint8_t* const end_to = to + count;
            out_pos += count;
            uint8_t* const words_end = to + (count & ~(word_size - 1));
            if (rep0 >= word_size && to != words_end) {
                do {
                    reinterpret_cast<unaligned_word*>(to)->value =
                        reinterpret_cast<const unaligned_word*>(from)->value;
                    from += word_size;
                    to += word_size;
                } while (to != words_end);
            }
            if (to != end_to) {
                do {
                    *to++ = *from++;
                } while (to != end_to);
            }
            prev_byte = to[-1];
        }
    }
    dv.out_pos = out_pos;
    return end;

data_error:
    dv.out_pos = out_pos;
    return step_end::data_error;
}

} // namespace

// ============================================================= lzma_decode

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

    const uint32_t words = lzma_workspace_words(lc, lp);
    for (uint32_t i = 0; i < words; ++i)
        probs[i] = prob_init;

    // The size value "unknown" ends only at the end marker, within the
    // kernel area; any other size must be met exactly.
    const uint32_t stated_size = kernel_size;
    const bool size_known = stated_size != lzma_size_unknown;
    decoder_values dv{kernel_area(), 0, size_known ? stated_size : kernel_area_limit()};

    range_decoder rc{in_start, in_start + in_length, 0xffffffff, 0};
    lzma_result result = lzma_data_error;
    for (uint32_t i = 0; i < rc_init_bytes; ++i) {
        if (rc.in_ptr == rc.in_end)
            goto done;
        rc.code = (rc.code << 8) | *rc.in_ptr++;
    }

    switch (decode_symbols(rc, probs, dv, lc, lit_pos_mask, pos_state_mask)) {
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
