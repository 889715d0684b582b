// Format cases with the bytes they put on the line (a CR after each LF),
// shared by the host's format engine test and the guest that runs the
// console's target build in the board emulator. Freestanding: the guest
// includes it too.
//
// Every case has max_case_args argument words; the engine reads only those
// that its format asks for. The guest passes all of them to console_printf,
// so on the board the fourth and later words always travel in the caller's
// o32 argument area, after a1 to a3.
#pragma once

#include <stdint.h>

// One argument word: a number, or (text set) the address of a string.
struct format_arg {
    uint32_t word = 0;
    const char* text = nullptr;
};

constexpr int max_case_args = 8;

struct line_case {
    const char* format;
    format_arg args[max_case_args];
    const char* line;     // the bytes on the line, NUL bytes included
    uint32_t line_length;
    bool fatal;           // ends in the engine's fatal stop
};

// Runs of one string for the cases at the 256-character limit.
#define FORMAT_CASE_15(s) s s s s s s s s s s s s s s s
#define FORMAT_CASE_16(s) FORMAT_CASE_15(s) s
#define FORMAT_CASE_255(s) FORMAT_CASE_15(FORMAT_CASE_16(s)) FORMAT_CASE_15(s)
#define FORMAT_CASE_256(s) FORMAT_CASE_16(FORMAT_CASE_16(s))
#define FORMAT_CASE_FATAL "fatal error in lp_Print!"

// A line literal and its length, NUL bytes inside it counted.
#define FORMAT_CASE_LINE(s) s, sizeof(s) - 1

// The fatal cases come last: a run of every case in order ends in the
// first of them.
inline constexpr line_case line_cases[] = {
    // Literal runs: LF gets a CR after it; CR and high bytes go unchanged.
    {"done!\n", {}, FORMAT_CASE_LINE("done!\n\r"), false},
    {"Starting kernel at %08x...\n\n", {{0x80060000}},
     FORMAT_CASE_LINE("Starting kernel at 80060000...\n\r\n\r"), false},
    {"a\r\nb\n", {}, FORMAT_CASE_LINE("a\r\n\rb\n\r"), false},
    {"\x80\xff plain", {}, FORMAT_CASE_LINE("\x80\xff plain"), false},
    {FORMAT_CASE_256("a"), {}, FORMAT_CASE_LINE(FORMAT_CASE_256("a")), false},
    {FORMAT_CASE_256("a") "%d" FORMAT_CASE_256("b"), {{1}},
     FORMAT_CASE_LINE(FORMAT_CASE_256("a") "1" FORMAT_CASE_256("b")), false},

    // Numbers: 32-bit division, the sign, the bases and letter cases.
    {"%d|%D", {{0x80000000}, {0xFFFFFFFF}}, FORMAT_CASE_LINE("-2147483648|-1"), false},
    {"%u|%U", {{0x80000000}, {0xFFFFFFFF}}, FORMAT_CASE_LINE("2147483648|4294967295"), false},
    {"%o|%O|%b", {{0xFFFFFFFF}, {8}, {0xFFFFFFFF}},
     FORMAT_CASE_LINE("37777777777|10|" FORMAT_CASE_16("1") FORMAT_CASE_16("1")), false},
    {"%X %x %x", {{0xABCDEF}, {0xABCDEF}, {0}}, FORMAT_CASE_LINE("ABCDEF abcdef 0"), false},

    // Flags and widths.
    {"%3d,%-3d,%03d", {{5}, {6}, {7}}, FORMAT_CASE_LINE("  5,6  ,007"), false},
    {"%05d|%-05d|%5d", {{0xFFFFFFD6}, {0xFFFFFFD6}, {0xFFFFFFD6}},
     FORMAT_CASE_LINE("-0042|-42  |  -42"), false},
    {"%08x|%8x|%-8X", {{0xBEEF}, {0xBEEF}, {0xBEEF}},
     FORMAT_CASE_LINE("0000beef|    beef|BEEF    "), false},
    {"%l5d|%5.3d|%005d", {{5}, {5}, {5}}, FORMAT_CASE_LINE("    5|    5|00005"), false},
    // Widths wrap modulo 2^32: this one acts as 5.
    {"%4294967301d", {{1}}, FORMAT_CASE_LINE("    1"), false},
    {"%256d", {{1}}, FORMAT_CASE_LINE(FORMAT_CASE_255(" ") "1"), false},
    {"%-256c", {{'A'}}, FORMAT_CASE_LINE("A" FORMAT_CASE_255(" ")), false},

    // Characters: the word's low 8 bits, NUL and high bytes included.
    {"%c", {{0x12345641}}, FORMAT_CASE_LINE("A"), false},
    {"%5c|%-5c|%05c", {{'A'}, {'B'}, {'C'}}, FORMAT_CASE_LINE("    A|B    |    C"), false},
    {"%2c|%-2c|%c", {{0}, {0}, {0}}, FORMAT_CASE_LINE(" \0|\0 |"), false},
    {"%c", {{0x8A}}, FORMAT_CASE_LINE("\x8A"), false},

    // Strings.
    {"%s", {{0, "hi"}}, FORMAT_CASE_LINE("hi"), false},
    {"%5s|%-5s|%05s", {{0, "hi"}, {0, "hi"}, {0, "hi"}}, FORMAT_CASE_LINE("   hi|hi   |   hi"), false},
    {"[%s|%3s]", {{0, ""}, {0, ""}}, FORMAT_CASE_LINE("[|   ]"), false},
    {"%s", {{0, "a\nb"}}, FORMAT_CASE_LINE("a\n\rb"), false},
    {"%s", {{0, FORMAT_CASE_256("s")}}, FORMAT_CASE_LINE(FORMAT_CASE_256("s")), false},

    // Several arguments: from the fourth on, words of the argument area.
    {"%s|%c|%d|%u|%X|%08x|%b|%o",
     {{0, "hi"}, {'A'}, {0xFFFFFFFB}, {0xFFFFFFFF}, {0xBEEF}, {0x80060000}, {5}, {8}},
     FORMAT_CASE_LINE("hi|A|-5|4294967295|BEEF|80060000|101|10"), false},
    {"%d %d %d %d %s %c %s %x",
     {{1}, {2}, {3}, {4}, {0, "five"}, {'6'}, {0, "seven"}, {0x8}},
     FORMAT_CASE_LINE("1 2 3 4 five 6 seven 8"), false},
    // A directive that names no conversion leaves its word to the next.
    {"%08lx%x%q%d", {{0x80060000}, {7}}, FORMAT_CASE_LINE("lx80060000q7"), false},

    // The fatal stop: what was sent before stays sent, then the message
    // with no line end, and the engine never returns.
    {"abc%257d", {{1}}, FORMAT_CASE_LINE("abc" FORMAT_CASE_FATAL), true},
    {"%d" FORMAT_CASE_256("a") "a", {{1}}, FORMAT_CASE_LINE("1" FORMAT_CASE_FATAL), true},
    {FORMAT_CASE_256("a") "a", {}, FORMAT_CASE_LINE(FORMAT_CASE_FATAL), true},
    {"x\n%s", {{0, FORMAT_CASE_256("s") "s"}}, FORMAT_CASE_LINE("x\n\r" FORMAT_CASE_FATAL), true},
    {"%257c", {{'A'}}, FORMAT_CASE_LINE(FORMAT_CASE_FATAL), true},
    {"%-257s", {{0, "hi"}}, FORMAT_CASE_LINE(FORMAT_CASE_FATAL), true},
};
