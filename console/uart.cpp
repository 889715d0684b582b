// The bottom of the console: one character to the UART, and the format
// engine's sink, which sends a counted buffer with a CR after every LF.
#include "console/console.h"

#include "platform/platform.h"

namespace {

// Busy poll, no timeout: a UART that never empties its holding register
// stops the boot at this character.
inline void wait_for_thr_empty()
{
    while ((uart_read_lsr() & uart_lsr_thre) == 0) {
    }
}

constexpr uint32_t line_feed = 0x0a;
constexpr uint32_t carriage_return = 0x0d;

} // namespace

// Waiting before the store means whatever the boot ROM left in the UART is
// never overwritten; waiting after it means the character has moved into the
// transmitter when we return, so a halt's last message is out before the spin.
void uart_putc(uint32_t c)
{
    wait_for_thr_empty();
    uart_write_thr(c);
    wait_for_thr_empty();
}

void console_write(uint32_t, const char* buf, int32_t len)
{
    platform_note_sink_call(buf, len);

    // The format engine ends every message with a one-byte NUL buffer, and a
    // character field of NUL alone looks the same: both send nothing.
    if (len == 1 && buf[0] == '\0')
        return;

    // A length of 0 or less (bit 31 set included) sends nothing and the
    // buffer is never read.
    for (int32_t i = 0; i < len; ++i) {
        // Sign-widened: bytes 0x80-0xFF go out with bits 8-31 set, which the
        // UART ignores; only the whole byte 0x0A counts as LF.
        const uint32_t word = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(buf[i])));
        uart_putc(word);
        if (word == line_feed)
            uart_putc(carriage_return);
    }
}
