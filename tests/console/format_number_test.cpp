// format_number: digits, sign and the three fill layouts, and never a byte
// written outside the field.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"

namespace {

// The inputs stand in the order of format_number's parameters after the buffer. The value is a
// magnitude and the sign is a separate flag, so 42 with negative set gives "-42", and 0 with it
// gives "-0".
struct number_case {
    uint32_t value;
    uint32_t base;
    uint32_t negative;
    int32_t width;
    uint32_t left_justify;
    uint32_t pad_char;
    uint32_t upper_case;
    std::string field;
};

// The width counts the sign: 42, negative, width 4 and zero fill gives "-042", while width 3 adds
// nothing. A zero or negative width leaves the text at its own length. Left justification fills
// with spaces even when the pad character is "0".
const number_case number_cases[] = {
    {0, 10, 0, 0, 0, ' ', 0, "0"},
    {0x80060000, 16, 0, 8, 0, '0', 0, "80060000"},
    {0xFFFFFFFF, 16, 0, 0, 0, ' ', 0, "ffffffff"},
    {0xFFFFFFFF, 16, 0, 0, 0, ' ', 1, "FFFFFFFF"},
    {255, 16, 0, 1, 0, ' ', 0, "ff"},
    {42, 10, 1, 5, 0, '0', 0, "-0042"},
    {42, 10, 1, 5, 0, ' ', 0, "  -42"},
    {42, 10, 1, 5, 1, ' ', 0, "-42  "},
    {42, 10, 1, 5, 1, '0', 0, "-42  "},
    {42, 10, 0, 5, 0, '0', 0, "00042"},
    {42, 10, 0, 5, 0, ' ', 0, "   42"},
    {42, 10, 0, 5, 1, '0', 0, "42   "},
    {42, 10, 1, 4, 0, '0', 0, "-042"},
    {42, 10, 1, 3, 0, '0', 0, "-42"},
    {42, 10, 0, static_cast<int32_t>(0x80000000u), 0, '0', 0, "42"},
    {42, 10, 1, -5, 0, '0', 0, "-42"},
    {5, 2, 0, 0, 0, ' ', 0, "101"},
    {5, 2, 0, 8, 0, '0', 0, "00000101"},
    {0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
    {0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
    {0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
    {0x80000000, 10, 1, 0, 0, ' ', 0, "-2147483648"},
    {0x80000000, 10, 1, 13, 0, '0', 0, "-002147483648"},
    {42, 10, 0, 256, 0, ' ', 0, std::string(254, ' ') + "42"},
    {42, 10, 1, 256, 0, '0', 0, "-" + std::string(253, '0') + "42"},
    {42, 10, 1, 256, 1, '0', 0, "-42" + std::string(253, ' ')},
    {0, 10, 1, 0, 0, ' ', 0, "-0"},
    {0xABCDEF, 16, 0, 0, 0, ' ', 1, "ABCDEF"},
    {0xABCDEF, 16, 0, 0, 0, ' ', 0, "abcdef"},
    {35, 36, 0, 0, 0, ' ', 0, "z"},
    // Any fill but "0" stands before the sign; only pad_char's low byte counts.
    {42, 10, 1, 5, 0, '*', 0, "**-42"},
    {42, 10, 1, 5, 0, 0x1230, 0, "-0042"},
    {42, 10, 0, 5, 0, 0xFF2A, 0, "***42"},
};

TEST(format_number, fields)
{
    // A value that occurs in none of the expected fields, so any stray write changes it visibly.
    constexpr unsigned char sentinel = 0xA5;
    constexpr size_t before = 8;
    for (const auto& c : number_cases) {
        // Eight guard bytes stand before the field. The widest case, 256 characters, still leaves
        // 44 behind it.
        unsigned char area[before + 300];
        std::memset(area, sentinel, sizeof area);
        char* buf = reinterpret_cast<char*>(area + before);
        const int32_t len = format_number(buf, c.value, c.base, c.negative, c.width,
                                          c.left_justify, c.pad_char, c.upper_case);
        char trace[160];
        snprintf(trace, sizeof trace,
                 "value 0x%X base %u negative %u width %d left_justify %u pad_char 0x%X upper_case %u",
                 c.value, c.base, c.negative, c.width, c.left_justify, c.pad_char, c.upper_case);
        SCOPED_TRACE(trace);
        // Stops the test on a wrong length, because the lines below use len as a string size and
        // as a loop start.
        ASSERT_EQ(len, static_cast<int32_t>(c.field.size()));
        EXPECT_EQ(std::string(buf, len), c.field);
        for (size_t i = 0; i < before; ++i)
            EXPECT_EQ(area[i], sentinel) << "written before the field, at -" << before - i;
        // Starts right behind the last character of the field, so a terminating NUL would fail
        // too: the length is the only mark of the field's end.
        for (size_t i = before + len; i < sizeof area; ++i)
            EXPECT_EQ(area[i], sentinel) << "written after the field, at +" << i - before;
    }
}

} // namespace
