// The emulator's profile of a boot: the decoder's function must carry the
// boot, and the counts per function must add up to the run's count however
// the run ends (inside a block too). Also the --profile file of board-sim.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/board-sim/board_sim.h"

namespace {

const std::string image = std::string(TARGET_IMAGES) + "/lzma_lc1_lp2_pb2/loader.elf";

// The per-function table of a profile: name -> instructions, plus the total.
struct function_table {
    std::map<std::string, uint64_t> counts;
    uint64_t total = 0;
    bool has_total = false;
};

function_table parse_functions(const std::string& profile)
{
    function_table t;
    std::istringstream in(profile);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("instructions    share  function") != std::string::npos) {
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        std::istringstream fields(line);
        uint64_t n;
        std::string share, name;
        if (!(fields >> n >> share))
            break;
        std::getline(fields >> std::ws, name);
        if (name == "total") {
            t.total = n;
            t.has_total = true;
            break;
        }
        t.counts[name] += n;
    }
    return t;
}

struct profile_case {
    const char* name;
    std::optional<std::string> stop_at;
    uint64_t max_instructions;
    board::run_outcome outcome;
};

void PrintTo(const profile_case& c, std::ostream* os) { *os << c.name; }

class TargetProfile : public testing::TestWithParam<profile_case> {};

TEST_P(TargetProfile, CountsPerFunctionAddUpToTheRun)
{
    const profile_case& c = GetParam();
    board::config cfg;
    cfg.image = image;
    cfg.profile = true;
    cfg.stop_at = c.stop_at;
    cfg.max_instructions = c.max_instructions;
    board::machine m(cfg);
    const board::result r = m.run();
    ASSERT_EQ(r.outcome, c.outcome) << r.why;

    const function_table t = parse_functions(r.profile);
    ASSERT_TRUE(t.has_total) << r.profile;
    uint64_t sum = 0;
    for (const auto& [name, n] : t.counts)
        sum += n;
    EXPECT_EQ(sum, r.instructions) << r.profile;
    EXPECT_EQ(t.total, r.instructions) << r.profile;
    EXPECT_GT(t.counts.count("startup"), 0u) << r.profile;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TargetProfile,
    testing::Values(
        profile_case{"kernel_entry", std::nullopt, board::default_max_instructions, board::run_outcome::kernel_entry},
        // Inside a block of start-up's copy loop, before relocation (a limit
        // inside some of the decoder's blocks makes the emulator itself
        // fault, so the decoder's code is left out of this case), and at a
        // stop address.
        profile_case{"limit", std::nullopt, 1'001, board::run_outcome::limit},
        profile_case{"stop", "lzma_decode", board::default_max_instructions, board::run_outcome::stop}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TargetProfile, DecoderCarriesTheBootAndLeadsTheHottestBlocks)
{
    board::config cfg;
    cfg.image = image;
    cfg.profile = true;
    board::machine m(cfg);
    const board::result r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::kernel_entry) << r.why;

    const function_table t = parse_functions(r.profile);
    ASSERT_TRUE(t.counts.count("lzma_decode")) << r.profile;
    EXPECT_GT(t.counts.at("lzma_decode"), r.instructions * 9 / 10) << r.profile;

    // The first block line names its address and lzma_decode.
    const auto at = r.profile.find("function+offset\n");
    ASSERT_NE(at, std::string::npos) << r.profile;
    const std::string first = r.profile.substr(at + 16, r.profile.find('\n', at + 16) - at - 16);
    EXPECT_NE(first.find("  0x818"), std::string::npos) << first;
    EXPECT_NE(first.find("lzma_decode+0x"), std::string::npos) << first;
}

// board-sim --profile: the file is written whole, and a symlink is written
// through, never replaced.
TEST(TargetProfile, CommandWritesTheFileThroughASymlink)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("board-sim-profile-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string run = std::string(BOARD_SIM) + " " + image + " --quiet --profile ";

    const auto file = dir / "profile.txt";
    ASSERT_EQ(std::system((run + file.string() + " 2>/dev/null").c_str()), 0);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("board-sim profile: ", 0), 0u) << text.str();
    EXPECT_TRUE(parse_functions(text.str()).has_total) << text.str();

    const auto link = dir / "link";
    std::filesystem::create_symlink(dir / "elsewhere", link);
    ASSERT_EQ(std::system((run + link.string() + " 2>/dev/null").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::ifstream through(dir / "elsewhere");
    std::stringstream written;
    written << through.rdbuf();
    EXPECT_EQ(written.str().rfind("board-sim profile: ", 0), 0u) << written.str();
    std::filesystem::remove_all(dir);
}

} // namespace
