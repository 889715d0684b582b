// The board: AR7XXX/AR9XXX, big-endian MIPS32, UART at 0xb8020000.
#pragma once

#include <stdint.h>

#include "boot/memory_map.h"

// Link-time symbols of the loader's own link (boot/loader.ld).
extern "C" {
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];
extern uint32_t stack_top[];
}

inline uint32_t uart_read_lsr()
{
    return *reinterpret_cast<volatile uint32_t*>(uart_lsr_address);
}

inline void uart_write_thr(uint32_t word)
{
    *reinterpret_cast<volatile uint32_t*>(uart_thr_address) = word;
}

// Only the host build looks at the sink's calls.
inline void platform_note_sink_call(const char*, int32_t)
{
}

inline void cache_writeback_inv_d(uint32_t address)
{
    asm volatile("cache 0x15, 0(%0)" : : "r"(address) : "memory");
}

inline void cache_invalidate_i(uint32_t address)
{
    asm volatile("cache 0x10, 0(%0)" : : "r"(address) : "memory");
}

[[noreturn]] inline void spin_forever()
{
    asm volatile(".set push\n\t.set noreorder\n"
                 "1:\tb 1b\n\t nop\n\t.set pop");
    __builtin_unreachable();
}

inline uint8_t* kernel_area()
{
    return reinterpret_cast<uint8_t*>(kernel_load_address);
}

inline uint32_t kernel_area_limit()
{
    return kernel_area_size;
}

inline uint32_t* lzma_workspace()
{
    return stack_top;
}

inline uint32_t lzma_workspace_address()
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack_top));
}

inline const uint8_t* payload_start_ptr()
{
    return payload_start;
}

inline const uint8_t* payload_end_ptr()
{
    return payload_end;
}
