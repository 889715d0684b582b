// The boot sequence: banner, payload header, properties, decoding, cache
// maintenance over the kernel and the start message. run_loader
// (boot/run_loader.S) keeps the boot ROM's registers around it and makes
// the jump into the kernel.
#pragma once

#include <stdint.h>

extern "C" {
// The whole sequence after the registers are saved. Returns the kernel's
// entry address, or never returns when the loader halts.
uint32_t boot_sequence();

// The next payload byte; advances payload_cursor, counts payload_remaining
// down. No bound of its own: only the 13 header reads use it.
uint32_t payload_get_byte();

// Tests the properties byte and splits it into lzma_state; returns only
// when the properties are usable on this board.
void lzma_decode_props(uint32_t props);

// Data cache written back and instruction cache invalidated over every
// line that holds a byte of [address, address + size), size >= 1.
void flush_cache_range(uint32_t address, uint32_t size);

// "\nSystem halted!\n", then the loader stops for good.
[[noreturn]] void halt_system();
}
