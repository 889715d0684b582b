// Start-up on the emulated board, stopped at run_loader: the copy, the BSS
// clear, the registers, the coprocessor-0 writes and the cache maintenance,
// for each way the boot ROM may start the image.
#include "board_sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr uint32_t link_base = 0x81800000;
constexpr uint32_t bss_bytes = 32;
constexpr uint32_t stack_bytes = 0x2000;
constexpr uint32_t cu0 = 0x10000000;
constexpr uint32_t kseg1_load = 0xa0060000;

std::string image_dir(unsigned payload_size)
{
    return std::string(IMAGES_DIR) + "/startup_" + std::to_string(payload_size);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The first differing byte, for a message that shows both sides.
std::string first_difference(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, uint32_t base)
{
    if (want.size() != got.size())
        return "sizes differ: " + std::to_string(want.size()) + " vs " + std::to_string(got.size());
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            return "at " + hex(base + uint32_t(i)) + ": expected " + std::to_string(want[i]) + ", got " +
                   std::to_string(got[i]);
    return "";
}

struct boot_case {
    std::string name;
    unsigned payload_size;
    uint32_t load_address;
    std::optional<uint32_t> status_read, config_read; // what mfc0 reads
};

std::ostream& operator<<(std::ostream& o, const boot_case& c) { return o << c.name; }

// Boot ROM register values: all different, none zero, none the defaults.
board::config config_for(const boot_case& c)
{
    board::config cfg;
    cfg.image = image_dir(c.payload_size) + "/loader.elf";
    cfg.load_address = c.load_address;
    cfg.args = {0x00000002, 0x80f00010, 0xdeadbeef, 0x01000000};
    const char* names[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "fp", "gp", "k0", "k1", "sp", "ra"};
    for (uint32_t i = 0; auto n : names)
        cfg.regs[n] = 0x13570000u + 0x111u * ++i;
    cfg.cp0_read_status = c.status_read;
    cfg.cp0_read_config = c.config_read;
    cfg.stop_at = "run_loader";
    cfg.trace_cache = true;
    cfg.max_instructions = 50'000'000;
    return cfg;
}

// The barriers, by instruction ordinal: ehb directly after the Status
// write and directly after the Compare write (the Config write is followed
// by a plain nop); on the copy path one sync after the last cache
// operation, before the jump to run_loader; no other barrier.
void expect_barriers(const board::result& r, bool copied)
{
    using kind = board::barrier_record::kind;
    auto write_of = [&](uint32_t reg) -> uint64_t {
        for (const auto& m : r.mtc0_trace)
            if (m.reg == reg)
                return m.ordinal;
        ADD_FAILURE() << "no write of coprocessor 0 register " << reg;
        return 0;
    };
    std::vector<std::pair<kind, uint64_t>> want = {{kind::ehb, write_of(12) + 1}, {kind::ehb, write_of(11) + 1}};
    std::vector<std::pair<kind, uint64_t>> got;
    for (const auto& b : r.barrier_trace)
        got.emplace_back(b.what, b.ordinal);
    if (copied) {
        ASSERT_FALSE(r.cache_trace.empty());
        ASSERT_EQ(got.size(), 3u) << "ehb, ehb, sync";
        EXPECT_EQ(got[2].first, kind::sync);
        EXPECT_GT(got[2].second, r.cache_trace.back().ordinal) << "sync before the last cache operation";
        EXPECT_LT(got[2].second, r.instructions) << "sync after the jump to run_loader";
        want.push_back(got[2]);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(board::to_string(got[i].first), board::to_string(want[i].first)) << "barrier " << i;
        EXPECT_EQ(got[i].second, want[i].second) << "barrier " << i << " at instruction " << got[i].second;
    }
}

class startup : public ::testing::TestWithParam<boot_case> {};

TEST_P(startup, reaches_run_loader_with_the_exit_state)
{
    const boot_case& c = GetParam();
    const board::config cfg = config_for(c);
    board::machine m(cfg);
    const uint32_t bss_start = *m.symbol("bss_start"), bss_end = *m.symbol("bss_end");
    const uint32_t stack_top = *m.symbol("stack_top"), payload_end = *m.symbol("payload_end");
    const uint32_t run_loader = *m.symbol("run_loader"), probe_return = *m.symbol("probe_return");
    ASSERT_EQ(bss_end, bss_start + bss_bytes);
    ASSERT_EQ(stack_top, bss_end + stack_bytes);

    const std::vector<uint8_t> flat = read_file(image_dir(c.payload_size) + "/loader.bin");
    ASSERT_EQ(flat.size(), payload_end - link_base);
    // What RAM holds before the run: past the loaded image, in BSS, in the stack.
    const uint32_t tail = bss_start - payload_end;
    const std::vector<uint8_t> after_image = m.read(c.load_address + uint32_t(flat.size()), tail);
    const std::vector<uint8_t> bss_before = m.read(bss_start, bss_bytes);
    const std::vector<uint8_t> stack_before = m.read(bss_end, stack_bytes);
    for (uint8_t b : bss_before)
        ASSERT_NE(b, 0) << "the fill should leave no zero byte in BSS before the run";

    const board::result r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::stop) << r.why;
    EXPECT_EQ(r.pc, run_loader) << hex(r.pc);

    // The copy: the flat image and the word that carries bytes past payload_end.
    std::vector<uint8_t> want = flat;
    want.insert(want.end(), after_image.begin(), after_image.end());
    const std::vector<uint8_t> copied = m.read(link_base, bss_start - link_base);
    EXPECT_EQ(first_difference(want, copied, link_base), "");

    EXPECT_EQ(m.read(bss_start, bss_bytes), std::vector<uint8_t>(bss_bytes, 0));
    EXPECT_EQ(first_difference(stack_before, m.read(bss_end, stack_bytes), bss_end), "")
        << "the stack is not to be cleared";

    // Registers: the boot ROM's, but sp and ra.
    EXPECT_EQ(r.reg("sp"), stack_top - 16) << hex(r.reg("sp"));
    EXPECT_EQ(r.reg("ra"), probe_return + (c.load_address - link_base)) << hex(r.reg("ra"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.gpr[4 + i], cfg.args[i]) << "a" << i << " = " << hex(r.gpr[4 + i]);
    for (auto& [name, value] : cfg.regs) {
        if (name != "sp" && name != "ra") {
            EXPECT_EQ(r.reg(name), value) << name << " = " << hex(r.reg(name)) << ", expected " << hex(value);
        }
    }

    // Coprocessor 0: the writes in their order, with their values.
    // Unless told otherwise the loader reads the 24Kc's reset values.
    const uint32_t status_in = c.status_read.value_or(0x00400004);
    const uint32_t config_in = c.config_read.value_or(0x80008482);
    const std::vector<std::pair<uint32_t, uint32_t>> writes = {
        {18, 0}, {19, 0}, {13, 0}, {12, (status_in | cu0) & ~0x1fu}, {16, (config_in & ~7u) | 3}, {9, 0}, {11, 0}};
    ASSERT_EQ(r.mtc0_trace.size(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(r.mtc0_trace[i].reg, writes[i].first) << "write " << i;
        EXPECT_EQ(r.mtc0_trace[i].sel, 0u) << "write " << i;
        EXPECT_EQ(r.mtc0_trace[i].value, writes[i].second)
            << "write " << i << " to register " << writes[i].first << ": " << hex(r.mtc0_trace[i].value)
            << ", expected " << hex(writes[i].second);
    }
    EXPECT_EQ(r.cp0.config & 7u, 3u) << "Config as the CPU holds it: " << hex(r.cp0.config);

    // Cache maintenance: one D-then-I pair per line, link_base up to
    // bss_start aligned down; nothing when started at link_base.
    std::vector<board::cache_record> lines;
    if (c.load_address != link_base)
        for (uint32_t line = link_base; line != (bss_start & ~31u); line += 32)
            for (uint32_t op : {0x15u, 0x10u})
                lines.push_back({op, line, 0});
    ASSERT_EQ(r.cache_trace.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(r.cache_trace[i].op, lines[i].op) << "cache record " << i;
        EXPECT_EQ(r.cache_trace[i].address, lines[i].address)
            << "cache record " << i << ": " << hex(r.cache_trace[i].address);
    }

    expect_barriers(r, c.load_address != link_base);

    EXPECT_TRUE(r.findings.empty()) << "first store outside the regions: " << hex(r.findings[0].address)
                                    << " from " << hex(r.findings[0].pc);
    EXPECT_TRUE(r.uart_log.empty()) << "start-up touches no device";
}

// The start-up sequence on the link_base path, counted by hand from the code:
// 17 to set up coprocessor 0, 7 for the probe, 6 to the BSS loop, 4 per BSS
// word, 3 for the stack and 4 for the jump.
TEST(startup_count, is_exact_when_started_at_link_base)
{
    board::config cfg = config_for({"count", 1008, link_base, {}, {}});
    board::machine m(cfg);
    board::result r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::stop) << r.why;
    EXPECT_EQ(r.instructions, 17u + 7u + 6u + 4u * 8u + 3u + 4u);
}

const boot_case cases[] = {
    {"kseg0_unaligned_end", 1001, 0x80060000, {}, {}},
    {"kseg1_unaligned_end", 1001, kseg1_load, {}, {}},
    {"link_base_unaligned_end", 1001, link_base, {}, {}},
    {"kseg0_aligned_end", 1008, 0x80060000, {}, {}},
    {"kseg1_aligned_end", 1008, kseg1_load, {}, {}},
    {"link_base_aligned_end", 1008, link_base, {}, {}},
    {"kseg0_other_line", 1036, 0x80060000, {}, {}},
    {"kseg1_other_line", 1036, kseg1_load, {}, {}},
    {"link_base_other_line", 1036, link_base, {}, {}},
    // Status and Config as the boot ROM may leave them.
    {"status_bev_erl", 1001, 0x80060000, 0x00400004, {}},
    {"status_all_ones", 1001, 0x80060000, 0xffffffff, {}},
    {"status_all_ones_at_link_base", 1001, link_base, 0xffffffff, {}},
    {"config_k0_uncached", 1001, 0x80060000, {}, 0xdeadbeea},
    {"config_k0_uncached_kseg1", 1008, kseg1_load, 0xffffffff, 0x80008482},
    // K0 values whose top bit is set: a 2-bit field would keep it.
    {"config_k0_5", 1001, 0x80060000, {}, 0x80008485},
    {"config_k0_7", 1008, 0x80060000, {}, 0x80008487},
    {"config_k0_7_at_link_base", 1036, link_base, {}, 0xfffffff7},
};

INSTANTIATE_TEST_SUITE_P(load_addresses, startup, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

// The fixture must cover a bss_start that is not on a 32-byte line, where
// the cache maintenance stops short of the line holding bss_start.
TEST(startup_fixture, has_bss_start_off_a_line)
{
    bool off_line = false;
    for (unsigned size : {1001u, 1008u, 1036u}) {
        board::config cfg;
        cfg.image = image_dir(size) + "/loader.elf";
        board::machine m(cfg);
        off_line |= (*m.symbol("bss_start") % 32) != 0;
    }
    EXPECT_TRUE(off_line);
}

} // namespace
