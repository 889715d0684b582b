// The bottom of the console: uart_putc's polling around its one store, and
// console_write's length tests, sign-widened words and CR after each LF.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"

namespace {

using kind = uart_event::kind;

// These two build expected log entries, so a test can spell out the exact order of status reads
// and stores.
uart_event read(uint32_t v) { return {kind::lsr_read, v}; }
uart_event store(uint32_t w) { return {kind::thr_store, w}; }

// Gives each byte as two digits and a space, which with the NUL fills the four-character buffer
// exactly.
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    return s;
}

// Writes the log as one string, R for a status read and S for a store, so that order, count and
// values are compared at once. A ready poll appears as "R00000020".
std::string describe(const std::vector<uart_event>& log)
{
    std::string s;
    char b[24];
    for (const auto& e : log) {
        snprintf(b, sizeof b, "%s%08X ", e.what == kind::lsr_read ? "R" : "S", e.value);
        s += b;
    }
    return s;
}

// Leaves out the status reads and keeps the full 32-bit words, which shows the sign extension that
// the bytes on the line no longer carry.
std::vector<uint32_t> stored_words()
{
    std::vector<uint32_t> words;
    for (const auto& e : host_platform.uart_log)
        if (e.what == kind::thr_store)
            words.push_back(e.value);
    return words;
}

struct buffer_case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t len;
    std::vector<uint8_t> line;
    std::vector<uint32_t> words; // the stored words, bits 8-31 included
};

// A NUL is dropped only when it is the whole buffer: with length 1 nothing goes out, but two NULs,
// or a NUL followed by a letter, are sent in full. An LF gets its CR even when a CR already stands
// before it, so CR LF becomes CR LF CR.
const buffer_case buffer_cases[] = {
    {"NUL alone", {0x00}, 1, {}, {}},
    {"LF alone", {0x0A}, 1, {0x0A, 0x0D}, {0x0A, 0x0D}},
    {"one letter", {0x41}, 1, {0x41}, {0x41}},
    {"two NULs", {0x00, 0x00}, 2, {0x00, 0x00}, {0x00, 0x00}},
    {"NUL inside", {0x61, 0x00, 0x62}, 3, {0x61, 0x00, 0x62}, {0x61, 0x00, 0x62}},
    {"CR LF", {0x0D, 0x0A}, 2, {0x0D, 0x0A, 0x0D}, {0x0D, 0x0A, 0x0D}},
    {"LF LF", {0x0A, 0x0A}, 2, {0x0A, 0x0D, 0x0A, 0x0D}, {0x0A, 0x0D, 0x0A, 0x0D}},
    {"high bytes", {0x8A, 0xFF, 0x80, 0x7F}, 4, {0x8A, 0xFF, 0x80, 0x7F},
     {0xFFFFFF8A, 0xFFFFFFFF, 0xFFFFFF80, 0x0000007F}},
    {"done!", {0x64, 0x6F, 0x6E, 0x65, 0x21, 0x0A}, 6,
     {0x64, 0x6F, 0x6E, 0x65, 0x21, 0x0A, 0x0D}, {0x64, 0x6F, 0x6E, 0x65, 0x21, 0x0A, 0x0D}},
    {"last run of the start message", {0x2E, 0x2E, 0x2E, 0x0A, 0x0A}, 5,
     {0x2E, 0x2E, 0x2E, 0x0A, 0x0D, 0x0A, 0x0D}, {0x2E, 0x2E, 0x2E, 0x0A, 0x0D, 0x0A, 0x0D}},
    {"only the length is sent", {0x61, 0x0A, 0x62}, 1, {0x61}, {0x61}},
    {"NUL first, length 2", {0x00, 0x41}, 2, {0x00, 0x41}, {0x00, 0x41}},
};

TEST(sink, buffers)
{
    for (const auto& c : buffer_cases) {
        // The context value must have no effect, so each buffer is sent with three different ones
        // and the same result is expected.
        for (uint32_t context : {0u, 1u, 0xFFFFFFFFu}) {
            host_platform.reset();
            console_write(context, reinterpret_cast<const char*>(c.bytes.data()), c.len);
            SCOPED_TRACE(std::string(c.name) + ": bytes " + hex(c.bytes) + "length " +
                         std::to_string(c.len) + ", context " + std::to_string(context));
            EXPECT_EQ(hex(host_platform.line), hex(c.line));
            EXPECT_EQ(stored_words(), c.words);
            // Every character: one poll that sees THRE, the store, one more.
            std::vector<uart_event> log;
            // For "A" the expected log is R00000020, S00000041, R00000020. A buffer that sends
            // nothing expects an empty log, so even a single poll would fail.
            for (uint32_t w : c.words)
                log.insert(log.end(), {read(uart_lsr_thre), store(w), read(uart_lsr_thre)});
            EXPECT_EQ(describe(host_platform.uart_log), describe(log));
        }
    }
}

