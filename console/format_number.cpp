// The only number renderer: digits, sign and fill of one field, written in
// place (no scratch array) and returned as a length, never NUL-terminated.
#include "console/console.h"

namespace {

constexpr char digit_zero = '0';
// Added to a digit value of ten or more: 0x57 + 10 is 'a', 0x37 + 10 is 'A'.
constexpr uint32_t lower_letter_offset = 0x57;
constexpr uint32_t upper_letter_offset = 0x37;

// Swaps positions i and last - i while i < last - i.
void reverse(char* buf, int32_t last)
{
    for (int32_t i = 0; i < last - i; ++i) {
        const char t = buf[i];
        buf[i] = buf[last - i];
        buf[last - i] = t;
    }
}

} // namespace

int32_t format_number(char* buf, uint32_t value, uint32_t base, uint32_t negative,
                      int32_t width, uint32_t left_justify, uint32_t pad_char,
                      uint32_t upper_case)
{
    const uint32_t letter_offset = upper_case ? upper_letter_offset : lower_letter_offset;

    // Least significant digit first; one divu gives quotient and remainder.
    int32_t n = 0;
    for (;;) {
        const uint32_t d = value % base;
        buf[n++] = static_cast<char>(d < 10 ? digit_zero + d : letter_offset + d);
        if (value < base)
            break;
        value /= base;
    }
    if (negative)
        buf[n++] = '-';

    // Signed: a negative width, like one at or below n, leaves the number as
    // long as its own text.
    const int32_t len = n < width ? width : n;
    char fill_char = static_cast<char>(pad_char); // only its low 8 bits count
    int32_t fill_from = n;
    int32_t reversed = len; // positions 0 to reversed - 1 are put in reading order
    // Zeros go between the sign and the digits: they start where the sign
    // stood and the sign moves to the far end, which the reversal makes the
    // front.
    const bool sign_first = !left_justify && negative && fill_char == '0';
    if (sign_first)
        fill_from = n - 1;
    if (left_justify) {
        // "-" wins over "0": a left-justified field is always space-filled,
        // and only the number itself is reversed.
        fill_char = ' ';
        reversed = n;
    }
    for (int32_t i = fill_from; i < len; ++i)
        buf[i] = fill_char;
    if (sign_first)
        buf[len - 1] = '-';
    reverse(buf, reversed - 1);
    return len;
}
