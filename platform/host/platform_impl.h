// Host stand-ins for the board, so that the loader's logic runs in unit
// tests and host tools. Everything the logic does to the "hardware" is
// recorded in host_platform for the test to look at.
#pragma once

#include <stdint.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "boot/memory_map.h"

// Thrown by spin_forever(): on the host a halt ends the case instead of
// spinning, so the test can look at what happened before it.
struct platform_halted {};

struct uart_event {
    enum class kind { lsr_read, thr_store } what;
    uint32_t value; // the value read or stored
    bool operator==(const uart_event&) const = default;
};

// One call of console_write: where its buffer was, its length, and the
// bytes that it held at that moment (none when the length is 0 or less,
// since the sink must not read them then).
struct sink_call {
    const char* buf;
    int32_t len;
    std::string bytes;
};

struct cache_event {
    enum class kind { writeback_inv_d, invalidate_i } what;
    uint32_t address;
    bool operator==(const cache_event&) const = default;
};

struct host_platform_state {
    // Line status answers, one per read, in order; once used up every read
    // answers THRE (0x20).
    std::vector<uint32_t> lsr_script;
    std::size_t lsr_next = 0;
    std::vector<uart_event> uart_log;
    // The bytes stored to the transmit holding register (bits 0-7).
    std::vector<uint8_t> line;
    std::vector<sink_call> sink_calls;

    std::vector<cache_event> cache_log;

    // Memory regions the logic addresses on the board by fixed addresses.
    uint8_t* kernel_area = nullptr;
    uint32_t kernel_area_limit = 0;
    uint32_t* lzma_workspace = nullptr;
    // Where the workspace would lie on the board (stack_top), which the
    // properties check compares with the end of RAM.
    uint32_t lzma_workspace_address = 0;
    const uint8_t* payload_start = nullptr;
    const uint8_t* payload_end = nullptr;

    unsigned halts = 0;

    void reset() { *this = host_platform_state{}; }
};

extern host_platform_state host_platform;

uint32_t uart_read_lsr();
void uart_write_thr(uint32_t word);
void platform_note_sink_call(const char* buf, int32_t len);
void cache_writeback_inv_d(uint32_t address);
void cache_invalidate_i(uint32_t address);
[[noreturn]] void spin_forever();

inline uint8_t* kernel_area() { return host_platform.kernel_area; }
inline uint32_t kernel_area_limit() { return host_platform.kernel_area_limit; }
inline uint32_t* lzma_workspace() { return host_platform.lzma_workspace; }
inline uint32_t lzma_workspace_address() { return host_platform.lzma_workspace_address; }
inline const uint8_t* payload_start_ptr() { return host_platform.payload_start; }
inline const uint8_t* payload_end_ptr() { return host_platform.payload_end; }
