// The payload tool, run as users run it: its header, the stream that
// liblzma decodes back to the kernel, and the inputs that it refuses.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "boot/memory_map.h"
#include "image_sizing.h"
#include "test_support.h"

namespace {

using namespace image_test;

const std::string mkpayload = MKPAYLOAD_PATH;

std::string hex(uint64_t v)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes. The cast is needed
    // because uint64_t is unsigned long on some platforms, which does not match %llx.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Does no bounds check, so callers first assert that the payload has its 13 header bytes. The
// bytes 00 00 80 00 give 0x00800000.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The low word comes first. Called with 5 it reads bytes 5 to 12, the last eight of the header.
uint64_t le64(const std::vector<uint8_t>& b, size_t at)
{
    return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}

// Decodes an .lzma file with liblzma, which reads the header's size.
std::optional<std::vector<uint8_t>> lzma_decode(const std::vector<uint8_t>& in)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    // UINT64_MAX switches off liblzma's memory limit, so a large dictionary in the header is not a
    // reason for failure here.
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        return std::nullopt;
    std::vector<uint8_t> out(1 << 20);
    strm.next_in = in.data();
    // The whole file is handed over at once, which is what allows LZMA_FINISH from the first call
    // on.
    strm.avail_in = in.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret r;
    for (;;) {
        r = lzma_code(&strm, LZMA_FINISH);
        // Both the normal end of the stream and the errors leave the loop here; the check after
        // lzma_end tells them apart.
        if (r != LZMA_OK)
            break;
        if (strm.avail_out == 0) {
            size_t used = out.size();
            // Resizing can move the buffer, so next_out is set again from the new data() plus the
            // bytes already written. Starting from 1 MiB, five doublings to 32 MiB hold a kernel
            // of the largest size.
            out.resize(used * 2);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    }
    // Cuts off the unused tail, so that a comparison with the kernel also checks the length.
    out.resize(strm.total_out);
    lzma_end(&strm);
    // A truncated stream ends in LZMA_BUF_ERROR once liblzma can make no more progress, and so
    // counts as a failure even though some bytes were decoded.
    if (r != LZMA_STREAM_END)
        return std::nullopt;
    return out;
}

// ------------------------------------------------------------ good kernels

struct good_case {
    const char* name;
    // A function instead of the bytes, so the table stays small and a kernel of many megabytes is
    // created when its test runs.
    std::vector<uint8_t> (*kernel)();
    std::vector<std::string> options;
    // Expected first byte of the header. For lc 4, lp 0, pb 4 it is (4 * 5 + 0) * 9 + 4 = 184, and
    // for lc 0, lp 4, pb 4 it is (4 * 5 + 4) * 9 + 0 = 216.
    uint8_t properties;
    // Expected size after liblzma's rounding, not the one asked for: 1,000,000 lies between 3 *
    // 2^18 = 786,432 and 2^20 = 1,048,576, so the header holds 0x00100000.
    uint32_t dictionary;
    bool options_before_files = false;
};

// Test names carry the case name; keep gtest from dumping the bytes.
void PrintTo(const good_case& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> small_kernel() { return code_like(300000, 1); }
std::vector<uint8_t> one_byte_kernel() { return {0x42}; }
std::vector<uint8_t> noise_kernel() { return noise(70001, 2); }
// Sits exactly on the size limit; the refused kernel of kernel_area_size + 1 bytes in bad_cases is
// its counterpart.
std::vector<uint8_t> largest_kernel() { return std::vector<uint8_t>(kernel_area_size, 0); }

// properties = (pb * 5 + lp) * 9 + lc
const good_case good_cases[] = {
    {"defaults", small_kernel, {}, 0x6d, 0x00800000},
    {"one byte", one_byte_kernel, {}, 0x6d, 0x00800000},
    {"incompressible", noise_kernel, {}, 0x6d, 0x00800000},
    {"kernel area exactly", largest_kernel, {"--preset", "0"}, 0x6d, 0x00800000},
    {"lc 3 lp 0 pb 2", small_kernel, {"--lc", "3", "--lp", "0"}, 0x5d, 0x00800000},
    {"all zero", small_kernel, {"--lc=0", "--lp=0", "--pb=0"}, 0x00, 0x00800000},
    {"lc 4 pb 4", small_kernel, {"--lc", "4", "--lp", "0", "--pb", "4"}, 184, 0x00800000},
    {"lc 0 lp 4 pb 4", small_kernel, {"--lc", "0", "--lp", "4", "--pb", "4"}, 216, 0x00800000},
    {"dict 1MiB", small_kernel, {"--dict", "1MiB"}, 0x6d, 0x00100000},
    {"dict 64K hex", small_kernel, {"--dict=0x10000"}, 0x6d, 0x00010000},
    // .lzma headers carry 2^n or 3 * 2^(n-1): liblzma rounds up to one.
    {"dict rounded", small_kernel, {"--dict", "1000000"}, 0x6d, 0x00100000},
    {"dict 4KiB", small_kernel, {"--dict", "4K"}, 0x6d, 0x00001000},
    // Decimal, as the help says: 10 KiB rounds up to 3 * 4 KiB (octal would give 8 KiB).
    {"dict 010K is decimal", small_kernel, {"--dict", "010K"}, 0x6d, 0x00003000},
    {"preset 9e", small_kernel, {"--preset", "9e"}, 0x6d, 0x00800000},
    {"options first", small_kernel, {"--pb", "2"}, 0x6d, 0x00800000, true},
};

class MkpayloadGood : public ::testing::TestWithParam<good_case> {};

// Checks the result in two independent ways: the header bytes are read by hand, then liblzma
// decodes the whole file and the output is compared with the kernel.
TEST_P(MkpayloadGood, HeaderAndStreamDecodeToTheKernel)
{
    const good_case& c = GetParam();
    scratch_dir dir;
    const auto kernel = c.kernel();
    write_file(dir / "kernel.bin", kernel);

    std::vector<std::string> args{mkpayload};
    const std::vector<std::string> files{(dir / "kernel.bin").string(), (dir / "payload.lzma").string()};
    // The tool must take options on either side of the two file names, and the row chooses which
    // side is tried.
    if (c.options_before_files) {
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), files.begin(), files.end());
    } else {
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), c.options.begin(), c.options.end());
    }
    const auto r = run_command(args);
    ASSERT_EQ(r.status, 0) << command_line(args) << "\n" << r.output;
    // One verdict line, naming both files.
    EXPECT_EQ(r.output.rfind("mkpayload: " + files[0] + ": ", 0), 0u) << command_line(args) << "\n" << r.output;
    EXPECT_TRUE(r.output.ends_with(", written to " + files[1] + "\n")) << command_line(args) << "\n" << r.output;
    // Together with the checks of the beginning and the end, a single newline proves that there is
    // one line and nothing around it.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << command_line(args) << "\n" << r.output;

    const auto payload = read_file(dir / "payload.lzma");
    // Has to come before the header checks, because le32 and le64 index the vector without looking
    // at its size.
    ASSERT_GE(payload.size(), 13u);
    EXPECT_EQ(payload[0], c.properties) << command_line(args) << ": properties byte";
    EXPECT_EQ(le32(payload, 1), c.dictionary) << command_line(args) << ": dictionary size";
    // The header must carry the real size; the .lzma format also allows all ones there for an
    // unknown size, which this comparison rejects.
    EXPECT_EQ(le64(payload, 5), uint64_t(kernel.size())) << command_line(args) << ": uncompressed size";

    const auto decoded = lzma_decode(payload);
    // Stops the test on failure, since the next check dereferences the optional.
    ASSERT_TRUE(decoded) << command_line(args) << ": liblzma rejects the payload";
    EXPECT_EQ(first_difference(*decoded, kernel), "") << command_line(args) << ": decoded payload against the kernel";
    // Also shows that no temporary file remains beside the payload.
    EXPECT_EQ(dir.listing(), (std::set<std::string>{"kernel.bin", "payload.lzma"}));
}

