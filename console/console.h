// The serial console: every message of the loader goes out through here.
#pragma once

#include <stdint.h>

// One argument word of console_printf: 32 bits on the board; on the host
// wide enough to carry a pointer for "%s".
using arg_word = uintptr_t;

extern "C" {
// Sends one character (bits 0-7 of c) once the UART's holding register is
// empty, and returns once it is empty again.
void uart_putc(uint32_t c);

// The format engine's sink: len bytes of buf, a CR after every LF.
void console_write(uint32_t context, const char* buf, int32_t len);

// Renders value into buf (no NUL) and returns the field's length.
int32_t format_number(char* buf, uint32_t value, uint32_t base, uint32_t negative,
                      int32_t width, uint32_t left_justify, uint32_t pad_char,
                      uint32_t upper_case);

// Expands format with its argument words into calls of console_write.
void lp_Print(const char* format, const arg_word* args);
}

#if defined(__mips__)
// o32: the variadic arguments, once stored, are the array of words.
extern "C" void console_printf(const char* format, ...);
#else
#include <type_traits>

namespace console_detail {
template <class T>
arg_word to_word(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<arg_word>(value);
    else
        return static_cast<arg_word>(static_cast<uint32_t>(value));
}
} // namespace console_detail

// The host stands in for the o32 argument area with an array of words.
template <class... Args>
void console_printf(const char* format, Args... args)
{
    const arg_word words[sizeof...(Args) + 1] = {console_detail::to_word(args)...};
    lp_Print(format, words);
}
#endif
