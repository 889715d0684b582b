// The boot sequence's own logic on the host: header reads, the properties
// test and split, the size and workspace bounds, the messages and the
// kernel flush. The decoder is replaced by a scripted stand-in (below), so
// that each of its results can be given on purpose and what it was handed
// can be checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "boot/board_ram.h"
#include "boot/bss.h"
#include "boot/lzma_decode.h"
#include "boot/memory_map.h"
#include "platform/platform.h"
#include "tests/boot/line_text.h"

namespace {

// What the stand-in decoder returns, and what it saw when it was called.
struct fake_decoder {
    lzma_result result = lzma_ok;
    uint32_t decoded = 0;
    bool use_stated_size = true; // decoded = kernel_size when it is stated
    unsigned calls = 0;
    lzma_decoder_state state{};
    const uint8_t* cursor = nullptr;
    uint32_t remaining = 0;
    uint32_t size = 0;
};
fake_decoder decoder;

} // namespace

// Linked in place of the library's decoder: this file defines the symbol,
// so the archive's member is never pulled in.
extern "C" lzma_result lzma_decode(uint32_t* decoded_size)
{
    ++decoder.calls;
    decoder.state = lzma_state;
    decoder.cursor = payload_cursor;
    decoder.remaining = payload_remaining;
    decoder.size = kernel_size;
    *decoded_size = (decoder.use_stated_size && kernel_size != lzma_size_unknown) ? kernel_size
                                                                                  : decoder.decoded;
    return decoder.result;
}

namespace {

constexpr char banner[] = "\n\r\n\rVandrel kernel loader for AR7XXX/AR9XXX\n\r"
                          "Self-relocating LZMA boot stage for big-endian MIPS32\n\r";
constexpr char halted[] = "\n\rSystem halted!\n\r";

std::vector<uint8_t> header(uint8_t props, uint64_t size)
{
    std::vector<uint8_t> h = {props, 0x00, 0x00, 0x80, 0x00};
    for (int i = 0; i < 8; ++i)
        h.push_back(static_cast<uint8_t>(size >> (8 * i)));
    return h;
}

class BootSequence : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_platform.reset();
        decoder = fake_decoder{};
        payload_remaining = 0;
        payload_cursor = nullptr;
        lzma_state = {};
        kernel_size = 0;
        kernel_load_addr = 0;
        host_platform.kernel_area_limit = kernel_area_size;
    }

    void set_payload(std::vector<uint8_t> bytes)
    {
        payload = std::move(bytes);
        host_platform.payload_start = payload.data();
        host_platform.payload_end = payload.data() + payload.size();
    }

    // Runs the whole sequence; true when it returned (the kernel would be
    // started), false when it halted.
    bool boot()
    {
        try {
            entry = boot_sequence();
            return true;
        } catch (const platform_halted&) {
            return false;
        }
    }

    std::string line() const { return {host_platform.line.begin(), host_platform.line.end()}; }

    std::vector<uint8_t> payload;
    uint32_t entry = 0;
};

// ---- properties test and split ----

struct props_case {
    uint32_t props;
    uint32_t lc, lp, pb;
};

TEST_F(BootSequence, PropertiesSplitIntoLcLpPb)
{
    const props_case cases[] = {
        {0, 0, 0, 0},    {8, 8, 0, 0},  {9, 0, 1, 0},    {44, 8, 4, 0},  {45, 0, 0, 1},
        {0x5d, 3, 0, 2}, {0x6d, 1, 2, 2}, {180, 0, 0, 4}, {224, 8, 4, 4},
    };
    for (const auto& c : cases) {
        SetUp();
        lzma_decode_props(c.props);
        EXPECT_EQ(lzma_state.lc, c.lc) << "props " << c.props;
        EXPECT_EQ(lzma_state.lp, c.lp) << "props " << c.props;
        EXPECT_EQ(lzma_state.pb, c.pb) << "props " << c.props;
        EXPECT_EQ(lzma_state.probs, nullptr) << "props " << c.props;
        EXPECT_EQ(line(), "") << "props " << c.props;
    }
}

TEST_F(BootSequence, InvalidPropertiesHaltWithTheirMessage)
{
    for (uint32_t props : {225u, 226u, 255u}) {
        SetUp();
        EXPECT_THROW(lzma_decode_props(props), platform_halted) << "props " << props;
        EXPECT_EQ(escaped(line()), escaped(std::string("Incorrect LZMA stream properties!\n\r") + halted))
            << "props " << props;
        EXPECT_EQ(lzma_state.lc | lzma_state.lp | lzma_state.pb, 0u) << "props " << props;
        EXPECT_EQ(host_platform.halts, 1u);
    }
}

