// The format engine and the printf entry. Plain text goes to the sink
// straight from the format string; only a conversion's field is built, in
// field_buf, and no piece handed to the sink may exceed field_limit.
#include "console/console.h"

#include "boot/string_area.h"
#include "platform/platform.h"

#if defined(__mips__)
#include <stdarg.h>
#endif

// First in the string area: the end-of-message buffer, which the sink drops,
// and the engine's own fatal message.
LOADER_STRING(01, lp_end_buffer, "");
LOADER_STRING(02, lp_fatal_message, "fatal error in lp_Print!");

namespace {

constexpr int32_t field_limit = 256;
constexpr int32_t fatal_message_length = sizeof(lp_fatal_message) - 1; // 24, no NUL

// Straight to the sink, not through console_printf: no line end, no halt
// banner, and never a return.
[[noreturn]] void fatal_stop()
{
    console_write(0, lp_fatal_message, fatal_message_length);
    spin_forever();
}

inline bool is_digit(char c)
{
    return static_cast<uint8_t>(c - '0') <= 9;
}

// The base of a number conversion, 0 for any other character. Kept out of
// line: inlined, the compiler copies the limit test and the argument fetch
// into every branch.
__attribute__((noinline)) uint32_t number_base(char conversion)
{
    // Folding to lower case maps "O", "U", "D" and "X" onto their twins; no
    // other byte folds onto a conversion letter.
    const char folded = static_cast<char>(conversion | 0x20);
    if (conversion == 'b')
        return 2;
    if (folded == 'o')
        return 8;
    if (folded == 'u' || folded == 'd')
        return 10;
    if (folded == 'x')
        return 16;
    return 0;
}

} // namespace

// Widths are accumulated in 32 bits without a bound and wrap modulo 2^32;
// every use reads them as signed. So a width that wraps to a small value acts
// as that value, and one that wraps to a negative value acts as no width for
// every conversion: a number, a string and a character each keep their own
// text's length (a character field is then one character long). The limit
// test comes before anything is written, so no width can reach past
// field_buf.
void lp_Print(const char* format, const arg_word* args)
{
    char field_buf[field_limit];
    const char* p = format;

    for (;;) {
        const char* run = p;
        while (*p != '\0' && *p != '%')
            ++p;
        const uint32_t run_length = static_cast<uint32_t>(p - run);
        if (run_length > static_cast<uint32_t>(field_limit))
            fatal_stop();
        console_write(0, run, static_cast<int32_t>(run_length));
        if (*p == '\0') {
            console_write(0, lp_end_buffer, 1);
            return;
        }

        // A directive; each part is looked for once, in this order.
        ++p;
        if (*p == 'l')
            ++p;
        uint32_t left_justify = 0;
        if (*p == '-') {
            ++p;
            left_justify = 1;
        }
        uint32_t pad_char = ' ';
        if (*p == '0') {
            ++p;
            pad_char = '0';
        }
        uint32_t width_bits = 0;
        while (is_digit(*p))
            width_bits = width_bits * 10 + static_cast<uint32_t>(*p++ - '0');
        if (*p == '.') {
            ++p;
            while (is_digit(*p)) // the precision changes nothing
                ++p;
        }
        const int32_t width = static_cast<int32_t>(width_bits);

        const char conversion = *p;
        if (conversion == '\0')
            continue; // ends inside the directive: the run at the NUL ends the message
        ++p;

        const uint32_t base = number_base(conversion);
        int32_t len;
        if (base != 0) {
            // A number's own text is at most 33 characters, so the field
            // passes the limit exactly when the width does.
            if (width > field_limit)
                fatal_stop();
            uint32_t value = static_cast<uint32_t>(*args++);
            uint32_t negative = 0;
            if ((conversion | 0x20) == 'd' && static_cast<int32_t>(value) < 0) {
                value = 0u - value; // 0x80000000 stays itself
                negative = 1;
            }
            len = format_number(field_buf, value, base, negative, width, left_justify,
                                pad_char, conversion == 'X');
        } else if (conversion == 'c' || conversion == 's') {
            // A character is a one-byte string: the field is the larger of
            // the width and the text's length, space-filled on one side.
            char c;
            const char* text;
            int32_t n = 1;
            if (conversion == 'c') {
                c = static_cast<char>(*args++);
                text = &c;
            } else {
                text = reinterpret_cast<const char*>(*args++);
                for (n = 0; text[n] != '\0'; ++n) {
                }
            }
            len = width > n ? width : n;
            if (len > field_limit)
                fatal_stop();
            for (int32_t i = 0; i < len; ++i)
                field_buf[i] = ' ';
            char* dst = field_buf + (left_justify ? 0 : len - n);
            for (int32_t i = 0; i < n; ++i)
                dst[i] = text[i];
        } else {
            // Names no conversion ("%" included): the character itself, with
            // flags and width dropped.
            console_write(0, p - 1, 1);
            continue;
        }
        console_write(0, field_buf, len);
    }
}

#if defined(__mips__)
// o32: va_start stores a1-a3 into the argument slots that our caller reserves
// for them, right below the arguments it passed in memory, so the va_list
// points at all the argument words as one array.
extern "C" void console_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    lp_Print(format, reinterpret_cast<const arg_word*>(ap));
    va_end(ap);
}
#endif