TEST(sink, lengths_of_zero_or_less_send_nothing_and_read_nothing)
{
    // A null buffer: reading it would crash the case.
    for (int32_t len : {0, -1, -256, INT32_MIN, static_cast<int32_t>(0x80000001u)}) {
        host_platform.reset();
        console_write(0, nullptr, len);
        EXPECT_TRUE(host_platform.uart_log.empty()) << "length " << len << ": "
                                                   << describe(host_platform.uart_log);
    }
}

TEST(sink, every_byte_goes_out_unchanged_as_a_sign_widened_word)
{
    std::vector<uint8_t> all(256);
    // The counter is an int because a uint8_t would wrap to 0 after 255 and the loop would never
    // end.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> line;
    std::vector<uint32_t> words;
    for (uint8_t b : all) {
        line.push_back(b);
        // Bytes from 0x80 up are sign-extended: 0x8A is stored as 0xFFFFFF8A. The whole run gives
        // 257 words, 256 for the bytes and one for the CR after the LF.
        words.push_back(b < 0x80 ? b : 0xFFFFFF00u | b);
        if (b == 0x0A) {
            line.push_back(0x0D);
            words.push_back(0x0D);
        }
    }
    host_platform.reset();
    console_write(0, reinterpret_cast<const char*>(all.data()), 256);
    EXPECT_EQ(hex(host_platform.line), hex(line));
    EXPECT_EQ(stored_words(), words);
}

// The word is stored unmasked: the upper bits of 0x12345641 reach the register write along with
// the low byte 0x41.
TEST(sink, uart_putc_stores_the_whole_word_once)
{
    host_platform.reset();
    uart_putc(0x12345641);
    EXPECT_EQ(describe(host_platform.uart_log),
              describe({read(0x20), store(0x12345641), read(0x20)}));
}

TEST(sink, uart_putc_polls_until_thre_before_and_after_its_store)
{
    // Bit 0x20 alone decides: every other bit is ignored, set or clear.
    const uint32_t busy_values[] = {0x00, 0x40, 0x9F, 0xDF};
    const uint32_t ready_values[] = {0x20, 0x60, 0x61};
    for (uint32_t busy : busy_values) {
        for (uint32_t ready : ready_values) {
            host_platform.reset();
            host_platform.lsr_script = {busy, busy, ready, busy, ready};
            uart_putc(0x41);
            EXPECT_EQ(describe(host_platform.uart_log),
                      describe({read(busy), read(busy), read(ready), store(0x41), read(busy),
                                read(ready)}))
                << "busy 0x" << std::hex << busy << ", ready 0x" << ready;
            // All five scripted values are used and no more: three reads before the store and two
            // after it.
            EXPECT_EQ(host_platform.lsr_next, 5u);
        }
    }
}

TEST(sink, a_long_wait_keeps_reading)
{
    host_platform.reset();
    // The script makes both waits long: 1000 busy reads and a ready one before the store, then the
    // same number after it.
    host_platform.lsr_script.assign(1000, 0x40);
    host_platform.lsr_script.push_back(0x20);
    host_platform.lsr_script.insert(host_platform.lsr_script.end(), 1000, 0xDF);
    host_platform.lsr_script.push_back(0x61);
    uart_putc(0x0A);
    const auto& log = host_platform.uart_log;
    // Stops on a wrong size because the next lines index the log. The total is 1001 reads, one
    // store and 1001 reads; it also shows that uart_putc adds no CR to an LF, which is left to
    // console_write.
    ASSERT_EQ(log.size(), 2003u);
    EXPECT_EQ(log[1000], read(0x20));
    EXPECT_EQ(log[1001], store(0x0A));
    EXPECT_EQ(log[2002], read(0x61));
    // Counts reads only, so it is one less than the size of the log.
    EXPECT_EQ(host_platform.lsr_next, 2002u);
}

TEST(sink, each_character_of_a_buffer_waits_on_its_own)
{
    host_platform.reset();
    // Four values serve "a" and four serve the LF, two polls on each side of a store. The ready
    // status seen after "a" is not reused: the LF polls afresh and has to wait again. The script
    // is then used up, and the polls around the CR read 0x20.
    host_platform.lsr_script = {0x00, 0x20, 0x40, 0x20, 0x9F, 0x60, 0xDF, 0x61};
    console_write(0, "a\n", 2);
    EXPECT_EQ(describe(host_platform.uart_log),
              describe({read(0x00), read(0x20), store('a'), read(0x40), read(0x20),
                        read(0x9F), read(0x60), store('\n'), read(0xDF), read(0x61),
                        read(0x20), store('\r'), read(0x20)}));
}

} // namespace
