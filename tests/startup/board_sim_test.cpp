// The emulator itself, on a small guest of its own (sim_guest.S, picked by
// a0): the UART model and its errors, the ends of a run with their PCs,
// the watches and the exactness of the instruction count.
#include "board_sim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

using board::run_outcome;
using board::uart_event;

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

board::config guest(uint32_t scenario)
{
    board::config cfg;
    cfg.ram_fill = 0xa5; // quicker to set up than the pattern, for the many runs below
    cfg.image = SIM_GUEST;
    cfg.symbols = SIM_GUEST;
    cfg.args = {scenario, 0, 0, 0};
    cfg.max_instructions = 100'000;
    return cfg;
}

struct end_case {
    const char* name;
    uint32_t scenario;
    run_outcome outcome;
    const char* pc_symbol; // where the run must end
    uint64_t instructions;
};

std::ostream& operator<<(std::ostream& o, const end_case& c) { return o << c.name; }

class run_end : public ::testing::TestWithParam<end_case> {};

TEST_P(run_end, reports_outcome_pc_and_count)
{
    const end_case& c = GetParam();
    board::machine m(guest(c.scenario));
    board::result r = m.run();
    const uint32_t want_pc = *m.symbol(c.pc_symbol);
    EXPECT_EQ(r.outcome, c.outcome) << board::to_string(r.outcome) << ": " << r.why;
    EXPECT_EQ(r.pc, want_pc) << hex(r.pc) << ", expected " << c.pc_symbol << " " << hex(want_pc) << ": " << r.why;
    EXPECT_EQ(r.instructions, c.instructions) << r.why;
}

// Counts by hand from sim_guest.S. "hi": 3 to dispatch, 4 to the first
// call, per character 3 poll rounds of 4, the store, 3 more rounds and the
// return (27), and 3 between the calls. A UART error lets the block that
// holds the access run to its end (here up to the halt's delay slot).
const end_case end_cases[] = {
    {"halt", 0, run_outcome::halt, "halt_here", 3 + 4 + 27 + 3 + 27},
    {"byte_store_to_uart", 1, run_outcome::uart_error, "byte_store", 5 + 5},
    {"store_without_poll", 2, run_outcome::uart_error, "second_store", 7 + 6},
    {"unmapped_load", 3, run_outcome::unmapped, "bad_load", 11},
    {"break", 4, run_outcome::exception, "break_here", 12},
    // The halt's first pass ran in the block before: it is not counted.
    {"halt_inside_a_block", 8, run_outcome::halt, "halt_mid_block", 21},
    // 21 to dispatch, 2 for li, 2 for the jump, 4 nops in the ROM.
    {"off_the_rom_end", 9, run_outcome::unmapped, "rom_end", 21 + 2 + 2 + 4},
};

