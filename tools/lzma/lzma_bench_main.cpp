// lzma-bench FILE...
//
// For each .lzma file: decodes it with the loader's own decoder and with
// liblzma in the same process, several rounds each, alternating, checks that
// both give the same bytes, and prints the median speed of each and the
// ratio ours/liblzma.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "host_decoder.h"

namespace {

constexpr std::string_view usage_text =
    "usage: lzma-bench [--rounds N] FILE...\n"
    "\n"
    "For each FILE, a .lzma file whose header states its size (as mkpayload\n"
    "makes them), decodes it N times (default 7) with the loader's own decoder\n"
    "and N times with liblzma, alternating, in this one process. Both outputs\n"
    "must be the same. Prints the output size, the median speed of each in\n"
    "MB/s (10^6 output bytes per second; the time includes each decoder's\n"
    "set-up) and the ratio ours/liblzma: above 1 means ours is faster.\n"
    "\n"
    "Exit status: 0 when every file decoded alike with both; 1 otherwise.\n";

using clock_type = std::chrono::steady_clock;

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
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK)
        return false;
    s.next_in = file.data();
    s.avail_in = file.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    const bool whole = s.avail_out == 0;
    lzma_end(&s);
    return whole && (r == LZMA_STREAM_END || r == LZMA_OK);
}

bool bench_file(const std::string& path, int rounds)
{
    std::string error;
    auto file = host_lzma::read_file(path, error);
    if (!file) {
        std::fprintf(stderr, "lzma-bench: %s\n", error.c_str());
        return false;
    }
    auto hdr = host_lzma::read_header(*file);
    if (!hdr || hdr->props_byte >= host_lzma::props_limit || hdr->size_value() == lzma_size_unknown ||
        hdr->size > kernel_area_size) {
        std::fprintf(stderr, "lzma-bench: %s: not a .lzma file with a stated size of at most %u bytes\n",
                     path.c_str(), kernel_area_size);
        return false;
    }
    std::span<const uint8_t> stream(file->data() + host_lzma::header_size, file->size() - host_lzma::header_size);
    const uint32_t size = hdr->size_value();
    std::vector<uint8_t> ours(size, 0xa5);
    std::vector<uint8_t> theirs(size, 0x5a);
    std::vector<uint32_t> workspace(host_lzma::workspace_words(hdr->props()));

    std::vector<double> ours_mbs;
    std::vector<double> theirs_mbs;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = clock_type::now();
        auto out = host_lzma::run_decoder(hdr->props(), size, stream, ours, workspace);
        auto t1 = clock_type::now();
        if (out.result != lzma_ok || out.decoded != size) {
            std::fprintf(stderr, "lzma-bench: %s: the loader's decoder gave %s after %u of %u bytes\n",
                         path.c_str(), host_lzma::result_name(out.result), out.decoded, size);
            return false;
        }
        auto t2 = clock_type::now();
        bool liblzma_ok = decode_with_liblzma(*file, theirs);
        auto t3 = clock_type::now();
        if (!liblzma_ok) {
            std::fprintf(stderr, "lzma-bench: %s: liblzma rejects the file\n", path.c_str());
            return false;
        }
        ours_mbs.push_back(size / 1e6 / std::chrono::duration<double>(t1 - t0).count());
        theirs_mbs.push_back(size / 1e6 / std::chrono::duration<double>(t3 - t2).count());
    }
    if (ours != theirs) {
        auto at = std::mismatch(ours.begin(), ours.end(), theirs.begin()).first - ours.begin();
        std::fprintf(stderr, "lzma-bench: %s: outputs differ, first at byte %td\n", path.c_str(), at);
        return false;
    }
    const double a = median(ours_mbs);
    const double b = median(theirs_mbs);
    std::printf("%s: %u bytes out, %zu in; ours %.1f MB/s, liblzma %.1f MB/s (median of %d); ours/liblzma %.2f\n",
                path.c_str(), size, stream.size(), a, b, rounds, a / b);
    return true;
}

} // namespace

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
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) {
                std::fprintf(stderr, "lzma-bench: --rounds takes a number of 1 or more\n");
                return 2;
            }
            continue;
        }
        if (a.starts_with("-")) {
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
    for (const auto& f : files)
        all_ok = bench_file(f, rounds) && all_ok;
    return all_ok ? 0 : 1;
}
