// The format engine: every case is checked both as the exact calls that the
// sink receives and as the bytes that reach the line.
//
// A call is written as
//   "@P+N"   N bytes of the format string from position P (a literal run,
//            or a character that names no conversion);
//   "[...]"  a field, with the bytes it held ("\xNN" for unprintable ones);
//   "end"    the one-byte end buffer;  "fatal"  the 24-character message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "tests/console/format_cases.h"

// Only the addresses of these two buffers matter here: describe recognises the engine's closing
// call and its fatal call by comparing pointers, never by reading the bytes.
extern "C" const char lp_end_buffer[];
extern "C" const char lp_fatal_message[];

namespace {

using namespace std::string_literals;

// Has 24 characters, the length that describe expects of the fatal call. It holds no LF, so the
// sink adds no CR and the text reaches the line exactly as written here.
const std::string fatal_text = "fatal error in lp_Print!";

arg_word w(uint32_t v) { return v; }
// Passes the address only, so the string must stay alive until run has returned. The tests
// therefore use literals or locals that outlive the check. The cast compiles only while arg_word
// is wide enough for a host pointer.
arg_word str(const char* s) { return reinterpret_cast<arg_word>(s); }

// Makes bytes comparable and printable in a failure message. The backslash is escaped as well, so
// a real NUL, shown as \x00, cannot be confused with those four characters in the text. The loop
// variable is unsigned, so a high byte gives two hex digits and not a sign-extended value.
std::string escape(const std::string& bytes)
{
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s;
}

// What one run of the engine left behind: the sink calls in describe's notation, the raw bytes of
// the line, and whether the fatal stop was reached.
struct outcome {
    std::vector<std::string> calls;
    std::string line;
    bool halted = false;
};

// Classifies a call by where its buffer lies, so the order of the tests matters: format string
// first, then the two fixed buffers, and whatever remains is taken as a field. An unexpected
// length is written out, as in "end+0", so that it fails the comparison instead of passing as the
// normal call.
std::string describe(const sink_call& c, const char* format)
{
    // The addresses are compared as integers because ordering pointers into unrelated arrays has
    // no specified result in C++.
    const auto at = reinterpret_cast<uintptr_t>(c.buf);
    const auto start = reinterpret_cast<uintptr_t>(format);
    // The upper bound includes the terminating NUL, because the last literal run is often empty
    // and starts there: for "%d" it is position 2 with length 0, written "@2+0".
    if (at >= start && at <= start + std::strlen(format))
        return "@" + std::to_string(at - start) + "+" + std::to_string(c.len);
    if (c.buf == lp_end_buffer)
        return c.len == 1 ? "end" : "end+" + std::to_string(c.len);
    if (c.buf == lp_fatal_message)
        return c.len == 24 ? "fatal" : "fatal+" + std::to_string(c.len);
    if (c.len < 0)
        return "[length " + std::to_string(c.len) + "]";
    // Uses the bytes kept in the record rather than reading through c.buf. By now lp_Print has
    // ended, and since all fields share one buffer, an earlier field such as the "1" of "%d%d"
    // would be gone from it.
    return "[" + escape(c.bytes) + "]";
}

// Runs lp_Print over exactly these argument words, in a heap block of their
// size, so that a read of one word too many is caught by the sanitizers.
outcome run(const char* format, const std::vector<arg_word>& args)
{
    // With no arguments this is a block of zero length, not a null pointer, so even the first word
    // read from it is out of bounds.
    std::unique_ptr<arg_word[]> words(new arg_word[args.size()]);
    std::copy(args.begin(), args.end(), words.get());
    // host_platform is shared by all tests, so its log, line and halt count must be cleared before
    // each run or they would carry over from the previous one.
    host_platform.reset();
    outcome out;
    // On the host the fatal stop leaves lp_Print as an exception. The calls and bytes recorded
    // before it stay in host_platform, so the code below reads them in the same way for both
    // endings.
    try {
        lp_Print(format, words.get());
    } catch (const platform_halted&) {
        out.halted = true;
    }
    const char* field = nullptr;
    for (const auto& c : host_platform.sink_calls) {
        out.calls.push_back(describe(c, format));
        if (out.calls.back()[0] == '[') {
            // Every field of a message comes from the one field_buf.
            if (field == nullptr)
                field = c.buf;
            // The casts to void pointers make gtest print addresses on a failure. Given char
            // pointers, it would also print the text behind them, and the buffer need not hold a
            // valid string at this point.
            EXPECT_EQ(static_cast<const void*>(c.buf), static_cast<const void*>(field))
                << "a second field buffer in \"" << escape(format) << "\"";
        }
    }
    // Copied by range, not through a C string, so NUL bytes on the line are kept.
    out.line.assign(host_platform.line.begin(), host_platform.line.end());
    // Ties the exception to the platform's own counter: exactly one halt when it was caught, none
    // when the engine returned normally.
    EXPECT_EQ(host_platform.halts, out.halted ? 1u : 0u);
    return out;
}

// Turns the sequence into one string, so a failure shows the whole expected and actual order of
// calls side by side instead of one differing element.
std::string joined(const std::vector<std::string>& calls)
{
    std::string s;
    for (const auto& c : calls)
        s += c + "  ";
    return s;
}

// One format with its expected calls and line. Since halts defaults to false, only the fatal cases
// spell it out. The format goes to the engine as a C string, so it cannot contain a NUL of its
// own.
struct engine_case {
    std::string format;
    std::vector<arg_word> args;
    std::vector<std::string> calls;
    std::string line; // as sent, a CR after each LF included
    bool halts = false;
};

// Compares both views of a run. The calls show how the output was cut into pieces, which the line
// alone cannot: an empty run puts no byte on the line yet must still appear as a call.
void check(const engine_case& c)
{
    const outcome out = run(c.format.c_str(), c.args);
    SCOPED_TRACE("format \"" + escape(c.format) + "\"");
    EXPECT_EQ(joined(out.calls), joined(c.calls));
    EXPECT_EQ(escape(out.line), escape(c.line));
    EXPECT_EQ(out.halted, c.halts);
}

// Shows the pattern that the other tables rely on: a literal run goes out before each directive
// even when it is empty, and the one-byte end call closes every normal run without adding to the
// line. For "%08lx" the parser takes "08", stops at "l", sends that byte alone ("@3+1") and treats
// "x" as ordinary text ("@4+1"). For "%c" with 0 the field holds one NUL, but the line stays empty
// because the sink sends nothing for a lone NUL.
TEST(format_engine, examples)
{
    const engine_case cases[] = {
        {"%08x", {w(0x80060000)}, {"@0+0", "[80060000]", "@4+0", "end"}, "80060000"},
        {"Starting kernel at %08x...\n\n", {w(0x80060000)},
         {"@0+19", "[80060000]", "@23+5", "end"}, "Starting kernel at 80060000...\n\r\n\r"},
        {"x=%d\n", {w(7)}, {"@0+2", "[7]", "@4+1", "end"}, "x=7\n\r"},
        {"%%", {}, {"@0+0", "@1+1", "@2+0", "end"}, "%"},
        {"%5%", {}, {"@0+0", "@2+1", "@3+0", "end"}, "%"},
        {"100%", {}, {"@0+3", "@4+0", "end"}, "100"},
        {"%08lx", {}, {"@0+0", "@3+1", "@4+1", "end"}, "lx"},
        {"%0-5d", {}, {"@0+0", "@2+1", "@3+2", "end"}, "-5d"},
        {"%-5d", {w(42)}, {"@0+0", "[42   ]", "@4+0", "end"}, "42   "},
        {"%c", {w(0)}, {"@0+0", "[\\x00]", "@2+0", "end"}, ""},
        // A directive that names no conversion leaves its word to the next.
        {"%08lx%x", {w(0x80060000)}, {"@0+0", "@3+1", "@4+1", "[80060000]", "@7+0", "end"},
         "lx80060000"},
        {"%0-5d%d", {w(42)}, {"@0+0", "@2+1", "@3+2", "[42]", "@7+0", "end"}, "-5d42"},
        {"", {}, {"@0+0", "end"}, ""},
        {"done!\n", {}, {"@0+6", "end"}, "done!\n\r"},
        {"\x80\xff plain", {}, {"@0+8", "end"}, "\x80\xff plain"},
    };
    for (const auto& c : cases)
        check(c);
}

// Pins the order in which a directive is read: an optional single "l", then "-", then "0", then
// the width, then a precision. Anything out of that order ends the directive, so "%l5d" pads to
// five, while "%5ld" sends "l" alone and then the text "d", using no argument. The precision is
// skipped without effect: "%.3s" still prints all of "abcdef". Zero fill applies to numbers only,
// so "%05c" and "%05s" pad with spaces.
TEST(format_engine, single_directives)
{
    const char* abcdef = "abcdef";
    const char* hi = "hi";
    const char* empty = "";
    const char* x = "x";
    const char* lines = "a\nb";
    // Expected lines with a NUL inside carry the s suffix, because a plain literal would be cut at
    // the NUL. "%2c" with 0 does send its NUL, as the field is two bytes long, whereas "%1c" with
    // 0 puts nothing on the line. "%300%" is not fatal despite its width, since no field is built
    // for it.
    const engine_case cases[] = {
        {"%d", {w(0x80000000)}, {"@0+0", "[-2147483648]", "@2+0", "end"}, "-2147483648"},
        {"%D", {w(0xFFFFFFFF)}, {"@0+0", "[-1]", "@2+0", "end"}, "-1"},
        {"%d", {w(0x7FFFFFFF)}, {"@0+0", "[2147483647]", "@2+0", "end"}, "2147483647"},
        {"%u", {w(0x80000000)}, {"@0+0", "[2147483648]", "@2+0", "end"}, "2147483648"},
        {"%U", {w(0xFFFFFFFF)}, {"@0+0", "[4294967295]", "@2+0", "end"}, "4294967295"},
        {"%o", {w(8)}, {"@0+0", "[10]", "@2+0", "end"}, "10"},
        {"%O", {w(8)}, {"@0+0", "[10]", "@2+0", "end"}, "10"},
        {"%b", {w(5)}, {"@0+0", "[101]", "@2+0", "end"}, "101"},
        {"%x", {w(0)}, {"@0+0", "[0]", "@2+0", "end"}, "0"},
        {"%X", {w(0xABC)}, {"@0+0", "[ABC]", "@2+0", "end"}, "ABC"},
        {"%x", {w(0xABC)}, {"@0+0", "[abc]", "@2+0", "end"}, "abc"},
        {"%05d", {w(0xFFFFFFD6)}, {"@0+0", "[-0042]", "@4+0", "end"}, "-0042"},
        {"%-05d", {w(0xFFFFFFD6)}, {"@0+0", "[-42  ]", "@5+0", "end"}, "-42  "},
        {"%3d,%-3d,%03d", {w(5), w(6), w(7)},
         {"@0+0", "[  5]", "@3+1", "[6  ]", "@8+1", "[007]", "@13+0", "end"}, "  5,6  ,007"},
        {"%ld", {w(5)}, {"@0+0", "[5]", "@3+0", "end"}, "5"},
        {"%lld", {}, {"@0+0", "@2+1", "@3+1", "end"}, "ld"},
        {"%5ld", {}, {"@0+0", "@2+1", "@3+1", "end"}, "ld"},
        {"%l5d", {w(5)}, {"@0+0", "[    5]", "@4+0", "end"}, "    5"},
        {"%l-5d", {w(5)}, {"@0+0", "[5    ]", "@5+0", "end"}, "5    "},
        {"%-l5d", {}, {"@0+0", "@2+1", "@3+2", "end"}, "l5d"},
        {"%00d", {w(5)}, {"@0+0", "[5]", "@4+0", "end"}, "5"},
        {"%005d", {w(5)}, {"@0+0", "[00005]", "@5+0", "end"}, "00005"},
        {"%.d", {w(5)}, {"@0+0", "[5]", "@3+0", "end"}, "5"},
        {"%.5d", {w(5)}, {"@0+0", "[5]", "@4+0", "end"}, "5"},
        {"%5.3d", {w(5)}, {"@0+0", "[    5]", "@5+0", "end"}, "    5"},
        {"%.3s", {str(abcdef)}, {"@0+0", "[abcdef]", "@4+0", "end"}, "abcdef"},
        {"%c", {w(0x12345641)}, {"@0+0", "[A]", "@2+0", "end"}, "A"},
        {"%5c", {w(0x41)}, {"@0+0", "[    A]", "@3+0", "end"}, "    A"},
        {"%05c", {w(0x41)}, {"@0+0", "[    A]", "@4+0", "end"}, "    A"},
        {"%-5c", {w(0x41)}, {"@0+0", "[A    ]", "@4+0", "end"}, "A    "},
        {"%-05c", {w(0x41)}, {"@0+0", "[A    ]", "@5+0", "end"}, "A    "},
        {"%-c", {w(0x41)}, {"@0+0", "[A]", "@3+0", "end"}, "A"},
        {"%0c", {w(0x41)}, {"@0+0", "[A]", "@3+0", "end"}, "A"},
        {"%2c", {w(0)}, {"@0+0", "[ \\x00]", "@3+0", "end"}, " \0"s},
        {"%-2c", {w(0)}, {"@0+0", "[\\x00 ]", "@4+0", "end"}, "\0 "s},
        {"%1c", {w(0)}, {"@0+0", "[\\x00]", "@3+0", "end"}, ""},
        {"%c", {w(0x8A)}, {"@0+0", "[\\x8A]", "@2+0", "end"}, "\x8A"},
        {"%5s", {str(hi)}, {"@0+0", "[   hi]", "@3+0", "end"}, "   hi"},
        {"%05s", {str(hi)}, {"@0+0", "[   hi]", "@4+0", "end"}, "   hi"},
        {"%-5s", {str(hi)}, {"@0+0", "[hi   ]", "@4+0", "end"}, "hi   "},
        {"%1s", {str(hi)}, {"@0+0", "[hi]", "@3+0", "end"}, "hi"},
        {"%s", {str(empty)}, {"@0+0", "[]", "@2+0", "end"}, ""},
        {"%3s", {str(empty)}, {"@0+0", "[   ]", "@3+0", "end"}, "   "},
        {"%-3s", {str(empty)}, {"@0+0", "[   ]", "@4+0", "end"}, "   "},
        {"%s", {str(lines)}, {"@0+0", "[a\\x0Ab]", "@2+0", "end"}, "a\n\rb"},
        {"%q%d", {w(7)}, {"@0+0", "@1+1", "@2+0", "[7]", "@4+0", "end"}, "q7"},
        {"%d%d%s%c", {w(1), w(2), str(x), w(0x42)},
         {"@0+0", "[1]", "@2+0", "[2]", "@4+0", "[x]", "@6+0", "[B]", "@8+0", "end"}, "12xB"},
        {"%300%", {}, {"@0+0", "@4+1", "@5+0", "end"}, "%"},
        {"%\x80", {}, {"@0+0", "@1+1", "@2+0", "end"}, "\x80"},
        {"%\xff", {}, {"@0+0", "@1+1", "@2+0", "end"}, "\xff"},
        {"%-05.3\xe9!", {}, {"@0+0", "@6+1", "@7+1", "end"}, "\xe9!"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(format_engine, characters_that_name_no_conversion_are_sent_alone)
{
    // No argument word is given: reading one would be caught.
    for (const char* format : {"%B", "%C", "%S", "%i", "%p", "%e", "%L", "%h", "%%"})
        check({format, {}, {"@0+0", "@1+1", "@2+0", "end"}, std::string(1, format[1])});
    // Here one more character follows the unknown one. That character is sent alone and the next
    // starts a new literal run: "%+d" gives "+" as "@1+1" and "d" as "@2+1", so the line is the
    // format without its percent sign.
    for (const char* format : {"%+d", "% d", "%#x", "%*d", "%hd"})
        check({format, {}, {"@0+0", "@1+1", "@2+1", "end"}, std::string(format + 1)});
    // Only the lower-case "l" is accepted as a prefix; after "L" the remaining "5d" is plain text,
    // two bytes from position 2.
    check({"%L5d", {}, {"@0+0", "@1+1", "@2+2", "end"}, "L5d"});
}

// When the format's NUL comes inside a directive, nothing of that directive is sent and no
// argument is read. The engine goes on to an empty run at the terminator, then the end call. For
// "%-05.3", six characters long, that run is "@6+0".
TEST(format_engine, formats_that_end_inside_a_directive)
{
    for (const char* tail : {"%", "%-", "%0", "%5", "%.", "%.5", "%l", "%-05.3", "%l-0123.45"}) {
        check({tail, {}, {"@0+0", "@" + std::to_string(std::strlen(tail)) + "+0", "end"}, ""});
        // The same endings after plain text: "ab%5" sends "@0+2" and then the empty run at its
        // terminator, "@4+0".
        const std::string after_text = "ab"s + tail;
        check({after_text, {}, {"@0+2", "@" + std::to_string(after_text.size()) + "+0", "end"},
               "ab"});
        // The same endings after a complete field. The empty run between the two directives
        // ("@2+0") still appears, and only the one argument word of "%d" is supplied.
        const std::string after_field = "%d"s + tail;
        check({after_field, {w(9)},
               {"@0+0", "[9]", "@2+0", "@" + std::to_string(after_field.size()) + "+0", "end"},
               "9"});
    }
}

// The widest field, and the first one too wide, for every conversion.
TEST(format_engine, field_limits)
{
    const char* hi = "hi";
    // These strings sit in named locals because the cases hold only their addresses, which must
    // remain valid while check runs.
    const std::string s256(256, 's');
    const std::string s257(257, 's');
    for (char conv : std::string("boOuUdDxXcs")) {
        const bool is_c = conv == 'c', is_s = conv == 's';
        // The value 1 prints as the single digit "1" in every base, so one expected text serves
        // all the number conversions.
        const arg_word arg = is_c ? w('A') : is_s ? str(hi) : w(1);
        const std::string text = is_c ? "A" : is_s ? "hi" : "1";
        for (const char* flag : {"", "-", "0", "-0"}) {
            const bool left = flag[0] == '-';
            // Zeros appear only for a right-justified number: "%0256d" of 1 is 255 zeros and "1".
            // With "-0" the first flag character is "-", so the padding is spaces on the right.
            // For "hi" the padding is 254 characters.
            const std::string pad(256 - text.size(), !left && !is_c && !is_s && flag[0] == '0' ? '0' : ' ');
            const std::string field = left ? text + std::string(pad.size(), ' ') : pad + text;
            const std::string ok = "%"s + flag + "256" + conv;
            check({ok, {arg}, {"@0+0", "[" + field + "]", "@" + std::to_string(ok.size()) + "+0", "end"},
                   field});
            const std::string fatal = "%"s + flag + "257" + conv;
            check({fatal, {arg}, {"@0+0", "fatal"}, fatal_text, true});
            // A width far beyond the limit must stop in the same way as 257. The word after the
            // directive proves that the engine does not resume: no call for "tail" may follow the
            // fatal one.
            const std::string huge = "%"s + flag + "1000000" + conv + "tail";
            check({huge, {arg}, {"@0+0", "fatal"}, fatal_text, true});
        }
    }
    // A string's own length counts as well as the width.
    check({"%s", {str(s256.c_str())}, {"@0+0", "[" + s256 + "]", "@2+0", "end"}, s256});
    // Width and length are both 256 here, so the string fills the field exactly and no padding is
    // added.
    check({"%-256s", {str(s256.c_str())}, {"@0+0", "[" + s256 + "]", "@6+0", "end"}, s256});
    check({"%s", {str(s257.c_str())}, {"@0+0", "fatal"}, fatal_text, true});
    check({"%3s", {str(s257.c_str())}, {"@0+0", "fatal"}, fatal_text, true});
    // The number's own text never reaches the limit without the width.
    check({"%256b", {w(0xFFFFFFFF)},
           {"@0+0", "[" + std::string(224, ' ') + std::string(32, '1') + "]", "@5+0", "end"},
           std::string(224, ' ') + std::string(32, '1')});
}

// The limit of 256 holds for each literal run, not for the whole message. Two full runs with "%d"
// between them are accepted, and the second starts at position 258, after 256 letters and the two
// characters of the directive.
TEST(format_engine, literal_run_limits)
{
    const std::string a256(256, 'a');
    const std::string a257(257, 'a');
    check({a256, {}, {"@0+256", "end"}, a256});
    check({a257, {}, {"fatal"}, fatal_text, true});
    check({a256 + "%d" + a256, {w(1)}, {"@0+256", "[1]", "@258+256", "end"}, a256 + "1" + a256});
    // What was sent before the fatal piece stays sent; nothing follows it.
    check({"%d" + a257, {w(1)}, {"@0+0", "[1]", "fatal"}, "1" + fatal_text, true});
    // The second "%d" has its word but is never reached, because the run before it is already too
    // long.
    check({"%d" + a257 + "%d", {w(1), w(2)}, {"@0+0", "[1]", "fatal"}, "1" + fatal_text, true});
    // The "x" and LF belong to the same run as the letters, 259 bytes in all, so nothing of it is
    // sent before the message. An oversized run is refused whole, not cut at 256.
    check({"x\n" + a257, {}, {"fatal"}, fatal_text, true});
}

TEST(format_engine, fatal_stop_sends_the_message_then_halts)
{
    check({"abc%257d", {w(1)}, {"@0+3", "fatal"}, "abc" + fatal_text, true});
    // Text and a directive after the fatal field leave no trace in the calls, although an argument
    // word for them is present.
    check({"abc%257dnever%d", {w(1), w(2)}, {"@0+3", "fatal"}, "abc" + fatal_text, true});
    // No line end, no halt banner: the 24 bytes and nothing after them.
    const outcome out = run("abc%257d", {w(1)});
    // Three bytes of "abc" and 24 of the message make 27. A line end would have added at least two
    // more, the LF and its CR.
    EXPECT_EQ(out.line.size(), 3u + 24u);
}

// Widths past 2^31 wrap modulo 2^32 and count as signed: a negative one acts
// as no width (the text's own length), a small one as itself.
TEST(format_engine, wrapped_widths)
{
    const char* hi = "hi";
    // 4294967301 is 2^32 + 5 and acts as 5; 4294967553 is 2^32 + 257 and is fatal. 2147483648
    // becomes the lowest negative number and 4294967295 becomes -1, so both leave the text
    // unpadded. 99999999999 leaves 1215752191 after 23 multiples of 2^32, which is positive and
    // too wide. The wrapped width matters only when a field is built, so "%2147483648%" just sends
    // the percent sign.
    const engine_case cases[] = {
        {"%2147483648d", {w(1)}, {"@0+0", "[1]", "@12+0", "end"}, "1"},
        {"%4294967301d", {w(1)}, {"@0+0", "[    1]", "@12+0", "end"}, "    1"},
        {"%-4294967301d", {w(1)}, {"@0+0", "[1    ]", "@13+0", "end"}, "1    "},
        {"%04294967301x", {w(0xA)}, {"@0+0", "[0000a]", "@13+0", "end"}, "0000a"},
        {"%4294967553d", {w(1)}, {"@0+0", "fatal"}, fatal_text, true},
        {"%2147483648s", {str(hi)}, {"@0+0", "[hi]", "@12+0", "end"}, "hi"},
        {"%4294967298s", {str(hi)}, {"@0+0", "[hi]", "@12+0", "end"}, "hi"},
        {"%4294967301s", {str(hi)}, {"@0+0", "[   hi]", "@12+0", "end"}, "   hi"},
        {"%4294967553s", {str(hi)}, {"@0+0", "fatal"}, fatal_text, true},
        {"%2147483648c", {w('A')}, {"@0+0", "[A]", "@12+0", "end"}, "A"},
        {"%-2147483648c", {w('A')}, {"@0+0", "[A]", "@13+0", "end"}, "A"},
        {"%3000000000c", {w('A')}, {"@0+0", "[A]", "@12+0", "end"}, "A"},
        {"%4294967295c", {w('A')}, {"@0+0", "[A]", "@12+0", "end"}, "A"},
        {"%-4294967295c", {w('A')}, {"@0+0", "[A]", "@13+0", "end"}, "A"},
        {"%4294967297c", {w('A')}, {"@0+0", "[A]", "@12+0", "end"}, "A"},
        {"%4294967301c", {w('A')}, {"@0+0", "[    A]", "@12+0", "end"}, "    A"},
        {"%-4294967301c", {w('A')}, {"@0+0", "[A    ]", "@13+0", "end"}, "A    "},
        {"%99999999999c", {w('A')}, {"@0+0", "fatal"}, fatal_text, true},
        {"%2147483648c", {w(0)}, {"@0+0", "[\\x00]", "@12+0", "end"}, ""},
        {"%2147483648%", {}, {"@0+0", "@11+1", "@12+0", "end"}, "%"},
    };
    for (const auto& c : cases)
        check(c);
}

// The cases that the board runs too (target/format_board_test.cpp), with
// all their words as the guest passes them: the host build must put the
// same bytes on the line.
TEST(format_engine, cases_shared_with_the_board)
{
    // The fatal cases can run in the same loop because run catches the halt and resets the
    // platform for each case. On the host, none of them prevents the next from running.
    for (const line_case& c : line_cases) {
        std::vector<arg_word> words;
        // The choice depends on the pointer, not on the text, so an empty string still counts as a
        // string and its address is passed.
        for (const format_arg& a : c.args)
            words.push_back(a.text ? str(a.text) : w(a.word));
        const outcome out = run(c.format, words);
        SCOPED_TRACE("format \"" + escape(c.format) + "\"");
        // Built with the explicit length because some lines contain NUL bytes. The table gives no
        // sink calls, so only the line and the ending are compared here.
        EXPECT_EQ(escape(out.line), escape(std::string(c.line, c.line_length)));
        EXPECT_EQ(out.halted, c.fatal);
    }
}

TEST(format_engine, console_printf_passes_its_arguments_as_words)
{
    // This test bypasses run, so it must clear the shared platform itself before each message.
    host_platform.reset();
    console_printf("Starting kernel at %08x...\n\n", 0x80060000u);
    // The last 15 bytes are the eight digits, three dots and two pairs of LF and CR, so the check
    // covers the formatted argument and everything after it.
    const std::vector<uint8_t> start(host_platform.line.end() - 15, host_platform.line.end());
    EXPECT_EQ(start, (std::vector<uint8_t>{0x38, 0x30, 0x30, 0x36, 0x30, 0x30, 0x30, 0x30, 0x2E,
                                            0x2E, 0x2E, 0x0A, 0x0D, 0x0A, 0x0D}));

    host_platform.reset();
    console_printf("done!\n");
    EXPECT_EQ(host_platform.line, (std::vector<uint8_t>{0x64, 0x6F, 0x6E, 0x65, 0x21, 0x0A, 0x0D}));

    host_platform.reset();
    // Mixes a string, a character, a negative number and unsigned ones in a single call. A word
    // lost or passed out of place would also spoil the fields after it.
    console_printf("%s|%c|%d|%u|%X", "hi", 'A', -5, 0xFFFFFFFFu, 0xBEEF);
    EXPECT_EQ(std::string(host_platform.line.begin(), host_platform.line.end()),
              "hi|A|-5|4294967295|BEEF");
}

} // namespace
