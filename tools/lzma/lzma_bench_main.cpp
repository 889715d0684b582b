// lzma-bench FILE...
//
// For each .lzma file: decodes it with the loader's own decoder and with
// liblzma in the same process, several rounds each, alternating, checks that
// both give the same bytes, and prints the median speed of each and the
// ratio ours/liblzma.
#include <lzma.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "boot/payload_rules.h"
#include "host_decoder.h"
#include "tools/common/file_io.h"

namespace {

// main passes data() to fputs, which needs a terminating zero. That holds because the view covers
// a whole string literal; a view of part of one would print too much.
constexpr std::string_view usage_text =
    "usage: lzma-bench [--rounds N] FILE...\n"
    "\n"
    "For each FILE, a .lzma file whose header states a size that the loader\n"
    "accepts (1 to 0x017a0000 bytes, as mkpayload makes them; FILE - reads\n"
    "standard input), decodes it N times (N from 1 to 1000, decimal or 0x hex,\n"
    "default 7) with the loader's own decoder and N times with liblzma,\n"
    "alternating, in this one process. Both outputs must be the same. Prints\n"
    "the output size, the median speed of each in MB/s (10^6 output bytes per\n"
    "second; the time includes each decoder's set-up) and the ratio\n"
    "ours/liblzma: above 1 means ours is faster.\n"
    "\n"
    "Exit status: 0 when every file decoded alike with both; 1 when one did\n"
    "not or cannot be read; 2 for a bad command line.\n";

using clock_type = std::chrono::steady_clock;

// Small enough that a checked round count converts to int without loss.
constexpr int max_rounds = 1000;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, which the
// lower bound of 1 on --rounds ensures. Seven values give v[3]; the four values 10, 20, 30, 40
// give (20 + 30) / 2 = 25.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One liblzma decode of the whole file (header included) into `out`; false
// unless it gave exactly out.size() bytes and reached the stream's end.
bool decode_with_liblzma(std::span<const uint8_t> file, std::span<uint8_t> out)
{
    lzma_stream s = LZMA_STREAM_INIT;
    // This decoder parses the 13-byte header itself, which is why it gets the whole file while the
    // loader's decoder gets only the stream. UINT64_MAX sets no practical memory limit.
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK)
        return false;
    s.next_in = file.data();
    s.avail_in = file.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // All input is already in the buffer, and LZMA_FINISH tells liblzma that no more will follow.
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    // Output that stops short of the stated size fails here, even if the stream ended cleanly.
    const bool whole = s.avail_out == 0;
    lzma_end(&s);
    // LZMA_OK with a full buffer passes too: liblzma can return it when the output is filled
    // before an end has been reported.
    return whole && (r == LZMA_STREAM_END || r == LZMA_OK);
}

// The whole file, no longer than any payload can be; nothing after a
// message naming the file.
std::optional<std::vector<uint8_t>> read_payload(const std::string& path)
{
    std::string error;
    std::vector<uint8_t> data;
    auto in = host_files::input_file::open(path, error);
    // An open failure and a read failure share the message below, since both leave their reason in
    // error. The test of in comes first because read_rest needs an open file.
    if (!in || !in->read_rest(data, kernel_area_size, "more than any payload can be", error)) {
        std::fprintf(stderr, "lzma-bench: %s\n", error.c_str());
        return std::nullopt;
    }
    return data;
}

