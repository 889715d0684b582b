// scripts/link-boot-image refuses an image that, loaded at 0x80060000,
// would reach into the link range that start-up copies it to, or whose BSS,
// stack and decoder workspace would not fit the board's RAM, and leaves
// OUTDIR alone; scripts/make-image.sh (`make image`) chains the payload
// tool and the link script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "elf_reader.h"
#include "image_sizing.h"
#include "test_support.h"

namespace {

using namespace image_test;

constexpr uint32_t link_base = 0x81800000;
constexpr uint32_t kernel_area = 0x017a0000; // load address up to link_base

// The loaders of this build: RAM_SIZE, and 64 MiB (room for images whose
// flat image fills the kernel area).
struct loader_build {
    const char* code;
    uint64_t ram_size;
};
const loader_build this_build{LOADER_CODE_PATH, RAM_SIZE};
const loader_build ram64m{LOADER_CODE_64M_PATH, 0x4000000};

std::vector<std::string> link_boot_image(const fs::path& payload, const fs::path& out,
                                         const loader_build& loader = this_build)
{
    return {"env", "CROSS_COMPILE=" CROSS_PREFIX, LINK_BOOT_IMAGE_PATH, "--ram-size", std::to_string(loader.ram_size),
            "--image-fit", IMAGE_FIT_PATH, loader.code, payload.string(), out.string()};
}

void expect_output(const command_result& r, const std::vector<std::string>& args, const std::string& part)
{
    EXPECT_NE(r.output.find(part), std::string::npos)
        << command_line(args) << "\nexpected: " << part << "\nactual:   " << r.output;
}

// Bytes of code and strings in front of the payload, from a built image
// with the same loader code.
uint32_t code_size()
{
    elf_test::reader link(read_file(fs::path(IMAGE_DIR_ODD) / "loader-link.elf"));
    return link.symbol_value("payload_start").value() - link_base;
}

// The payload tool bounds the decoder's workspace by assuming at most this
// much code in front of the payload; the real code must stay within it.
TEST(LinkBootImage, CodeFitsThePayloadToolsAllowance)
{
    EXPECT_LE(code_size(), image_sizing::code_allowance)
        << "code and strings take " << code_size() << " bytes; raise code_allowance in tools/common/image_sizing.h";
}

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

class LinkBootImageSize : public ::testing::TestWithParam<size_case> {};

// With the loader for 64 MiB, whose RAM holds such an image.
TEST_P(LinkBootImageSize, LoadedImageMustStayBelowLinkBase)
{
    const size_case& c = GetParam();
    scratch_dir dir;
    const uint64_t payload_size = uint64_t(int64_t(kernel_area) - code_size() + c.flat_minus_area);
    write_sparse(dir / "payload.lzma", payload_size);
    const auto args = link_boot_image(dir / "payload.lzma", dir / "out", ram64m);

    const auto r = run_command(args);
    if (c.accepted) {
        ASSERT_EQ(r.status, 0) << command_line(args) << "\n" << r.output;
        EXPECT_EQ(fs::file_size(dir / "out" / "loader.bin"), uint64_t(kernel_area + c.flat_minus_area));
        return;
    }
    EXPECT_EQ(r.status, 1) << command_line(args) << "\n" << r.output;
    const std::string message = "would overlap the loader's link range";
    EXPECT_NE(r.output.find(message), std::string::npos)
        << command_line(args) << "\nexpected: " << message << "\nactual:   " << r.output;
    EXPECT_NE(r.output.find((dir / "payload.lzma").string()), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir / "out")) << "OUTDIR created for a refused image";
}

INSTANTIATE_TEST_SUITE_P(Sizes, LinkBootImageSize, ::testing::ValuesIn(size_cases), case_name());

// ---- what fits the board's RAM ----

// A payload whose header has the given properties byte (and a size the
// loader accepts), padded with zero bytes to `size`.
void write_payload(const fs::path& p, uint8_t props, uint64_t size)
{
    write_sparse(p, size);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    const char header[13] = {char(props), 0, 0, char(0x80), 0, 0, 0, 1, 0, 0, 0, 0, 0};
    f.write(header, sizeof header);
}

