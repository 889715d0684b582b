// scripts/mkimage refuses an image that, loaded at 0x80060000, would reach
// into the link range that start-up copies it to, and leaves OUTDIR alone;
// scripts/make-image.sh (`make image`) chains the payload tool and mkimage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "elf_reader.h"
#include "image_sizing.h"
#include "test_support.h"

namespace {

using namespace image_test;

// The load address 0x80060000 plus kernel_area gives exactly this address, so 0x81800000 -
// 0x80060000 = 0x017a0000, or 24,772,608 bytes. The two constants have to change together.
constexpr uint32_t link_base = 0x81800000;
constexpr uint32_t kernel_area = 0x017a0000; // load address up to link_base

// Builds the command line without running it, so a test can also print it when a check fails.
// Going through env sets CROSS_COMPILE for the child alone and leaves the test process's
// environment as it was.
std::vector<std::string> mkimage(const fs::path& payload, const fs::path& out)
{
    return {"env", "CROSS_COMPILE=" CROSS_PREFIX, MKIMAGE_PATH, LOADER_CODE_PATH, payload.string(), out.string()};
}

// Bytes of code and strings in front of the payload, from a built image
// with the same loader code.
uint32_t code_size()
{
    elf_test::reader link(read_file(fs::path(IMAGE_DIR_ODD) / "loader-link.elf"));
    // The ELF is linked at link_base, so the symbol's distance from it is the number of bytes
    // ahead of the payload. With 5,644 bytes of code and strings, payload_start is 0x8180160c and
    // the result is 5644.
    return link.symbol_value("payload_start").value() - link_base;
}

// The payload tool bounds the decoder's workspace by assuming at most this
// much code in front of the payload; the real code must stay within it.
TEST(Mkimage, CodeFitsThePayloadToolsAllowance)
{
    // If the code outgrew the allowance, the payload tool could accept a kernel whose workspace,
    // in the real image, ends further up in RAM than the tool worked out.
    EXPECT_LE(code_size(), image_sizing::code_allowance)
        << "code and strings take " << code_size() << " bytes; raise code_allowance in tools/common/image_sizing.h";
}

// Each row is a distance from the limit rather than a payload size, so the rows stay right when
// the loader's code grows or shrinks.
struct size_case {
    const char* name;
    int64_t flat_minus_area; // flat image size - kernel area
    bool accepted;
};

// Test names carry the case name; keep gtest from dumping the bytes.
void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

// The flat image counts rounded up to a word, since start-up copies whole words.
const size_case size_cases[] = {
    {"one byte below the limit", -1, true},
    {"exactly the kernel area", 0, true},
    {"one byte over", 1, false},
    {"a word over", 4, false},
};

// Adds nothing to the gtest base; it exists to tie the parameter type to the TEST_P and the
// instantiation below.
class MkimageSize : public ::testing::TestWithParam<size_case> {};

TEST_P(MkimageSize, LoadedImageMustStayBelowLinkBase)
{
    const size_case& c = GetParam();
    scratch_dir dir;
    // The sum is done in signed 64 bits because the offset can be negative. With 5,644 bytes of
    // code and an offset of -1 the payload is 24,766,963 bytes and the flat image 24,772,607,
    // which rounds up to exactly the kernel area and still passes.
    const uint64_t payload_size = uint64_t(int64_t(kernel_area) - code_size() + c.flat_minus_area);
    write_sparse(dir / "payload.lzma", payload_size);
    const auto args = mkimage(dir / "payload.lzma", dir / "out");

    const auto r = run_command(args);
    if (c.accepted) {
        // This must stop the test on failure: fs::file_size throws when loader.bin does not exist.
        ASSERT_EQ(r.status, 0) << command_line(args) << "\n" << r.output;
        // The rounding up to a word belongs to the limit check and not to the file: for the offset
        // -1, loader.bin is expected to have the odd length 24,772,607.
        EXPECT_EQ(fs::file_size(dir / "out" / "loader.bin"), uint64_t(kernel_area + c.flat_minus_area));
        return;
    }
    // The exact status matters, since a shell that cannot find a command also fails, but with 127.
    EXPECT_EQ(r.status, 1) << command_line(args) << "\n" << r.output;
    const std::string message = "would overlap the loader's link range";
    EXPECT_NE(r.output.find(message), std::string::npos)
        << command_line(args) << "\nexpected: " << message << "\nactual:   " << r.output;
    EXPECT_NE(r.output.find((dir / "payload.lzma").string()), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir / "out")) << "OUTDIR created for a refused image";
}

INSTANTIATE_TEST_SUITE_P(Sizes, MkimageSize, ::testing::ValuesIn(size_cases), case_name());