// Gives up on the file at the first failed round, after printing why, so a speed line appears only
// when every round succeeded.
bool bench_file(const std::string& path, int rounds)
{
    auto file = read_payload(path);
    if (!file)
        return false;
    // Empty for a file shorter than 13 bytes, so the test below looks at hdr before any field of
    // it.
    auto hdr = host_lzma::read_header(*file);
    // Size 0 would time nothing; an unknown size has no length to compare.
    if (!hdr || hdr->props_byte >= lzma_props_limit || hdr->size_value() == lzma_size_unknown ||
        !kernel_size_acceptable(hdr->size_value(), kernel_area_size)) {
        std::fprintf(stderr, "lzma-bench: %s: not a .lzma file with a stated size of 1 to %u bytes\n",
                     path.c_str(), kernel_area_size);
        return false;
    }
    // The subtraction cannot wrap, because read_header has already found at least 13 bytes.
    std::span<const uint8_t> stream(file->data() + host_lzma::header_size, file->size() - host_lzma::header_size);
    const uint32_t size = hdr->size_value();
    // The two buffers start with different fill bytes, so a byte that neither decoder writes shows
    // up as a difference in the final comparison.
    std::vector<uint8_t> ours(size, 0xa5);
    std::vector<uint8_t> theirs(size, 0x5a);
    // Allocated once for all rounds, which keeps its allocation out of the measured time.
    std::vector<uint32_t> workspace(host_lzma::workspace_words(hdr->props()));

    std::vector<double> ours_mbs;
    std::vector<double> theirs_mbs;
    // Taking turns spreads a change in the machine's speed over both decoders instead of charging
    // it to one.
    for (int round = 0; round < rounds; ++round) {
        auto t0 = clock_type::now();
        auto out = host_lzma::run_decoder(hdr->props(), size, stream, ours, workspace);
        auto t1 = clock_type::now();
        // Checked after t1 is taken, so the check is not part of the time.
        if (out.result != lzma_ok || out.decoded != size) {
            std::fprintf(stderr, "lzma-bench: %s: the loader's decoder gave %s after %u of %u bytes\n",
                         path.c_str(), host_lzma::result_name(out.result), out.decoded, size);
            return false;
        }
        // A fresh start time, so the check above is not charged to liblzma.
        auto t2 = clock_type::now();
        bool liblzma_ok = decode_with_liblzma(*file, theirs);
        auto t3 = clock_type::now();
        if (!liblzma_ok) {
            std::fprintf(stderr, "lzma-bench: %s: liblzma rejects the file\n", path.c_str());
            return false;
        }
        // 8000000 bytes in 0.05 seconds give 8 / 0.05 = 160 MB/s.
        ours_mbs.push_back(size / 1e6 / std::chrono::duration<double>(t1 - t0).count());
        theirs_mbs.push_back(size / 1e6 / std::chrono::duration<double>(t3 - t2).count());
    }
    // Each round overwrites the buffers, so this compares the output of the last round.
    if (ours != theirs) {
        // The vectors have equal length and are known to differ, so mismatch stops at a real byte
        // within both.
        auto at = std::mismatch(ours.begin(), ours.end(), theirs.begin()).first - ours.begin();
        std::fprintf(stderr, "lzma-bench: %s: outputs differ, first at byte %td\n", path.c_str(), at);
        return false;
    }
    // The printed ratio is that of the two medians, not the median of the ratios in each round.
    const double a = median(ours_mbs);
    const double b = median(theirs_mbs);
    std::printf("%s: %u bytes out, %zu in; ours %.1f MB/s, liblzma %.1f MB/s (median of %d); ours/liblzma %.2f\n",
                path.c_str(), size, stream.size(), a, b, rounds, a / b);
    return true;
}

} // namespace

// Reads the whole command line before decoding anything, so --rounds also applies to files named
// ahead of it.
int main(int argc, char** argv)
{
    std::vector<std::string> files;
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text.data(), stdout);
            return 0;
        }
        if (a == "--rounds" || a.starts_with("--rounds=")) {
            std::string_view value;
            if (a == "--rounds") {
                if (i + 1 == argc) {
                    std::fprintf(stderr, "lzma-bench: --rounds: missing value\n(lzma-bench --help explains)\n");
                    return 2;
                }
                value = argv[++i];
            } else {
                // Nothing after the equals sign gives an empty value, which is left to
                // parse_number and the range test.
                value = a.substr(a.find('=') + 1);
            }
            auto n = host_files::parse_number(value);
            if (!n || *n < 1 || *n > max_rounds) {
                // A string_view carries its length and need not end in a zero byte, hence the
                // explicit precision.
                std::fprintf(stderr, "lzma-bench: --rounds %.*s: must be a number from 1 to %d\n"
                                     "(lzma-bench --help explains)\n",
                             static_cast<int>(value.size()), value.data(), max_rounds);
                return 2;
            }
            rounds = static_cast<int>(*n);
            continue;
        }
        if (a.starts_with("-") && a != "-") {
            std::fprintf(stderr, "lzma-bench: unknown option %s\n(lzma-bench --help explains)\n", argv[i]);
            return 2;
        }
        files.emplace_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "lzma-bench: expected FILE...\n(lzma-bench --help explains)\n");
        return 2;
    }
    bool all_ok = true;
    // bench_file stands to the left of && so that it runs for every file. The other way round, one
    // failure would skip all files after it.
    for (const auto& f : files)
        all_ok = bench_file(f, rounds) && all_ok;
    return all_ok ? 0 : 1;
}
