// The console's target build on the emulated board. The guest
// (format_guest.cpp) prints one case of format_cases.h through
// console_printf with eight argument words, five of them in its o32
// argument area; the bytes on the serial line must be the case's. A case
// ends in the guest's halt once console_printf has returned, a fatal one in
// the engine's own spin, which never returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/boot/line_text.h"
#include "tests/console/format_cases.h"
#include "tools/board-sim/board_sim.h"
#include "tools/board-sim/elf_file.h"

namespace {

constexpr uint32_t branch_to_self = 0x1000ffff; // b . (its delay slot follows)
constexpr uint32_t case_count = std::size(line_cases);

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

uint32_t guest_halt()
{
    static const uint32_t at = [] {
        const auto v = board::elf_file(FORMAT_GUEST).symbol("guest_halt");
        if (!v)
            throw std::runtime_error(std::string(FORMAT_GUEST) + ": no symbol guest_halt");
        return *v;
    }();
    return at;
}

uint32_t word_at(const board::machine& m, uint32_t address)
{
    const auto b = m.read(address, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::string expected_line(const line_case& c)
{
    return std::string(c.line, c.line_length);
}

// Boots the guest with a0 = which and checks the line and where it stopped.
void expect_run(uint32_t which, const std::string& line, bool fatal)
{
    board::config cfg;
    cfg.image = FORMAT_GUEST;
    cfg.args = {which, 0, 0, 0};
    cfg.ram_fill = 0xa5;
    cfg.max_instructions = 10'000'000;
    board::machine m(cfg);
    const board::result r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::halt) << board::to_string(r.outcome) << ": " << r.why;
    if (r.line != line) {
        // Lines run to thousands of bytes: show where they part.
        const std::size_t at =
            std::mismatch(r.line.begin(), r.line.end(), line.begin(), line.end()).first - r.line.begin();
        ADD_FAILURE() << "the line parts from the expected one at byte " << at << " (" << r.line.size()
                      << " bytes sent, " << line.size() << " expected)\n  sent:     "
                      << escaped(r.line.substr(at, 48)) << "\n  expected: " << escaped(line.substr(at, 48));
    }
    if (fatal) {
        EXPECT_NE(hex(r.pc), hex(guest_halt())) << "console_printf returned from the fatal stop";
        EXPECT_EQ(hex(word_at(m, r.pc)), hex(branch_to_self)) << "stopped at " << hex(r.pc);
    } else {
        EXPECT_EQ(hex(r.pc), hex(guest_halt())) << r.why;
    }
}

TEST(format_engine_board, each_case)
{
    for (uint32_t i = 0; i < case_count; ++i) {
        const line_case& c = line_cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ", format \"" + escaped(c.format) + "\"");
        expect_run(i, expected_line(c), c.fatal);
    }
}

// One call after another leaves nothing behind for the next (field_buf is
// never cleared), and the first fatal case ends the run.
TEST(format_engine_board, every_case_in_one_run_ends_in_the_fatal_stop)
{
    std::string line;
    for (const line_case& c : line_cases) {
        line += expected_line(c);
        if (c.fatal)
            break;
    }
    expect_run(case_count, line, true);
}

} // namespace