TEST(Mkimage, RefusalLeavesAnExistingOutdirUntouched)
{
    scratch_dir dir;
    // The payload alone fills the kernel area, so any code in front of it makes the image too
    // large, whatever code_size() is.
    write_sparse(dir / "payload.lzma", kernel_area);
    fs::create_directory(dir / "out");
    write_file(dir / "out" / "loader.elf", {'o', 'l', 'd'});
    const auto args = mkimage(dir / "payload.lzma", dir / "out");

    const auto r = run_command(args);
    EXPECT_EQ(r.status, 1) << command_line(args) << "\n" << r.output;
    // Comparing the whole set of names catches both a new file left in the directory and the
    // removal of the old one; the content check after it catches a loader.elf that was truncated
    // or rewritten.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"loader.elf"});
    EXPECT_TRUE(read_file(dir / "out" / "loader.elf") == (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST(Mkimage, RefusesAPayloadShorterThanItsHeader)
{
    scratch_dir dir;
    // Twelve bytes is one short of the header: 1 for the properties, 4 for the dictionary size and
    // 8 for the uncompressed size. The first byte is a valid properties value, which leaves the
    // length as the thing to refuse.
    write_file(dir / "payload.lzma", std::vector<uint8_t>(12, 0x5d));
    const auto args = mkimage(dir / "payload.lzma", dir / "out");
    const auto r = run_command(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("shorter than the 13-byte LZMA header"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A build directory as make-image.sh sees it: the payload tool and the
// loader's code, borrowed from this build.
void fake_build(const scratch_dir& dir)
{
    // Call this once for each scratch directory: create_symlink throws if the link already exists.
    // As the tools are links inside a scratch build directory, the images that the script writes
    // land there and not in the real build.
    fs::create_directories(dir / "build" / "bin");
    fs::create_directories(dir / "build" / "target");
    fs::create_symlink(MKPAYLOAD_PATH, dir / "build" / "bin" / "mkpayload");
    fs::create_symlink(LOADER_CODE_PATH, dir / "build" / "target" / "loader-code.o");
}

// Follows the kernel through both steps: the payload is checked first, then loader.bin is checked
// against the payload, and finally loader.elf against loader.bin.
TEST(MakeImage, WritesBootImageAndFlatImageIntoBuild)
{
    scratch_dir dir;
    fake_build(dir);
    const auto kernel = code_like(40000, 7);
    write_file(dir / "kernel.bin", kernel);
    const std::vector<std::string> args{"env", "CROSS_COMPILE=" CROSS_PREFIX, MAKE_IMAGE_PATH,
                                        (dir / "build").string(), (dir / "kernel.bin").string()};

    const auto r = run_command(args);
    ASSERT_EQ(r.status, 0) << command_line(args) << "\n" << r.output;
    const auto payload = read_file(dir / "build" / "payload.lzma");
    ASSERT_GE(payload.size(), 13u);
    // The payload tool's defaults lc 1, lp 2, pb 2 give (2 * 5 + 2) * 9 + 1 = 109 = 0x6d, so the
    // script must not have passed other properties.
    EXPECT_EQ(payload[0], 0x6d);
    const auto flat = read_file(dir / "build" / "loader.bin");
    // Code precedes the payload, so the flat image must be strictly longer. This also keeps the
    // iterator arithmetic below from stepping in front of flat's first byte.
    ASSERT_GT(flat.size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flat.end() - std::ptrdiff_t(payload.size())))
        << "loader.bin does not end in the payload";
    elf_test::reader image(read_file(dir / "build" / "loader.elf"));
    // The bytes at 0x1000 in the ELF are compared over the length of the flat image; an empty
    // string means that no difference was found.
    EXPECT_EQ(first_difference(image.slice(0x1000, flat.size()), flat), "") << "loader.elf's segment against loader.bin";
}

TEST(MakeImage, RefusedKernelGivesNoImage)
{
    struct bad {
        const char* name;
        std::vector<uint8_t> kernel;
        const char* message;
    };
    // Eight bytes are enough to be recognised: the ELF magic, then 32-bit class, big-endian data
    // and version 1.
    std::vector<uint8_t> elf{0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
    const bad cases[] = {
        {"elf", elf, "an ELF file"},
        {"empty", {}, "the file is empty"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so a file left by one case cannot decide the existence
        // checks of the next.
        scratch_dir dir;
        fake_build(dir);
        write_file(dir / "kernel.bin", c.kernel);
        const std::vector<std::string> args{MAKE_IMAGE_PATH, (dir / "build").string(), (dir / "kernel.bin").string()};
        const auto r = run_command(args);
        EXPECT_NE(r.status, 0) << c.name << ": " << command_line(args) << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
        EXPECT_FALSE(fs::exists(dir / "build" / "loader.elf")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "build" / "payload.lzma")) << c.name;
    }
}

TEST(MakeImage, NamesWhatIsMissing)
{
    scratch_dir dir;
    struct missing {
        std::vector<std::string> args;
        const char* message;
    };
    // The rows fail at successive points: no directory, then an existing but empty directory, then
    // too few arguments. No kernel.bin is created, so the script has to report the build
    // directory's problem ahead of the kernel's.
    const missing cases[] = {
        {{MAKE_IMAGE_PATH, (dir / "nobuild").string(), "kernel.bin"}, "no such build directory"},
        {{MAKE_IMAGE_PATH, dir.path().string(), "kernel.bin"}, "bin/mkpayload: not built"},
        {{MAKE_IMAGE_PATH, dir.path().string()}, "usage: make-image.sh BUILD KERNEL"},
    };
    for (const auto& c : cases) {
        const auto r = run_command(c.args);
        EXPECT_NE(r.status, 0) << command_line(c.args);
        EXPECT_NE(r.output.find(c.message), std::string::npos)
            << command_line(c.args) << "\nexpected: " << c.message << "\nactual:   " << r.output;
    }
}

} // namespace