constexpr uint64_t bss_and_stack = 32 + 0x2000;
constexpr uint64_t workspace_lc1_lp2 = 31960;
constexpr uint64_t workspace_lc8_lp3 = 6298840;

struct ram_case {
    const char* name;
    uint8_t props;
    int64_t payload_minus_edge; // from the largest payload that fits
    uint64_t workspace;         // bytes for the properties, 0 when refused
    const char* refusal;        // nullptr: the image is made
    bool allow_refused = false; // --allow-refused-properties
};

void PrintTo(const ram_case& c, std::ostream* os) { *os << c.name; }

// The edge: stack_top (link_base + code + payload, aligned up to a word,
// + BSS and stack) + the workspace = the end of RAM.
const ram_case ram_cases[] = {
    {"largest payload for lc 1 lp 2", 0x6d, 0, workspace_lc1_lp2, nullptr},
    {"one byte more", 0x6d, 1, workspace_lc1_lp2,
     "the loader would refuse it with \"Incorrect LZMA stream properties!\""},
    {"lc 8 lp 3 at its edge", 35, 0, workspace_lc8_lp3, nullptr},
    {"lc 8 lp 3 a byte past it", 35, 1, workspace_lc8_lp3, "past the end of the board's RAM"},
    {"properties refused: only the stack counts", 225, 0, 0, nullptr},
    {"stack past RAM", 225, 1, 0, "the loader would die while relocating itself"},
    // For tests of the loader's own refusal: the workspace may miss, the stack not.
    {"workspace past RAM allowed", 0x6d, 1, workspace_lc1_lp2, nullptr, true},
    {"stack past RAM never allowed", 0x6d, 1, 0, "the loader would die while relocating itself", true},
};

class LinkBootImageRam : public ::testing::TestWithParam<ram_case> {};

TEST_P(LinkBootImageRam, ImageMustFitTheBoardsRam)
{
    const ram_case& c = GetParam();
    const int64_t room = int64_t(0x80000000 + this_build.ram_size) - link_base - int64_t(code_size()) -
                         int64_t(bss_and_stack + c.workspace);
    const int64_t size = room + c.payload_minus_edge;
    if (size < 13 || size + code_size() > kernel_area)
        GTEST_SKIP() << "RAM_SIZE " << RAM_SIZE << " puts this edge outside what an image can hold";
    scratch_dir dir;
    write_payload(dir / "payload.lzma", c.props, uint64_t(size));
    auto args = link_boot_image(dir / "payload.lzma", dir / "out");
    if (c.allow_refused)
        args.insert(args.end() - 3, "--allow-refused-properties");

    const auto r = run_command(args);
    if (!c.refusal) {
        EXPECT_EQ(r.status, 0) << command_line(args) << "\n" << r.output;
        EXPECT_EQ(r.output, "");
        return;
    }
    EXPECT_EQ(r.status, 1) << command_line(args) << "\n" << r.output;
    expect_output(r, args, "link-boot-image: " + (dir / "payload.lzma").string() + ": ");
    expect_output(r, args, c.refusal);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one line:\n" << r.output;
    EXPECT_FALSE(fs::exists(dir / "out")) << "OUTDIR created for a refused image";
}

INSTANTIATE_TEST_SUITE_P(Edges, LinkBootImageRam, ::testing::ValuesIn(ram_cases), case_name());

// ---- the command itself ----

