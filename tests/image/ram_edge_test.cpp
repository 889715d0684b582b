// The edge of mkpayload's RAM bound, on the board: the largest payload that
// mkpayload accepts links into an image that boots in the emulator, and a
// payload one byte larger is refused. The bound counts up to 64 KiB of
// loader code in front of the payload; without that allowance it would
// accept payloads whose workspace the loader then finds past the end of
// RAM, and this largest one would not boot.
#include <gtest/gtest.h>

#include <optional>

#include "image_sizing.h"
#include "test_support.h"
#include "tests/support/liblzma_alone.h"
#include "tools/board-sim/board_sim.h"

namespace {

using namespace image_test;

// mkpayload's defaults (lc 1, lp 2, pb 2, 8 MiB dictionary) at its fastest
// preset, which the test's own encoder repeats byte for byte.
constexpr uint32_t lc = 1;
constexpr uint32_t lp = 2;
const lzma_options_lzma options = test_support::lzma_options(lc, lp, 2, 8u << 20, 0);

// The largest payload size that the bound accepts.
uint64_t largest_accepted()
{
    uint64_t fits = 0;
    uint64_t refused = uint64_t(kernel_area_size) + 1;
    while (refused - fits > 1) {
        const uint64_t mid = fits + (refused - fits) / 2;
        (image_sizing::payload_fits(mid, lc, lp) ? fits : refused) = mid;
    }
    return fits;
}

// A kernel of noise whose payload has exactly `target` bytes, if the seed
// gives one: noise(k) is a prefix of noise(k + 1), so the payload grows
// with k, by one byte per byte and a little more.
std::optional<std::vector<uint8_t>> kernel_for_payload(uint64_t target, uint32_t seed, size_t& k)
{
    uint64_t below = 0;
    uint64_t above = UINT64_MAX;
    for (int step = 0; step < 30 && k <= kernel_area_size; ++step) {
        auto kernel = noise(k, seed);
        const uint64_t size = test_support::lzma_alone_compress(kernel, options).size();
        if (size == target)
            return kernel;
        if (size < target)
            below = std::max<uint64_t>(below, k);
        else
            above = std::min<uint64_t>(above, k);
        if (above - below <= 1)
            return std::nullopt; // the payload size steps over the target here
        const int64_t guess = int64_t(k) + (int64_t(target) - int64_t(size)) * int64_t(k) / int64_t(size);
        const int64_t highest = int64_t(std::min<uint64_t>(above, kernel_area_size)) - 1;
        k = size_t(std::clamp<int64_t>(guess, int64_t(below) + 1, highest));
    }
    return std::nullopt;
}

TEST(RamEdge, LargestAcceptedPayloadBootsAndOneByteMoreIsRefused)
{
    const uint64_t largest = largest_accepted();
    if (largest < 1000 || largest > uint64_t(kernel_area_size) * 9 / 10)
        GTEST_SKIP() << "RAM_SIZE " << RAM_SIZE << " puts the edge where no noise kernel can reach it";

    // Two kernels, payloads of `largest` and `largest` + 1 bytes.
    std::optional<std::vector<uint8_t>> fits, over;
    for (uint32_t seed = 1; seed < 8 && !(fits && over); ++seed) {
        size_t k = size_t(largest * 64 / 65);
        fits = kernel_for_payload(largest, seed, k);
        over = kernel_for_payload(largest + 1, seed, k);
    }
    ASSERT_TRUE(fits && over) << "no kernel found with a payload of " << largest << " or " << largest + 1 << " bytes";

    scratch_dir dir;
    write_file(dir / "fits.bin", *fits);
    write_file(dir / "over.bin", *over);
    auto mkpayload = [&](const char* kernel, const char* out) {
        return run_command({MKPAYLOAD_PATH, (dir / kernel).string(), (dir / out).string(), "--preset", "0"});
    };

    const auto over_run = mkpayload("over.bin", "over.lzma");
    EXPECT_EQ(over_run.status, 1) << over_run.output;
    EXPECT_NE(over_run.output.find("the " + std::to_string(largest + 1) + "-byte payload"), std::string::npos)
        << over_run.output;
    EXPECT_NE(over_run.output.find("past the end of the board's RAM"), std::string::npos) << over_run.output;
    EXPECT_FALSE(fs::exists(dir / "over.lzma"));

    const auto fits_run = mkpayload("fits.bin", "fits.lzma");
    ASSERT_EQ(fits_run.status, 0) << fits_run.output;
    ASSERT_EQ(fs::file_size(dir / "fits.lzma"), largest) << "mkpayload and the test's encoder differ";

    const std::vector<std::string> link{"env", "CROSS_COMPILE=" CROSS_PREFIX, LINK_BOOT_IMAGE_PATH,
                                        "--ram-size", std::to_string(RAM_SIZE), "--image-fit", IMAGE_FIT_PATH,
                                        LOADER_CODE_PATH, (dir / "fits.lzma").string(), (dir / "image").string()};
    const auto link_run = run_command(link);
    ASSERT_EQ(link_run.status, 0) << command_line(link) << "\n" << link_run.output;

    board::config cfg;
    cfg.image = dir / "image" / "loader.elf";
    cfg.ram_size = RAM_SIZE;
    cfg.expect_kernel = *fits;
    board::machine m(cfg);
    const auto r = m.run();
    ASSERT_EQ(r.outcome, board::run_outcome::kernel_entry) << r.why << "\nline: " << r.line;
    EXPECT_TRUE(r.line.ends_with("done!\n\rStarting kernel at 80060000...\n\r\n\r")) << r.line;
    EXPECT_FALSE(r.kernel_mismatch.has_value()) << "kernel differs at offset " << r.kernel_mismatch->offset;
    EXPECT_TRUE(r.findings.empty()) << "store at " << r.findings.front().address;
}

} // namespace
