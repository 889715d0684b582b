// The decoder as the board runs it: whole boots in the board emulator whose
// kernel must come out byte for byte, with no store outside the regions the
// loader may write.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/board-sim/board_sim.h"

namespace {

struct target_case {
    const char* name;   // boot image and payload name
    uint32_t ram_size;  // the board's RAM: it must hold the workspace
};

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class TargetDecode : public testing::TestWithParam<target_case> {};

TEST_P(TargetDecode, KernelComesOutExactly)
{
    const target_case& c = GetParam();
    board::config cfg;
    cfg.image = std::string(TARGET_IMAGES) + "/lzma_" + c.name + "/loader.elf";
    cfg.ram_size = c.ram_size;
    cfg.expect_kernel = read_file(std::string(TARGET_STREAMS) + "/" + c.name + ".kernel");
    ASSERT_FALSE(cfg.expect_kernel->empty()) << c.name;

    board::machine m(cfg);
    const board::result r = m.run();
    EXPECT_EQ(r.outcome, board::run_outcome::kernel_entry) << c.name << ": " << r.why << "\n" << r.line;
    EXPECT_FALSE(r.kernel_mismatch) << c.name << ": first difference at offset "
                                    << (r.kernel_mismatch ? r.kernel_mismatch->offset : 0);
    EXPECT_TRUE(r.findings.empty()) << c.name << ": " << r.findings.size() << " stores outside the loader's regions, first at "
                                    << std::hex << (r.findings.empty() ? 0 : r.findings[0].address);
    EXPECT_NE(r.line.find("Decompressing kernel... done!\n\r"), std::string::npos) << r.line;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TargetDecode,
    testing::Values(
        // The payload tool's properties, with every kind of symbol.
        target_case{"lc1_lp2_pb2", 32u << 20},
        // The widest literal context: 4,096 coders, a 12.6 MB workspace
        // that needs a board (and a loader built) with 64 MiB.
        target_case{"lc8_lp4_pb4", 64u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