INSTANTIATE_TEST_SUITE_P(guest, run_end, ::testing::ValuesIn(end_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(uart, polls_follow_the_busy_pattern_and_words_reach_the_line)
{
    board::config cfg = guest(0);
    cfg.lsr_busy = 2;
    board::machine m(cfg);
    board::result r = m.run();
    ASSERT_EQ(r.outcome, run_outcome::halt) << r.why;
    EXPECT_EQ(r.line, "hi");
    EXPECT_EQ(r.uart_words, (std::vector<uint32_t>{'h', 'i'}));
    using k = uart_event::kind;
    const std::vector<uart_event> want = {
        {k::lsr_read, 0x00}, {k::lsr_read, 0x40}, {k::lsr_read, 0x60}, {k::thr_write, 'h'},
        {k::lsr_read, 0x40}, {k::lsr_read, 0x9f}, {k::lsr_read, 0x20},
        {k::lsr_read, 0x9f}, {k::lsr_read, 0xdf}, {k::lsr_read, 0x61}, {k::thr_write, 'i'},
        {k::lsr_read, 0xdf}, {k::lsr_read, 0x00}, {k::lsr_read, 0x60}};
    ASSERT_EQ(r.uart_log.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(r.uart_log[i], want[i]) << "event " << i << ": value " << hex(r.uart_log[i].value)
                                          << ", expected " << hex(want[i].value);
}

TEST(watches, report_stores_outside_the_regions_of_each_phase)
{
    board::machine m(guest(5));
    board::result r = m.run();
    ASSERT_EQ(r.outcome, run_outcome::halt) << r.why;
    struct { uint32_t address, size; const char* pc; } want[] = {
        {*m.symbol("bss_end"), 4, "early_bad"},   // the stack, before run_loader
        {*m.symbol("link_base") + 1, 1, "late_bad"}, // the loader's code, after it
        {*m.symbol("stack_top") - 4, 4, "argument_area_bad"}, // above the first sp
    };
    ASSERT_EQ(r.findings.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(r.findings[i].address, want[i].address) << i << ": " << hex(r.findings[i].address);
        EXPECT_EQ(r.findings[i].size, want[i].size) << i;
        EXPECT_EQ(r.findings[i].pc, *m.symbol(want[i].pc)) << i << ": " << hex(r.findings[i].pc);
    }
}

// Every limit below the halt ends there with exactly that many
// instructions, in the middle of blocks and in delay slots alike; the
// limit equal to the count lets the halt end the run.
TEST(instruction_limit, is_exact_everywhere)
{
    board::result full = board::machine(guest(0)).run();
    ASSERT_EQ(full.outcome, run_outcome::halt);
    uint32_t previous_pc = 0;
    for (uint64_t limit = 1; limit < full.instructions; ++limit) {
        board::config cfg = guest(0);
        cfg.max_instructions = limit;
        board::result r = board::machine(cfg).run();
        ASSERT_EQ(r.outcome, run_outcome::limit) << "limit " << limit << ": " << r.why;
        ASSERT_EQ(r.instructions, limit) << "limit " << limit;
        ASSERT_NE(r.pc, previous_pc) << "limit " << limit << " ends where limit - 1 did";
        previous_pc = r.pc;
    }
    board::config cfg = guest(0);
    cfg.max_instructions = full.instructions;
    EXPECT_EQ(board::machine(cfg).run().outcome, run_outcome::halt);
}

// Limits at every instruction of the counting loops of sim_guest.S, on
// every pass: instruction i of a loop of n has run k / n + (k % n > i)
// times after k instructions of the loop, and each adds one to its own
// register (the branches none). The state as the loop is entered is a
// stop there. Later passes run blocks chained to each other; the limits
// between a branch and its delay slot must not let the slot run.
struct loop_case {
    const char* name;
    const char* loop;
    std::vector<const char*> counters; // the register each instruction adds one to; "" for a branch
};

std::ostream& operator<<(std::ostream& o, const loop_case& c) { return o << c.name; }

class instruction_limit_in_a_loop : public ::testing::TestWithParam<loop_case> {};

TEST_P(instruction_limit_in_a_loop, leaves_the_registers_of_that_many_instructions)
{
    const loop_case& c = GetParam();
    constexpr unsigned passes = 3;
    board::config cfg = guest(10);
    cfg.stop_at = c.loop;
    const board::result entry = board::machine(cfg).run();
    ASSERT_EQ(entry.outcome, run_outcome::stop) << entry.why;
    const uint32_t loop = entry.pc, n = uint32_t(c.counters.size());
    cfg.stop_at.reset();
    for (uint32_t k = 0; k < passes * n; ++k) {
        cfg.max_instructions = entry.instructions + k;
        const board::result r = board::machine(cfg).run();
        const std::string where = std::to_string(k) + " instructions into " + c.loop;
        ASSERT_EQ(r.outcome, run_outcome::limit) << where << ": " << r.why;
        EXPECT_EQ(r.instructions, cfg.max_instructions) << where;
        EXPECT_EQ(hex(r.pc), hex(loop + 4 * (k % n))) << where;
        std::array<uint32_t, 32> want = entry.gpr;
        for (uint32_t i = 0; i < n; ++i)
            if (*c.counters[i])
                want[*board::register_number(c.counters[i])] += k / n + (k % n > i);
        for (unsigned i = 1; i < 32; ++i)
            EXPECT_EQ(hex(r.gpr[i]), hex(want[i])) << where << ": " << board::register_name(i);
        // Coprocessor 0 is read after the run, even one that stopped with a branch pending.
        EXPECT_EQ(hex(r.cp0.config), hex(entry.cp0.config)) << where;
        EXPECT_TRUE(r.notes.empty()) << where << ": " << r.notes.front();
    }
}

const loop_case loop_cases[] = {
    {"two_blocks_in_a_page", "loop_in_page", {"s0", "s1", "", "s2", "s3", "s4", "", "s5"}},
    {"delay_slot_on_the_next_page", "loop_across_page", {"s6", "s7", "t2", "", "t3"}},
};

INSTANTIATE_TEST_SUITE_P(guest, instruction_limit_in_a_loop, ::testing::ValuesIn(loop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls from run_loader: a frame that is not a multiple of 8 is caught at
// the call, the delay slot's own sp change included.
TEST(watches, report_calls_whose_sp_lost_its_alignment)
{
    board::machine m(guest(7));
    board::result r = m.run();
    ASSERT_EQ(r.outcome, run_outcome::halt) << r.why;
    EXPECT_EQ(r.pc, *m.symbol("calls_done")) << hex(r.pc);
    const uint32_t first_sp = *m.symbol("stack_top") - 16;
    struct { const char* pc; uint32_t sp; } want[] = {{"misaligned_jal", first_sp - 12}, {"misaligned_jalr", first_sp - 20}};
    ASSERT_EQ(r.misaligned_calls.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(hex(r.misaligned_calls[i].pc), hex(*m.symbol(want[i].pc))) << i;
        EXPECT_EQ(hex(r.misaligned_calls[i].sp), hex(want[i].sp)) << i;
    }
    EXPECT_TRUE(r.findings.empty());
}

// A guest that leaves kernel mode ends at its fault, and coprocessor 0 is
// read as it left it (the probe's own reads would fault in user mode).
TEST(run_ends, after_leaving_kernel_mode)
{
    board::result r = board::machine(guest(6)).run();
    EXPECT_EQ(r.outcome, run_outcome::exception) << r.why;
    EXPECT_EQ(hex(r.cp0.status), hex(0x10));
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
}

// The guest with its ELF header changed, in a file of its own.
class patched_guest {
public:
    patched_guest(size_t offset, std::vector<uint8_t> bytes)
    {
        std::ifstream in(SIM_GUEST, std::ios::binary);
        std::vector<uint8_t> elf{std::istreambuf_iterator<char>(in), {}};
        std::copy(bytes.begin(), bytes.end(), elf.begin() + offset);
        path_ = std::filesystem::temp_directory_path() / ("sim-guest-" + std::to_string(::getpid()) + ".elf");
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
    }
    ~patched_guest() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An entry outside the loaded segment, in the boot ROM for one: the boot
// ROM would jump to itself for ever. Refused before the run.
TEST(image, entry_outside_its_segment_is_refused)
{
    patched_guest elf(24, {0xbf, 0xc0, 0x00, 0x00}); // e_entry
    board::config cfg = guest(0);
    cfg.image = elf.path();
    try {
        board::machine m(cfg);
        FAIL() << "accepted; the run ends with " << board::to_string(m.run().outcome);
    } catch (const board::error& e) {
        EXPECT_NE(std::string(e.what()).find("entry 0xbfc00000"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(elf.path().string()), std::string::npos) << e.what();
    }
}

// Option values that make no sense are refused as such, before the run.
TEST(options, bad_values_are_option_errors)
{
    struct bad_case {
        const char* what;
        void (*set)(board::config&);
    } table[] = {
        {"load address 0x123", [](board::config& c) { c.load_address = 0x123; }},
        {"load address in KUSEG", [](board::config& c) { c.load_address = 0x1000; }},
        {"RAM 0", [](board::config& c) { c.ram_size = 0; }},
        {"RAM below the image's stack", [](board::config& c) { c.ram_size = 16u << 20; }},
        {"register t9", [](board::config& c) { c.regs["t9"] = 1; }},
        {"stop at an unknown symbol", [](board::config& c) { c.stop_at = "nosuch"; }},
        {"stop at an odd address", [](board::config& c) { c.stop_at = "0x81800002"; }},
        {"no instruction at all", [](board::config& c) { c.max_instructions = 0; }},
    };
    for (const auto& c : table) {
        board::config cfg = guest(0);
        c.set(cfg);
        EXPECT_THROW(board::machine{cfg}, board::option_error) << c.what;
    }
}

TEST(memory, pattern_fill_is_non_zero_and_fill_byte_is_exact)
{
    board::config cfg = guest(0);
    cfg.ram_fill.reset();
    board::machine patterned(cfg);
    for (uint8_t b : patterned.read(0x80000000, 0x10000))
        ASSERT_NE(b, 0);
    cfg.ram_fill = 0x00;
    board::machine zeroed(cfg);
    EXPECT_EQ(zeroed.read(0xa0000100, 16), std::vector<uint8_t>(16, 0)) << "KSEG1 reaches the same RAM";
}

} // namespace