INSTANTIATE_TEST_SUITE_P(Kernels, MkpayloadGood, ::testing::ValuesIn(good_cases), case_name());

TEST(Mkpayload, SameKernelSameBytes)
{
    scratch_dir dir;
    write_file(dir / "kernel.bin", small_kernel());
    // The two runs differ in the output name alone, so neither that name nor the time of the run
    // may find its way into the bytes.
    for (const char* out : {"a.lzma", "b.lzma"})
        ASSERT_EQ(run_command({mkpayload, (dir / "kernel.bin").string(), (dir / out).string()}).status, 0);
    EXPECT_EQ(first_difference(read_file(dir / "b.lzma"), read_file(dir / "a.lzma")), "");
}

TEST(Mkpayload, HelpDescribesTheOptions)
{
    const auto r = run_command({mkpayload, "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"usage: mkpayload KERNEL OUT", "--lc", "--lp", "--pb", "--dict", "--preset", "RAM_SIZE"})
        EXPECT_NE(r.output.find(word), std::string::npos) << "missing " << word << " in:\n" << r.output;
}

// ------------------------------------------------------------ refusals

// A kernel whose payload alone carries the decoder's workspace past the end
// of RAM: its bytes do not compress, so the payload is at least as large.
// Empty when this build's RAM reaches beyond what any image can use.
std::vector<uint8_t> kernel_beyond_ram()
{
    // The workspace's end for an empty payload with the tool's default lc 1 and lp 2: the part of
    // the RAM use that no kernel can reduce.
    const uint64_t fixed = image_sizing::workspace_end_bound(0, 1, 2);
    // RAM is already used up without a payload, so a small kernel will do. The early return also
    // keeps the unsigned subtraction below from wrapping.
    if (ram_end_address <= fixed)
        return noise(1000, 3);
    // Goes 64 KiB past the edge. If RAM ends at 0x82000000 and fixed is 0x81819cf8, the free space
    // is 0x7e6308 bytes and the kernel gets 0x7f6308.
    const uint64_t size = ram_end_address - fixed + 0x10000;
    // A kernel this large would be refused for its size instead, which is a different message, so
    // the empty result tells the test to skip.
    if (size > kernel_area_size)
        return {};
    return noise(size, 3);
}

struct bad_case {
    const char* name;
    // Prepares the input in dir and returns the kernel path to use.
    std::string (*prepare)(const scratch_dir& dir);
    std::vector<std::string> options;
    // In the table, 1 stands for a kernel that is refused and 2 for a bad command line.
    int status;
    std::vector<std::string> message; // each part must appear; KERNEL stands for the kernel's path
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

// The options rows use this acceptable kernel, so that the option is the one thing left to refuse.
std::string write_good(const scratch_dir& dir)
{
    write_file(dir / "kernel.bin", code_like(5000, 4));
    return (dir / "kernel.bin").string();
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// bad_case. Note that "--pb=5" is expected to be reported as "--pb 5", the same as the two-word
// form, and that lc 3 with lp 2 is refused for the sum although each value is in its own range.
const bad_case bad_cases[] = {
    {"missing", [](const scratch_dir& dir) { return (dir / "nothing.bin").string(); }, {}, 1,
     {"mkpayload: KERNEL: cannot open: No such file or directory"}},
    {"directory",
     [](const scratch_dir& dir) {
         // On Linux a directory can be opened for reading and fails at the first read, so it needs
         // a message of its own.
         fs::create_directory(dir / "kernel.d");
         return (dir / "kernel.d").string();
     },
     {}, 1, {"KERNEL: is a directory"}},
    {"empty",
     [](const scratch_dir& dir) {
         write_file(dir / "kernel.bin", {});
         return (dir / "kernel.bin").string();
     },
     {}, 1, {"KERNEL: the file is empty"}},
    {"elf",
     [](const scratch_dir& dir) {
         std::vector<uint8_t> elf{0x7f, 'E', 'L', 'F', 1, 2, 1};
         // Padded with zeros to a plausible size, so the magic bytes at the front, and not a short
         // length, must cause the refusal.
         elf.resize(4096, 0);
         write_file(dir / "vmlinux", elf);
         return (dir / "vmlinux").string();
     },
     {}, 1,
     {"KERNEL: an ELF file, not a raw kernel binary", "convert it first: " CROSS_PREFIX "objcopy -O binary KERNEL"}},
    {"one byte over the kernel area",
     [](const scratch_dir& dir) {
         // One byte past the limit is 0x017a0000 + 1 = 24,772,609, the number that the expected
         // message spells out.
         write_sparse(dir / "kernel.bin", kernel_area_size + 1);
         return (dir / "kernel.bin").string();
     },
     {}, 1, {"KERNEL: 24772609 bytes, larger than the kernel area (0x017a0000"}},
    {"beyond RAM",
     [](const scratch_dir& dir) {
         // This may write an empty file, when no kernel can exceed the RAM; the test looks for
         // that before it runs the tool.
         write_file(dir / "kernel.bin", kernel_beyond_ram());
         return (dir / "kernel.bin").string();
     },
     {"--preset", "0"}, 1, {"KERNEL: the ", "past the end of the board's RAM"}},
    {"lc 9", write_good, {"--lc", "9"}, 2, {"--lc 9: must be a number from 0 to 8"}},
    {"lp 5", write_good, {"--lp", "5"}, 2, {"--lp 5: must be a number from 0 to 4"}},
    {"pb 5", write_good, {"--pb=5"}, 2, {"--pb 5: must be a number from 0 to 4"}},
    {"pb negative", write_good, {"--pb", "-1"}, 2, {"--pb -1: must be a number from 0 to 4"}},
    {"lc not a number", write_good, {"--lc", "one"}, 2, {"--lc one: must be a number"}},
    {"lc + lp 5", write_good, {"--lc", "3", "--lp", "2"}, 2,
     {"lc 3 + lp 2 = 5: liblzma's encoder supports lc + lp up to 4 only"}},
    {"lc 8 (loader could, encoder cannot)", write_good, {"--lc", "8", "--lp", "0"}, 2,
     {"lc 8 + lp 0 = 8: liblzma's encoder supports lc + lp up to 4 only"}},
    {"dict too small", write_good, {"--dict", "4095"}, 2, {"--dict 4095: must be a size from 4KiB to 1536MiB"}},
    {"dict too large", write_good, {"--dict", "2048M"}, 2, {"--dict 2048M: must be a size"}},
    {"preset 10", write_good, {"--preset", "10"}, 2, {"--preset 10: must be 0 to 9"}},
    {"unknown option", write_good, {"--level", "3"}, 2, {"unknown option --level"}},
    {"option without value", write_good, {"--lc"}, 2, {"--lc: missing value"}},
    {"single-dash option", write_good, {"-o"}, 2, {"unknown option -o"}},
};

class MkpayloadBad : public ::testing::TestWithParam<bad_case> {};

TEST_P(MkpayloadBad, RefusesWithItsMessageAndWritesNothing)
{
    const bad_case& c = GetParam();
    scratch_dir dir;
    const std::string kernel = c.prepare(dir);
    // The row is recognised by its name, so renaming it in the table means changing it here too.
    // The name must be tested first: fs::file_size throws for the row whose kernel does not exist.
    if (std::string(c.name) == "beyond RAM" && fs::file_size(kernel) == 0)
        GTEST_SKIP() << "RAM_SIZE " << hex(RAM_SIZE) << " reaches past any workspace that an image can place";
    // Taken after prepare, so the input itself is part of the expected listing.
    const auto before = dir.listing();

    std::vector<std::string> args{mkpayload, kernel, (dir / "payload.lzma").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = run_command(args);

    EXPECT_EQ(r.status, c.status) << command_line(args) << "\n" << r.output;
    // A copy of each part, because the row is const and the placeholder is replaced in place.
    for (std::string part : c.message) {
        // Replaces the first KERNEL in a part and no later one, so a part may hold the placeholder
        // once; 6 is its length.
        if (auto at = part.find("KERNEL"); at != std::string::npos)
            part.replace(at, 6, kernel);
        EXPECT_NE(r.output.find(part), std::string::npos)
            << command_line(args) << "\nexpected: " << part << "\nactual:   " << r.output;
    }
    EXPECT_FALSE(fs::exists(dir / "payload.lzma")) << command_line(args);
    // Stricter than the check above, as it also notices a temporary file under another name.
    EXPECT_EQ(dir.listing(), before) << command_line(args) << ": a file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Inputs, MkpayloadBad, ::testing::ValuesIn(bad_cases), case_name());

TEST(Mkpayload, RefusalKeepsAnEarlierOutput)
{
    scratch_dir dir;
    // An empty kernel is refused whatever the build's RAM size, which makes it a dependable way to
    // trigger a refusal.
    write_file(dir / "kernel.bin", {});
    write_file(dir / "payload.lzma", {'o', 'l', 'd'});
    const auto r = run_command({mkpayload, (dir / "kernel.bin").string(), (dir / "payload.lzma").string()});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(read_file(dir / "payload.lzma") == (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// ------------------------------------------------------------ workspace bound

// The arithmetic behind the RAM refusal, against the image of 5,360 bytes of
// code, 284 of strings and a 5,016,403-byte payload (flat image 0x4ca15f).
TEST(WorkspaceBound, MatchesAKnownImage)
{
    // 5,360 + 284 + 5,016,403 = 5,022,047 = 0x4ca15f, one byte short of a multiple of 4.
    const uint64_t flat = 0x4ca15f;
    // 0x4ca15f rounds up to 0x4ca160; adding the link base 0x81800000 gives 0x81cca160, and 32
    // bytes of BSS plus 0x2000 of stack give 0x81ccc180.
    EXPECT_EQ(image_sizing::stack_top(flat), 0x81ccc180u);
    EXPECT_EQ(image_sizing::stack_top(0x4ca160), 0x81ccc180u) << "a multiple of 4 needs no padding";
    EXPECT_EQ(image_sizing::stack_top(0x4ca161), 0x81ccc184u);

    struct row {
        uint32_t lc, lp;
        // last_byte is inclusive, hence the - 1 in the check. For lc 1, lp 2: 0x81ccc180 + 31960 -
        // 1 = 0x81cd3e57.
        uint64_t bytes, last_byte;
    };
    // The sizes follow 4 * (1846 + 768 * 2^(lc + lp)): for lc 1, lp 2 that is 4 * (1846 + 6144) =
    // 31960. Each step in lc + lp doubles the second term, so lc 8, lp 4 needs about 12 MB.
    const row rows[] = {
        {0, 0, 10456, 0x81ccea57},     {1, 2, 31960, 0x81cd3e57},     {8, 2, 3153112, 0x81fcde57},
        {8, 3, 6298840, 0x822cde57},   {8, 4, 12590296, 0x828cde57},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(image_sizing::workspace_bytes(r.lc, r.lp), r.bytes) << "lc " << r.lc << " lp " << r.lp;
        EXPECT_EQ(image_sizing::workspace_end(flat, r.lc, r.lp) - 1, r.last_byte) << "lc " << r.lc << " lp " << r.lp;
    }
}

// The largest payload that fits: stack_top (link_base, the code allowance
// and the payload aligned up to a word, BSS and stack) plus the workspace
// ends exactly at the end of RAM.
TEST(WorkspaceBound, LargestPayloadEndsTheWorkspaceAtTheEndOfRam)
{
    // In order, the terms taken off are the link base, the code allowance, BSS, stack and the
    // workspace for lc 1, lp 2. With RAM ending at 0x82000000 this leaves 8,282,888 bytes. The
    // type is signed so that a small RAM gives a negative number, which the next line skips,
    // instead of a huge one.
    const int64_t largest = int64_t(ram_end_address) - 0x81800000 - 0x10000 - 32 - 0x2000 - 31960;
    if (largest < 13 || largest > int64_t(kernel_area_size))
        GTEST_SKIP() << "RAM_SIZE " << hex(RAM_SIZE) << " puts the edge outside what an image can hold";
    EXPECT_TRUE(image_sizing::payload_fits(uint64_t(largest), 1, 2)) << largest;
    // The edge is a multiple of 4 when the end of RAM is, so a single extra byte is rounded up to
    // a whole word and pushes the workspace past the end.
    EXPECT_FALSE(image_sizing::payload_fits(uint64_t(largest) + 1, 1, 2)) << largest + 1;
    // The last argument, 2^32, puts the end of RAM out of reach and lc 0, lp 0 has the smallest
    // workspace, so the kernel area is the limit that refuses here.
    EXPECT_FALSE(image_sizing::payload_fits(kernel_area_size + 1, 0, 0, uint64_t(1) << 32))
        << "no image holds a payload larger than the kernel area";
}

} // namespace
