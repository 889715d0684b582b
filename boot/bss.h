// The loader's global words: eight 32-bit words at bss_start, in this
// order (boot/loader.ld places each one). Start-up zeroes them all.
#pragma once

#include <stdint.h>

struct lzma_decoder_state {
    uint32_t lc;     // high bits of the previous byte in the literal context
    uint32_t lp;     // low bits of the output position in the literal context
    uint32_t pb;     // low bits of the output position in pos_state
    uint32_t* probs; // lzma_workspace; written by the decoder, read by nothing
};

extern "C" {
extern uint32_t payload_remaining;     // payload bytes not yet consumed
extern const uint8_t* payload_cursor;  // next unread payload byte
extern lzma_decoder_state lzma_state;  // properties of the payload
extern uint32_t kernel_size;           // low 32 bits of the header's size
extern uint32_t kernel_load_addr;      // kernel load and entry address
}