// The table must end inside RAM; the board address of its base decides.
TEST_F(BootSequence, WorkspaceMustEndInsideRam)
{
    struct ws_case {
        uint32_t base;
        uint32_t props;
        bool accepted;
    };
    const uint32_t lc8lp4 = 224; // 12,590,296 bytes
    const uint32_t lc8lp2 = 98;  // (2*5+2)*9+8: lc 8, lp 2, pb 2
    const uint32_t top_fit = static_cast<uint32_t>(ram_end_address) - 4 * lzma_workspace_words(8, 4);
    const ws_case cases[] = {
        {0x81ccc180, 0x6d, true},          // the usual properties
        {0x81ccc180, 9 * 1 + 8 + 0, true}, // lc 8, lp 1: 9, ends well below
        {0x81ccc180, lc8lp4, false},       // lc + lp 12 past 32 MiB
        {0x81804000, lc8lp2, true},        // lc + lp 10
        {top_fit, lc8lp4, true},           // ends exactly at the end of RAM
        {top_fit + 4, lc8lp4, false},      // one word past it
    };
    for (const auto& c : cases) {
        SetUp();
        host_platform.lzma_workspace_address = c.base;
        bool returned = true;
        try {
            lzma_decode_props(c.props);
        } catch (const platform_halted&) {
            returned = false;
        }
        EXPECT_EQ(returned, c.accepted) << std::hex << "base 0x" << c.base << " props 0x" << c.props;
        if (!c.accepted) {
            EXPECT_EQ(escaped(line()), escaped(std::string("Incorrect LZMA stream properties!\n\r") + halted));
            EXPECT_EQ(lzma_state.lc | lzma_state.lp | lzma_state.pb, 0u);
        }
    }
}

// ---- header reads ----

TEST_F(BootSequence, PayloadGetByteAdvancesCursorAndCount)
{
    set_payload({0xd5, 0x00, 0xff});
    payload_cursor = payload.data();
    payload_remaining = 3;
    for (uint32_t expected : {0xd5u, 0x00u, 0xffu})
        EXPECT_EQ(payload_get_byte(), expected);
    EXPECT_EQ(payload_cursor, payload.data() + 3);
    EXPECT_EQ(payload_remaining, 0u);
}

struct header_case {
    const char* what;
    std::vector<uint8_t> size_bytes; // offsets 5 to 12
    uint32_t kernel_size;
};

