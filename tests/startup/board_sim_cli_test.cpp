// The board-sim command as a user runs it: the verdict line and the exit
// status of each way a run ends, the command lines it refuses before any
// run, the files it cannot use, and the report that appears whole or not
// at all and never replaces a device, a FIFO or a symlink.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/image/test_support.h"

namespace {

using namespace image_test;

// Globals of one file are initialised from top to bottom, so these three must stay above
// verdict_cases, whose rows call image() and read cases.
const std::string board_sim = BOARD_SIM;
const std::string images = BOOT_IMAGES;
const std::string cases = BOOT_CASES;

std::string image(const std::string& name) { return images + "/boot_" + name + "/loader.elf"; }

// Trailing newlines are skipped before the line's start is looked for, so "a\nb\n" gives "b".
// Output of newlines alone gives an empty string, and output without an inner newline comes back
// from its first character.
std::string last_line(const std::string& output)
{
    size_t end = output.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t start = output.rfind('\n', end);
    return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Takes the arguments by value because it puts the program and --quiet in front of them; callers
// pass only what follows.
command_result sim(std::vector<std::string> args)
{
    args.insert(args.begin(), {board_sim, "--quiet"});
    return run_command(args);
}

// One run and what it must show. The strings in verdict may stand in any order within the last
// line, while elsewhere is looked for in the whole output, the last line included.
struct verdict_case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> verdict; // all in the last line
    std::string elsewhere = "";       // somewhere in the output
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, where
// it would otherwise dump the struct's bytes.
void PrintTo(const verdict_case& c, std::ostream* os) { *os << c.name; }

class verdict : public ::testing::TestWithParam<verdict_case> {};

TEST_P(verdict, is_one_line_last_with_its_exit_status)
{
    const auto& c = GetParam();
    const auto r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::string line = last_line(r.output);
    // These are expectations, not assertions, so one run reports the wrong status and every
    // missing piece of the verdict together.
    for (const auto& want : c.verdict)
        EXPECT_NE(line.find(want), std::string::npos) << "verdict: " << line << "\nexpected in it: " << want;
    EXPECT_NE(r.output.find(c.elsewhere), std::string::npos) << r.output;
}

// The rows pin the statuses apart: 0 for a kernel entry or a requested stop, 2 for the instruction
// limit, 5 for a kernel that differs, 6 for a loader that halts. A run that hits the limit before
// the kernel keeps status 2 even with --expect-kernel, since there was nothing to compare. The two
// RAM rows give the same size, as 0x4000000 is 64 MiB.
const verdict_case verdict_cases[] = {
    {"kernel_entry", {image("kernel_33"), "--args", "1,0x81f00000,0xdeadbeef,0"}, 0,
     {"board-sim: OK: kernel entered at 0x80060000", "a0=0x00000001 a1=0x81f00000 a2=0xdeadbeef a3=0x00000000",
      "kernel 33 bytes"}},
    {"data_error_halt", {image("truncated")}, 6,
     {"board-sim: FAILED: the loader halted", "\"Decompressing kernel... failed, data error!\" then \"System halted!\""}},
    {"properties_halt", {image("props_225")}, 6, {"FAILED", "\"Incorrect LZMA stream properties!\""}},
    {"limit", {image("kernel_33"), "--max-insns", "1000"}, 2, {"FAILED: instruction limit 1000 reached"}},
    {"stop_address", {image("kernel_33"), "--stop-at", "run_loader"}, 0, {"OK: stopped at run_loader"}},
    {"expected_kernel", {image("unknown_5000"), "--expect-kernel", cases + "/unknown_5000.kernel"}, 0,
     {"OK: kernel entered", "kernel 5000 bytes"}, "kernel matches " + cases + "/unknown_5000.kernel (5000 bytes)"},
    {"expected_kernel_other", {image("kernel_33"), "--expect-kernel", cases + "/kernel_64k.kernel"}, 5,
     {"FAILED: the kernel differs from"}, "at offset 0: expected 0x"},
    {"expected_kernel_not_reached",
     {image("kernel_33"), "--expect-kernel", cases + "/kernel_33.kernel", "--max-insns", "1000"}, 2,
     {"FAILED: instruction limit 1000 reached"}, "kernel not compared with " + cases + "/kernel_33.kernel"},
    {"sample_kernel_halt", {image("sample"), "--run-kernel"}, 0, {"OK: kernel entered at 0x80060000", "; it halted at"}},
    {"cache_summary", {image("kernel_33"), "--trace-cache"}, 0, {"OK"}, "cache trace: "},
    {"ram_64m", {image("kernel_33"), "--ram", "64M"}, 0, {"OK"}},
    {"ram_hex", {image("kernel_33"), "--ram", "0x4000000"}, 0, {"OK"}},
};

// GoogleTest needs test names that are unique within the instantiation and made of letters, digits
// and underscores; a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(runs, verdict, ::testing::ValuesIn(verdict_cases), case_name{});

// A file that holds only the start of the kernel is no match.
TEST(expect_kernel, prefix_is_a_difference)
{
    scratch_dir dir;
    auto kernel = read_file(cases + "/unknown_5000.kernel");
    // The first 1000 bytes still agree, so only the length can give the difference away; a
    // comparison that stopped at the shorter end would accept this file.
    kernel.resize(1000);
    write_file(dir / "prefix", kernel);
    const auto r = sim({image("unknown_5000"), "--expect-kernel", (dir / "prefix").string()});
    EXPECT_EQ(r.status, 5) << r.output;
    EXPECT_NE(r.output.find("the kernel is 5000 bytes, " + (dir / "prefix").string() +
                            " has 1000 (the same bytes up to there)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(last_line(r.output).find("FAILED: the kernel differs from"), std::string::npos) << r.output;
}

// Refused before any run, with the bad command line's status and a text
// that names what is wrong.
TEST(command_line, bad_values_exit_64)
{
    // Numbers come back in the message as eight hex digits, so 0x123 is expected as 0x00000123.
    // The --lsr-busy row checks that the option after it is not swallowed as its value.
    struct bad_case {
        std::vector<std::string> args;
        std::string says;
    } table[] = {
        {{"--load-addr", "0x123"}, "--load-addr 0x00000123"},
        {{"--ram", "0"}, "--ram 0x00000000"},
        {{"--regs", "t9=1"}, "t9 cannot be set"},
        {{"--stop-at", "nosuch"}, "--stop-at nosuch"},
        {{"--lsr-busy", "--trace-cache"}, "--lsr-busy needs a value"},
        {{"--max-insns", "0"}, "--max-insns"},
        {{"--ram", "16M"}, "--ram SIZE (make run RAM_SIZE=SIZE)"},
        {{"--report", "-"}, "--report -"},
        {{"--expect-kernel", "-"}, "--expect-kernel -"},
    };
    for (const auto& c : table) {
        // A good image goes first, so the option under test is the only thing wrong with the
        // command line.
        std::vector<std::string> args = {image("kernel_33")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = sim(args);
        EXPECT_EQ(r.status, 64) << command_line(c.args) << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << command_line(c.args) << ": " << r.output;
    }
    // Kept out of the table because the loop always supplies an image, and here the dash stands in
    // the image's place.
    EXPECT_EQ(sim({"-"}).status, 64);
}

// A directory or a missing file, as any input or as the report, is named
// with what is wrong; nothing aborts.
TEST(files, unusable_ones_exit_66_and_are_named)
{
    scratch_dir dir;
    const std::string d = dir.path().string();
    // Every row fails on the scratch directory itself or on a path below it, so one search for d
    // checks that the message names the culprit in all of them.
    const std::vector<std::vector<std::string>> table = {
        {d},
        {image("kernel_33"), "--expect-kernel", d},
        {image("kernel_33"), "--symbols", d},
        {image("kernel_33"), "--report", d},
        {d + "/missing.elf"},
        {image("kernel_33"), "--report", d + "/no/such/dir/report.json"},
    };
    for (const auto& args : table) {
        const auto r = sim(args);
        EXPECT_EQ(r.status, 66) << command_line(args) << ": " << r.output;
        EXPECT_NE(r.output.find(d), std::string::npos) << command_line(args) << ": " << r.output;
    }
    // Catches a refused run that leaves something behind, such as a temporary file or the missing
    // parent directories of the last row.
    EXPECT_TRUE(dir.listing().empty());
}

TEST(report, appears_whole_after_the_run_and_not_for_a_refused_one)
{
    scratch_dir dir;
    const auto report = dir / "report.json";
    // Old contents make the two outcomes visible: a refused run must leave them alone, and a run
    // that took place must replace them.
    write_file(report, {'o', 'l', 'd'});
    auto r = sim({image("kernel_33"), "--report", report.string(), "--stop-at", "nosuch"});
    EXPECT_EQ(r.status, 64) << r.output;
    EXPECT_EQ(read_file(report), (std::vector<uint8_t>{'o', 'l', 'd'})) << "replaced by a refused run";
    EXPECT_EQ(dir.listing(), std::set<std::string>{"report.json"}) << "a temporary file left behind";

    // The guest halts and the status is 6, yet the report is still due: a failed run is reported,
    // a refused one is not.
    r = sim({image("truncated"), "--report", report.string()});
    EXPECT_EQ(r.status, 6) << r.output;
    const auto bytes = read_file(report);
    const std::string json(bytes.begin(), bytes.end());
    EXPECT_NE(json.find("\"outcome\": \"halt\""), std::string::npos) << json;
    // The closing brace and newline show that the end was written too. A report under two bytes
    // makes substr() throw, which also fails the test.
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
    EXPECT_EQ(dir.listing(), std::set<std::string>{"report.json"});
}

TEST(report, goes_through_a_symlink_and_into_a_device)
{
    scratch_dir dir;
    const auto target = dir / "target.json";
    const auto link = dir / "link.json";
    // The link's relative target is resolved from the link's own directory, and it does not exist
    // yet, so the run has to create target.json through the link.
    fs::create_symlink("target.json", link);
    auto r = sim({image("kernel_33"), "--report", link.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced";
    // Asserted, because file_size() would throw if the target were missing.
    ASSERT_TRUE(fs::is_regular_file(target));
    EXPECT_GT(fs::file_size(target), 100u);

    r = sim({image("kernel_33"), "--report", "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.output;
    struct stat st {};
    // Looks at the node after the run: a report moved into place by a rename would have left a
    // regular file here.
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is no device any more";

    // A report that cannot be written is the run's failure, in the verdict.
    r = sim({image("kernel_33"), "--report", "/dev/full"});
    // On Linux /dev/full opens normally and fails each write for lack of space, so the status
    // comes from the output alone; the same image with a writable report ended with 0 above.
    EXPECT_EQ(r.status, 66) << r.output;
    EXPECT_NE(last_line(r.output).find("FAILED: an output was not written: /dev/full: cannot write"), std::string::npos) << r.output;

    // A FIFO that nobody reads would block for ever: refused at once.
    const auto fifo = dir / "fifo";
    // No process opens the read end, and a plain blocking open for writing would wait for one, so
    // this test would hang where it should fail.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = sim({image("kernel_33"), "--report", fifo.string()});
    EXPECT_EQ(r.status, 66) << r.output;
    EXPECT_NE(r.output.find("nothing reads from it (a FIFO needs a reader)"), std::string::npos) << r.output;
    // The refusal must also leave the FIFO in place, neither removed nor replaced by a regular
    // file.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

} // namespace
