#include "platform/platform.h"

#include "boot/bss.h"

host_platform_state host_platform;

// The loader's global words; on the board boot/loader.ld places them.
uint32_t payload_remaining;
const uint8_t* payload_cursor;
lzma_decoder_state lzma_state;
uint32_t kernel_size;
uint32_t kernel_load_addr;

uint32_t uart_read_lsr()
{
    auto& p = host_platform;
    uint32_t value = p.lsr_next < p.lsr_script.size() ? p.lsr_script[p.lsr_next++] : uart_lsr_thre;
    p.uart_log.push_back({uart_event::kind::lsr_read, value});
    return value;
}

void uart_write_thr(uint32_t word)
{
    host_platform.uart_log.push_back({uart_event::kind::thr_store, word});
    host_platform.line.push_back(static_cast<uint8_t>(word));
}

void platform_note_sink_call(const char* buf, int32_t len)
{
    host_platform.sink_calls.push_back({buf, len, len > 0 ? std::string(buf, static_cast<std::size_t>(len)) : std::string()});
}

void cache_writeback_inv_d(uint32_t address)
{
    host_platform.cache_log.push_back({cache_event::kind::writeback_inv_d, address});
}

void cache_invalidate_i(uint32_t address)
{
    host_platform.cache_log.push_back({cache_event::kind::invalidate_i, address});
}

void spin_forever()
{
    ++host_platform.halts;
    throw platform_halted{};
}
