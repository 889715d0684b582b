// Whole boots in the board emulator, from the boot ROM's jump to the
// kernel's first instruction or to the halt: the bytes on the serial line,
// the kernel in memory, the exit contract, the cache maintenance over the
// kernel, and every refusal and failure with its messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tools/board-sim/board_sim.h"
#include "tests/boot/line_text.h"

namespace {

const std::string images = BOOT_IMAGES;
const std::string cases = BOOT_CASES;

constexpr uint32_t kernel_address = 0x80060000;
constexpr uint32_t link_base = 0x81800000;
constexpr uint32_t kernel_area_size = link_base - kernel_address;
constexpr uint32_t line_size = 32;
constexpr uint32_t op_writeback_inv_d = 0x15;
constexpr uint32_t op_invalidate_i = 0x10;

const std::string banner = "\n\r\n\rVandrel kernel loader for AR7XXX/AR9XXX\n\r"
                           "Self-relocating LZMA boot stage for big-endian MIPS32\n\r";
const std::string decompressing = "Decompressing kernel... ";
const std::string started = "done!\n\rStarting kernel at 80060000...\n\r\n\r";
const std::string halted = "\n\rSystem halted!\n\r";

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

board::config config_for(const std::string& image)
{
    board::config cfg;
    cfg.image = images + "/boot_" + image + "/loader.elf";
    cfg.trace_cache = true;
    return cfg;
}

uint32_t word_at(const board::machine& m, uint32_t address)
{
    const auto b = m.read(address, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint32_t sym(const board::machine& m, const char* name)
{
    const auto v = m.symbol(name);
    if (!v)
        throw std::runtime_error(std::string("no symbol ") + name);
    return *v;
}

// The cache operations after start-up's own (one pair per line from
// link_base up to bss_start aligned down).
std::vector<board::cache_record> after_startup(const board::machine& m, const board::result& r)
{
    const uint32_t startup_lines = ((sym(m, "bss_start") & ~(line_size - 1)) - link_base) / line_size;
    if (r.cache_trace.size() < 2 * startup_lines)
        return {};
    return {r.cache_trace.begin() + 2 * startup_lines, r.cache_trace.end()};
}

// D then I on every line from the kernel's first byte to its last.
void expect_kernel_flush(const std::vector<board::cache_record>& trace, uint32_t bytes, const std::string& what)
{
    const uint32_t lines = (bytes + line_size - 1) / line_size;
    ASSERT_EQ(trace.size(), 2 * lines) << what << ": cache operations after start-up";
    for (uint32_t i = 0; i < lines; ++i) {
        const uint32_t line = kernel_address + i * line_size;
        const auto& d = trace[2 * i];
        const auto& ic = trace[2 * i + 1];
        if (d.op != op_writeback_inv_d || d.address != line || ic.op != op_invalidate_i || ic.address != line) {
            ADD_FAILURE() << what << ": line " << i << " expected D then I at " << hex(line) << ", got op "
                          << d.op << " at " << hex(d.address) << ", op " << ic.op << " at " << hex(ic.address);
            return;
        }
    }
}

// The BSS words as the header step leaves them.
void expect_header_consumed(const board::machine& m, const std::string& what)
{
    const uint32_t start = sym(m, "payload_start");
    const uint32_t end = sym(m, "payload_end");
    EXPECT_EQ(hex(word_at(m, sym(m, "payload_cursor"))), hex(start + 13)) << what;
    EXPECT_EQ(word_at(m, sym(m, "payload_remaining")), end - start - 13) << what;
}

// ---- good boots ----

struct good_case {
    const char* image;
    uint32_t header_size;  // kernel_size as stored
    uint32_t kernel_bytes; // the kernel's real length
};

TEST(Boot, GoodBootsStartTheKernel)
{
    const good_case table[] = {
        {"kernel_1", 1, 1},
        {"kernel_32", 32, 32},
        {"kernel_33", 33, 33},
        {"kernel_64k", 65536, 65536},
        {"unknown_33", 0xffffffff, 33},     // all-ones size, ends at its end marker
        {"unknown_5000", 0xffffffff, 5000}, // only the decoded lines are flushed
    };
    for (const auto& c : table) {
        auto cfg = config_for(c.image);
        cfg.expect_kernel = read_file(cases + "/" + c.image + ".kernel");
        board::machine m(cfg);
        const auto r = m.run();
        ASSERT_EQ(r.outcome, board::run_outcome::kernel_entry) << c.image << ": " << r.why;
        EXPECT_EQ(escaped(r.line), escaped(banner + decompressing + started)) << c.image;
        EXPECT_FALSE(r.kernel_mismatch.has_value())
            << c.image << ": kernel differs at offset " << (r.kernel_mismatch ? r.kernel_mismatch->offset : 0);
        EXPECT_TRUE(r.findings.empty()) << c.image << ": store at " << hex(r.findings.front().address)
                                        << " from " << hex(r.findings.front().pc);
        EXPECT_TRUE(r.misaligned_calls.empty()) << c.image << ": call at " << hex(r.misaligned_calls.front().pc)
                                                << " with sp " << hex(r.misaligned_calls.front().sp);
        EXPECT_EQ(r.kernel_size, c.kernel_bytes) << c.image;
        // Start-up's two ehb and its sync; nothing after the kernel flush.
        EXPECT_EQ(r.barrier_trace.size(), 3u) << c.image;
        EXPECT_EQ(hex(word_at(m, sym(m, "kernel_size"))), hex(c.header_size)) << c.image;
        EXPECT_EQ(hex(word_at(m, sym(m, "kernel_load_addr"))), hex(kernel_address)) << c.image;
        // lc 1, lp 2, pb 2, as the payloads are made.
        const uint32_t state = sym(m, "lzma_state");
        EXPECT_EQ(word_at(m, state), 1u) << c.image;
        EXPECT_EQ(word_at(m, state + 4), 2u) << c.image;
        EXPECT_EQ(word_at(m, state + 8), 2u) << c.image;
        expect_header_consumed(m, c.image);
        expect_kernel_flush(after_startup(m, r), c.kernel_bytes, c.image);
    }
}

// Random register sets from the boot ROM reach the kernel unchanged.
TEST(Boot, ExitContract)
{
    const char* kept[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "fp", "gp", "k0", "k1"};
    std::mt19937 rng(20240611);
    for (int set = 0; set < 4; ++set) {
        auto cfg = config_for("kernel_33");
        for (auto& a : cfg.args)
            a = rng();
        for (const char* name : kept)
            cfg.regs[name] = rng();

        // Coprocessor 0 as start-up left it: the same run stopped at run_loader.
        auto at_loader_cfg = cfg;
        at_loader_cfg.stop_at = "run_loader";
        board::machine at_loader(at_loader_cfg);
        const auto before = at_loader.run();
        ASSERT_EQ(before.outcome, board::run_outcome::stop) << before.why;

        board::machine m(cfg);
        const auto r = m.run();
        const std::string what = "register set " + std::to_string(set);
        ASSERT_EQ(r.outcome, board::run_outcome::kernel_entry) << what << ": " << r.why;
        EXPECT_EQ(hex(r.pc), hex(kernel_address)) << what;
        EXPECT_EQ(hex(r.reg("t9")), hex(kernel_address)) << what;
        const char* args[] = {"a0", "a1", "a2", "a3"};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(hex(r.reg(args[i])), hex(cfg.args[i])) << what << " " << args[i];
        for (const char* name : kept)
            EXPECT_EQ(hex(r.reg(name)), hex(cfg.regs[name])) << what << " " << name;
        EXPECT_EQ(hex(r.reg("sp")), hex(sym(m, "stack_top") - 16)) << what;
        // ra: the run address of start-up's probe return point.
        EXPECT_EQ(hex(r.reg("ra")), hex(sym(m, "probe_return") - link_base + m.load_address())) << what;
        EXPECT_EQ(hex(r.cp0.status), hex(before.cp0.status)) << what;
        EXPECT_EQ(hex(r.cp0.config), hex(before.cp0.config)) << what;
        // Nothing after start-up writes coprocessor 0.
        EXPECT_EQ(r.mtc0_trace.size(), before.mtc0_trace.size()) << what;
        EXPECT_TRUE(r.findings.empty()) << what;
    }
}

// The console's words on the board: each store between two line-status
// reads that showed THRE, LF followed by CR, high bytes sign-widened.
TEST(Boot, ConsoleOnTheBoard)
{
    auto cfg = config_for("kernel_33");
    cfg.lsr_busy = 3;
    board::machine m(cfg);
    // Put bytes 0x80-0xFF into the second banner line of the image as
    // loaded: start-up copies them to the string area.
    const uint32_t about = sym(m, "msg_banner_about") - link_base + m.load_address();
    m.write(about, {0x80, 0xc3, 0xa9, 0xff, 0x7f, '\n'});
    const auto r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::kernel_entry) << r.why;

    // Each store waits for THRE before it and after it: between two stores
    // there are two reads that showed THRE, the previous one's and its own.
    unsigned thre_reads = 0;
    bool first = true;
    for (std::size_t i = 0; i < r.uart_log.size(); ++i) {
        const auto& e = r.uart_log[i];
        if (e.what == board::uart_event::kind::lsr_read) {
            thre_reads += (e.value & 0x20) != 0;
            continue;
        }
        ASSERT_GE(thre_reads, first ? 1u : 2u) << "store " << hex(e.value) << " at UART event " << i;
        thre_reads = 0;
        first = false;
    }
    EXPECT_GE(thre_reads, 1u) << "the last store was not waited for";

    const std::vector<uint32_t> high = {0xffffff80, 0xffffffc3, 0xffffffa9, 0xffffffff, 0x7f, 0x0a, 0x0d};
    const std::vector<uint32_t> done = {0x64, 0x6f, 0x6e, 0x65, 0x21, 0x0a, 0x0d};
    const std::vector<uint32_t> start_tail = {0x38, 0x30, 0x30, 0x36, 0x30, 0x30, 0x30, 0x30,
                                              0x2e, 0x2e, 0x2e, 0x0a, 0x0d, 0x0a, 0x0d};
    auto contains = [&](const std::vector<uint32_t>& needle) {
        return std::search(r.uart_words.begin(), r.uart_words.end(), needle.begin(), needle.end()) !=
               r.uart_words.end();
    };
    EXPECT_TRUE(contains(high));
    EXPECT_TRUE(contains(done));
    ASSERT_GE(r.uart_words.size(), start_tail.size());
    EXPECT_TRUE(std::equal(start_tail.begin(), start_tail.end(), r.uart_words.end() - start_tail.size()));
}

// The unpacked kernel is compared with a file by size and bytes: a file
// that is only a prefix of it, or runs on past it, is a difference.
TEST(Boot, ExpectedKernelMustMatchInSizeToo)
{
    struct expect_case {
        const char* image;
        int64_t change; // bytes cut from the file's end (< 0: added)
        bool matches;
    } table[] = {
        {"kernel_64k", 0, true},   {"kernel_64k", 1, false},    {"kernel_64k", 40000, false},
        {"kernel_64k", -1, false}, {"unknown_5000", 0, true},  {"unknown_5000", 4000, false},
        {"unknown_5000", -32, false},
    };
    for (const auto& c : table) {
        auto want = read_file(cases + "/" + c.image + ".kernel");
        const size_t full = want.size();
        if (c.change >= 0)
            want.resize(full - size_t(c.change));
        else
            want.insert(want.end(), size_t(-c.change), 0);
        auto cfg = config_for(c.image);
        cfg.trace_cache = false;
        cfg.expect_kernel = want;
        const auto r = board::machine(cfg).run();
        const std::string what = std::string(c.image) + " with " + std::to_string(want.size()) + " bytes expected";
        ASSERT_EQ(r.outcome, board::run_outcome::kernel_entry) << what << ": " << r.why;
        EXPECT_EQ(r.kernel_size, full) << what;
        ASSERT_EQ(r.kernel_mismatch.has_value(), !c.matches) << what;
        if (!c.matches) {
            EXPECT_EQ(r.kernel_mismatch->offset, std::min(full, want.size())) << what;
            EXPECT_EQ(r.kernel_mismatch->expected.has_value(), want.size() > full) << what;
            EXPECT_EQ(r.kernel_mismatch->actual.has_value(), want.size() < full) << what;
        }
    }
}

// run_loader's stack: every call keeps sp 8-byte aligned as start-up set
// it, and nothing writes the 16 bytes above the first sp, on a good boot
// and on both halts.
TEST(Boot, StackRulesHoldOnEveryPath)
{
    for (const char* image : {"kernel_64k", "props_225", "corrupted"}) {
        auto cfg = config_for(image);
        cfg.trace_cache = false;
        board::machine m(cfg);
        const uint32_t stack_top = sym(m, "stack_top");
        const auto r = m.run();
        EXPECT_TRUE(r.misaligned_calls.empty()) << image << ": call at " << hex(r.misaligned_calls.front().pc)
                                                << " with sp " << hex(r.misaligned_calls.front().sp);
        for (const auto& f : r.findings)
            ADD_FAILURE() << image << ": store of " << f.size << " bytes at " << hex(f.address) << " from "
                          << hex(f.pc) << (f.address >= stack_top - 16 && f.address < stack_top
                                               ? " (the 16 bytes above the first sp)" : "");
        ASSERT_TRUE(r.lowest_sp.has_value()) << image;
        EXPECT_LT(*r.lowest_sp, stack_top - 16) << image;
    }
}

// The workspace that the decoder may write is sized by the payload that
// is booted, not by the symbol file: here the image as loaded gets
// properties with lc + lp = 5 in place of 3, and the larger workspace that
// the decoder then sets up is no finding, whatever the stream makes of it.
TEST(Boot, WorkspaceFollowsThePayloadBooted)
{
    auto cfg = config_for("kernel_33");
    cfg.trace_cache = false;
    board::machine m(cfg);
    const uint32_t props = sym(m, "payload_start") - link_base + m.load_address();
    ASSERT_EQ(m.read(props, 1), std::vector<uint8_t>{0x6d}) << "lc 1, lp 2, pb 2";
    m.write(props, {(2 * 5 + 2) * 9 + 3}); // lc 3, lp 2, pb 2
    const auto r = m.run();
    EXPECT_EQ(r.payload_properties, 0x6f);
    EXPECT_TRUE(r.findings.empty()) << r.findings.size() << " stores outside the regions, first at "
                                    << hex(r.findings.front().address);
}

// An image whose segment holds no bytes (p_filesz 0: all zeros) runs no
// loader, though its symbol file says where the loader's halt would be.
TEST(Boot, EmptySegmentIsNoHalt)
{
    const std::string dir = ::testing::TempDir() + "/boot-empty-segment";
    std::filesystem::create_directories(dir);
    auto elf = read_file(images + "/boot_kernel_33/loader.elf");
    const size_t filesz = 0x34 + 16; // the program header's p_filesz
    std::fill(elf.begin() + filesz, elf.begin() + filesz + 4, 0);
    std::ofstream(dir + "/loader.elf", std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
    std::filesystem::copy_file(images + "/boot_kernel_33/loader-link.elf", dir + "/loader-link.elf",
                               std::filesystem::copy_options::overwrite_existing);
    board::config cfg;
    cfg.image = dir + "/loader.elf";
    cfg.max_instructions = 20'000'000;
    const auto r = board::machine(cfg).run();
    EXPECT_NE(r.outcome, board::run_outcome::halt) << r.why;
    EXPECT_NE(r.outcome, board::run_outcome::kernel_entry) << r.why;
    EXPECT_TRUE(r.mtc0_trace.empty()) << "zeros hold no mtc0";
    std::filesystem::remove_all(dir);
}

// ---- refusals and failures ----

struct halt_case {
    const char* image;
    std::string tail; // the line after the banner
    enum { props_refused, size_refused, decoded } stage;
};

TEST(Boot, HaltsWithTheirMessages)
{
    const std::string bad_props = "Incorrect LZMA stream properties!\n\r" + halted;
    const std::string bad_size = "Incorrect kernel size!\n\r" + halted;
    const std::string data_error = decompressing + "failed, data error!\n\r" + halted;
    const halt_case table[] = {
        {"props_225", bad_props, halt_case::props_refused},
        {"props_255", bad_props, halt_case::props_refused},
        {"props_224", bad_props, halt_case::props_refused}, // lc + lp 12: the table would end past 32 MiB
        {"size_0", bad_size, halt_case::size_refused},
        {"size_past_area", bad_size, halt_case::size_refused},
        {"truncated", data_error, halt_case::decoded},
        {"corrupted", data_error, halt_case::decoded},
        {"early_end", data_error, halt_case::decoded},
    };
    for (const auto& c : table) {
        auto cfg = config_for(c.image);
        cfg.ram_fill = 0xa5;
        board::machine m(cfg);
        const auto loaded = m.read(kernel_address, 256);
        const auto r = m.run();
        ASSERT_EQ(r.outcome, board::run_outcome::halt) << c.image << ": " << r.why;
        EXPECT_EQ(escaped(r.line), escaped(banner + c.tail)) << c.image;
        EXPECT_TRUE(r.findings.empty()) << c.image << ": store at " << hex(r.findings.front().address);
        EXPECT_TRUE(after_startup(m, r).empty()) << c.image << ": cache operations after start-up";
        expect_header_consumed(m, c.image);
        const uint32_t state = sym(m, "lzma_state");
        if (c.stage != halt_case::decoded) {
            // Refused properties leave lzma_state as start-up cleared it; a
            // refused size comes after the split. probs is the decoder's.
            const uint32_t split[3] = {1, 2, 2};
            for (uint32_t w = 0; w < 4; ++w) {
                const uint32_t expected = c.stage == halt_case::size_refused && w < 3 ? split[w] : 0;
                EXPECT_EQ(word_at(m, state + 4 * w), expected) << c.image << " lzma_state word " << w;
            }
            // Nothing decoded, the table unwritten.
            EXPECT_EQ(m.read(kernel_address, 256), loaded) << c.image << ": kernel area written";
            const auto table_start = m.read(sym(m, "stack_top"), 64);
            EXPECT_EQ(table_start, std::vector<uint8_t>(64, 0xa5)) << c.image << ": workspace written";
        }
    }
}

// An all-ones size whose output would pass the kernel area: the decoder stops
// at link_base and the loader halts with nothing of its own overwritten.
TEST(Boot, UnknownSizeOverflowingTheKernelArea)
{
    auto cfg = config_for("overflow");
    board::machine m(cfg);
    const auto r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::halt) << r.why;
    EXPECT_EQ(escaped(r.line), escaped(banner + decompressing + "failed, kernel too large!\n\r" + halted));
    EXPECT_TRUE(r.findings.empty()) << "store at " << hex(r.findings.front().address) << " from "
                                    << hex(r.findings.front().pc);
    EXPECT_TRUE(after_startup(m, r).empty());
    // The loader's code at link_base is the image as built.
    const auto flat = read_file(images + "/boot_overflow/loader.bin");
    EXPECT_TRUE(m.read(link_base, 1024) == std::vector<uint8_t>(flat.begin(), flat.begin() + 1024));
    // The area itself was filled to its last byte.
    EXPECT_EQ(m.read(link_base - 16, 16), std::vector<uint8_t>(16, 0));
    expect_header_consumed(m, "overflow");
}

// ---- real binaries, and the figures of a boot ----

TEST(Boot, SeveralMegabytesOfRealBinaries)
{
    auto cfg = config_for("binaries");
    cfg.expect_kernel = read_file(cases + "/binaries.kernel");
    const uint32_t size = static_cast<uint32_t>(cfg.expect_kernel->size());
    board::machine m(cfg);
    const auto r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::kernel_entry) << r.why;
    EXPECT_EQ(escaped(r.line), escaped(banner + decompressing + started));
    EXPECT_FALSE(r.kernel_mismatch.has_value()) << "kernel differs at offset " << r.kernel_mismatch->offset;
    EXPECT_TRUE(r.findings.empty());
    expect_kernel_flush(after_startup(m, r), size, "binaries");
    ASSERT_TRUE(r.lowest_sp.has_value());
    const uint32_t stack_top = sym(m, "stack_top");
    EXPECT_GT(*r.lowest_sp, sym(m, "bss_end")) << "the stack ran into BSS";
    std::printf("boot of %u bytes: %llu instructions, %.1f per kernel byte; deepest stack %u bytes below "
                "stack_top\n",
                size, static_cast<unsigned long long>(r.instructions), double(r.instructions) / size,
                stack_top - *r.lowest_sp);
}

// The sample kernel of `make run`, packed by the payload tool, runs and
// prints the boot ROM's a0 to a3.
TEST(Boot, SampleKernelPrintsItsArguments)
{
    auto cfg = config_for("sample");
    cfg.args = {0x00000001, 0x81f00000, 0xdeadbeef, 0x00000000};
    cfg.run_kernel = true;
    board::machine m(cfg);
    const auto r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::halt) << r.why;
    EXPECT_TRUE(r.kernel_entry_seen);
    EXPECT_EQ(escaped(r.line),
              escaped(banner + decompressing + started +
                      "Sample kernel: a0=00000001 a1=81f00000 a2=deadbeef a3=00000000\n\r"));
}

} // namespace