TEST_F(BootSequence, HeaderSetsCursorCountAndLowHalfOfTheSize)
{
    const header_case cases[] = {
        {"plain", {0xd5, 0x56, 0xf2, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x00f256d5},
        {"high half ignored", {0xd5, 0x56, 0xf2, 0x00, 0x01, 0x00, 0x00, 0x00}, 0x00f256d5},
        {"top byte", {0x01, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff}, 0x01000001},
        {"all ones", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xffffffff},
    };
    for (const auto& c : cases) {
        SetUp();
        host_platform.kernel_area_limit = 0x02000000; // every case is accepted
        std::vector<uint8_t> p = {0x6d, 0x00, 0x00, 0x80, 0x00};
        p.insert(p.end(), c.size_bytes.begin(), c.size_bytes.end());
        p.insert(p.end(), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
        set_payload(p);
        decoder.decoded = 1;
        ASSERT_TRUE(boot()) << c.what << ": " << escaped(line());
        EXPECT_EQ(kernel_size, c.kernel_size) << c.what;
        EXPECT_EQ(kernel_load_addr, kernel_load_address) << c.what;
        // What the decoder was handed, and what it leaves.
        EXPECT_EQ(decoder.calls, 1u);
        EXPECT_EQ(decoder.cursor, payload.data() + 13) << c.what;
        EXPECT_EQ(decoder.remaining, payload.size() - 13) << c.what;
        EXPECT_EQ(decoder.size, c.kernel_size) << c.what;
        EXPECT_EQ(decoder.state.lc, 1u);
        EXPECT_EQ(decoder.state.lp, 2u);
        EXPECT_EQ(decoder.state.pb, 2u);
        EXPECT_EQ(payload_cursor, payload.data() + 13) << c.what;
        EXPECT_EQ(payload_remaining, payload.size() - 13) << c.what;
    }
}

TEST_F(BootSequence, RefusedPropertiesStillReadTheWholeHeader)
{
    auto p = header(225, 100);
    p.push_back(0);
    set_payload(p);
    EXPECT_FALSE(boot());
    EXPECT_EQ(kernel_size, 100u);
    EXPECT_EQ(payload_cursor, payload.data() + 13);
    EXPECT_EQ(payload_remaining, 1u);
    EXPECT_EQ(decoder.calls, 0u);
    EXPECT_EQ(escaped(line()),
              escaped(std::string(banner) + "Incorrect LZMA stream properties!\n\r" + halted));
}

// ---- the whole sequence, by the decoder's result ----

struct run_case {
    const char* what;
    uint64_t header_size;
    lzma_result result;
    uint32_t decoded; // for the all-ones size
    std::string tail; // the line after the banner
    bool started;
    uint32_t flush_bytes; // lines expected from 0x80060000 (0: no flush)
};

TEST_F(BootSequence, MessagesAndFlushFollowTheOutcome)
{
    const std::string dec = "Decompressing kernel... ";
    const std::string start = "Starting kernel at 80060000...\n\r\n\r";
    const run_case cases[] = {
        {"good boot", 100, lzma_ok, 0, dec + "done!\n\r" + start, true, 100},
        {"largest kernel", kernel_area_size, lzma_ok, 0, dec + "done!\n\r" + start, true, kernel_area_size},
        {"data error", 100, lzma_data_error, 0, dec + "failed, data error!\n\r" + halted, false, 0},
        {"size 0", 0, lzma_ok, 0, "Incorrect kernel size!\n\r" + std::string(halted), false, 0},
        {"size past the kernel area", kernel_area_size + 1, lzma_ok, 0,
         "Incorrect kernel size!\n\r" + std::string(halted), false, 0},
        {"size 2^32 - 2", 0xfffffffe, lzma_ok, 0, "Incorrect kernel size!\n\r" + std::string(halted), false, 0},
        {"unknown size, ends inside", 0xffffffffffffffff, lzma_ok, 33, dec + "done!\n\r" + start, true, 33},
        {"unknown size, 64-bit low half", 0x00000000ffffffff, lzma_ok, 4096, dec + "done!\n\r" + start, true,
         4096},
        {"unknown size, too large", 0xffffffffffffffff, lzma_too_large, kernel_area_size,
         dec + "failed, kernel too large!\n\r" + halted, false, 0},
        {"unknown size, empty", 0xffffffffffffffff, lzma_ok, 0,
         dec + "failed, Incorrect kernel size!\n\r" + halted, false, 0},
        {"unknown size, data error", 0xffffffffffffffff, lzma_data_error, 7,
         dec + "failed, data error!\n\r" + halted, false, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        auto p = header(0x5d, c.header_size);
        p.insert(p.end(), 8, 0);
        set_payload(p);
        decoder.result = c.result;
        decoder.decoded = c.decoded;
        const bool started = boot();
        EXPECT_EQ(started, c.started) << c.what;
        EXPECT_EQ(escaped(line()), escaped(banner + c.tail)) << c.what;
        EXPECT_EQ(host_platform.halts, c.started ? 0u : 1u) << c.what;
        const bool refused_early = c.tail.rfind("Incorrect", 0) == 0;
        EXPECT_EQ(decoder.calls, refused_early ? 0u : 1u) << c.what;
        if (started)
            EXPECT_EQ(entry, kernel_load_address) << c.what;

        // Every line of the flushed bytes gets its pair, nothing else.
        const uint32_t lines = c.flush_bytes ? (c.flush_bytes + cache_line_size - 1) / cache_line_size : 0;
        ASSERT_EQ(host_platform.cache_log.size(), 2 * lines) << c.what;
        if (lines) {
            EXPECT_EQ(host_platform.cache_log.front().address, kernel_load_address) << c.what;
            EXPECT_EQ(host_platform.cache_log.back().address,
                      kernel_load_address + (lines - 1) * cache_line_size)
                << c.what;
        }
    }
}

// ---- the kernel flush ----

struct flush_case {
    uint32_t address, size;
    uint32_t first, last;
};

TEST_F(BootSequence, FlushCoversEveryLineDataCacheFirst)
{
    const flush_case cases[] = {
        {0x80060000, 1, 0x80060000, 0x80060000},
        {0x80060000, 32, 0x80060000, 0x80060000},
        {0x80060000, 33, 0x80060000, 0x80060020},
        {0x80060000, 64, 0x80060000, 0x80060020},
        {0x80060010, 32, 0x80060000, 0x80060020}, // straddles a line boundary
        {0x8006001f, 1, 0x80060000, 0x80060000},
        {0x80060000, 0x00f256d5, 0x80060000, 0x80f856c0},
        {0x80060000, kernel_area_size, 0x80060000, 0x817fffe0},
    };
    for (const auto& c : cases) {
        SetUp();
        flush_cache_range(c.address, c.size);
        const auto& log = host_platform.cache_log;
        const uint32_t lines = (c.last - c.first) / cache_line_size + 1;
        ASSERT_EQ(log.size(), 2 * lines) << std::hex << "address 0x" << c.address << " size 0x" << c.size;
        for (uint32_t i = 0; i < lines; ++i) {
            const uint32_t line = c.first + i * cache_line_size;
            const cache_event d{cache_event::kind::writeback_inv_d, line};
            const cache_event ic{cache_event::kind::invalidate_i, line};
            if (!(log[2 * i] == d) || !(log[2 * i + 1] == ic)) {
                ADD_FAILURE() << std::hex << "address 0x" << c.address << " size 0x" << c.size << ": pair " << i
                              << " is at 0x" << log[2 * i].address << "/0x" << log[2 * i + 1].address
                              << ", expected D then I at 0x" << line;
                break;
            }
        }
    }
}

TEST_F(BootSequence, HaltPrintsItsMessageAndStops)
{
    EXPECT_THROW(halt_system(), platform_halted);
    EXPECT_EQ(escaped(line()), escaped(halted));
    EXPECT_EQ(host_platform.halts, 1u);
}

} // namespace