TEST(LinkBootImage, MissingCrossToolsAreNamed)
{
    scratch_dir dir;
    write_payload(dir / "payload.lzma", 0x6d, 100);
    auto args = link_boot_image(dir / "payload.lzma", dir / "out");
    args[1] = "CROSS_COMPILE=" + (dir / "nowhere-").string();
    const auto r = run_command(args);
    EXPECT_EQ(r.status, 1) << r.output;
    expect_output(r, args, (dir / "nowhere-objcopy").string() + ": not found");
    expect_output(r, args, "CROSS_COMPILE");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(LinkBootImage, HelpIsTheUsageTextOnly)
{
    const auto r = run_command({LINK_BOOT_IMAGE_PATH, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("usage: link-boot-image --ram-size BYTES --image-fit PATH", 0), 0u) << r.output;
    EXPECT_TRUE(r.output.ends_with("2 for a bad command line.\n")) << r.output;
    for (const char* script : {"set -", "#", "$"})
        EXPECT_EQ(r.output.find(script), std::string::npos) << "script in the help:\n" << r.output;
}

TEST(LinkBootImage, BadCommandLines)
{
    scratch_dir dir;
    write_payload(dir / "payload.lzma", 0x6d, 100);
    const std::string payload = (dir / "payload.lzma").string();
    const std::string out = (dir / "out").string();
    struct bad {
        std::vector<std::string> args;
        const char* message;
    };
    const bad cases[] = {
        {{"--image-fit", IMAGE_FIT_PATH, LOADER_CODE_PATH, payload, out}, "expected --ram-size BYTES"},
        {{"--ram-size", "0x2000000", LOADER_CODE_PATH, payload, out}, "expected --ram-size BYTES"},
        {{"--ram-size", "32M", "--image-fit", IMAGE_FIT_PATH, LOADER_CODE_PATH, payload, out},
         "--ram-size 32M: must be a number"},
        {{"--ram-size", "0x2000000", "--image-fit", IMAGE_FIT_PATH, LOADER_CODE_PATH, payload, "-o"},
         "unknown option -o"},
        {{"--ram-size", "0x2000000", "--image-fit", IMAGE_FIT_PATH, LOADER_CODE_PATH, "-", out},
         "'-': no file is read from standard input"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"env", "CROSS_COMPILE=" CROSS_PREFIX, LINK_BOOT_IMAGE_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_command(args);
        EXPECT_EQ(r.status, 2) << command_line(args) << "\n" << r.output;
        expect_output(r, args, c.message);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(LinkBootImage, RefusalLeavesAnExistingOutdirUntouched)
{
    scratch_dir dir;
    write_sparse(dir / "payload.lzma", kernel_area);
    fs::create_directory(dir / "out");
    write_file(dir / "out" / "loader.elf", {'o', 'l', 'd'});
    const auto args = link_boot_image(dir / "payload.lzma", dir / "out", ram64m);

    const auto r = run_command(args);
    EXPECT_EQ(r.status, 1) << command_line(args) << "\n" << r.output;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"loader.elf"});
    EXPECT_TRUE(read_file(dir / "out" / "loader.elf") == (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST(LinkBootImage, RefusesAPayloadShorterThanItsHeader)
{
    scratch_dir dir;
    write_file(dir / "payload.lzma", std::vector<uint8_t>(12, 0x5d));
    const auto args = link_boot_image(dir / "payload.lzma", dir / "out");
    const auto r = run_command(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("shorter than the 13-byte LZMA header"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A build directory as make-image.sh sees it: the payload tool, image-fit,
// the loader's code and the settings, borrowed from this build.
void fake_build(const scratch_dir& dir)
{
    fs::create_directories(dir / "build" / "bin");
    fs::create_directories(dir / "build" / "target");
    fs::create_symlink(MKPAYLOAD_PATH, dir / "build" / "bin" / "mkpayload");
    fs::create_symlink(IMAGE_FIT_PATH, dir / "build" / "bin" / "image-fit");
    fs::create_symlink(LOADER_CODE_PATH, dir / "build" / "target" / "loader-code.o");
    const std::string cache =
        "CROSS_COMPILE:STRING=" CROSS_PREFIX "\nRAM_SIZE:STRING=" + std::to_string(RAM_SIZE) + "\n";
    write_file(dir / "build" / "CMakeCache.txt", {cache.begin(), cache.end()});
}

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
    EXPECT_EQ(payload[0], 0x6d);
    const auto flat = read_file(dir / "build" / "loader.bin");
    ASSERT_GT(flat.size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flat.end() - std::ptrdiff_t(payload.size())))
        << "loader.bin does not end in the payload";
    elf_test::reader image(read_file(dir / "build" / "loader.elf"));
    EXPECT_EQ(first_difference(image.slice(0x1000, flat.size()), flat), "") << "loader.elf's segment against loader.bin";
}

TEST(MakeImage, RefusedKernelGivesNoImage)
{
    struct bad {
        const char* name;
        std::vector<uint8_t> kernel;
        const char* message;
    };
    std::vector<uint8_t> elf{0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
    const bad cases[] = {
        {"elf", elf, "an ELF file"},
        {"empty", {}, "the file is empty"},
    };
    for (const auto& c : cases) {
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
