// libFuzzer target for the loader's LZMA decoder. The input is a .lzma
// file (13-byte header, then the stream), as the loader reads its payload.
// Every buffer that the decoder may touch has exactly its size, so the
// address sanitizer sees any access outside them; the properties the
// decoder must keep are checked after each run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tools/lzma/host_decoder.h"

namespace {

// Bounds that keep each run fast; sizes above them are clamped.
constexpr uint32_t max_stated_size = 64u << 10;
constexpr uint32_t unknown_size_area = 64u << 10;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A heap block of exactly n elements, kept from one run to the next while
// n stays the same: allocating megabytes per run would slow fuzzing down.
template <typename T>
T* exact_block(std::unique_ptr<T[]>& block, std::size_t& held, std::size_t n)
{
    if (!block || held != n) {
        block.reset(new T[n]);
        held = n;
    }
    return block.get();
}

std::unique_ptr<uint8_t[]> area_block;
std::size_t area_held = 0;
std::unique_ptr<uint32_t[]> workspace_block;
std::size_t workspace_held = 0;

const char* const usage_text =
    "usage: lzma-fuzz [LIBFUZZER_OPTION...] [CORPUS_DIR...]\n"
    "\n"
    "Fuzzes the loader's LZMA decoder (built with the address and\n"
    "undefined-behaviour sanitizers): every input is a .lzma file, a 13-byte\n"
    "header and a stream, decoded into buffers of exactly its sizes, and the\n"
    "decoder's invariants are checked after each run. Stated sizes above 64 KiB\n"
    "are reduced to keep runs fast. New inputs that reach new code are added to\n"
    "the first CORPUS_DIR; a crash is written to a file and stops the run.\n"
    "\n"
    "Common options (libFuzzer's, written -name=value):\n"
    "  -max_total_time=S   stop after S seconds (without it the run goes on)\n"
    "  -timeout=S          an input that runs longer than S seconds is a failure\n"
    "  -artifact_prefix=P  where crashing inputs are written\n"
    "  -help=1             libFuzzer's own list of options\n"
    "\n"
    "`make test` runs it for a minute over build/fuzz-corpus and the seeds in\n"
    "build/fuzz-seeds; `make fuzz` runs it for FUZZ_SECONDS (default 600).\n";

} // namespace

// Called by libFuzzer before it reads its own options: --help is ours, so
// that it describes this target instead of starting a run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i) {
        const std::string_view a = (*argv)[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    auto hdr = host_lzma::read_header({data, size});
    if (!hdr || hdr->props_byte >= lzma_props_limit)
        return 0;
    const auto props = hdr->props();
    // Wide literal contexts need a workspace of up to 12 MB, set up on every
    // run; take only one input in eight of them (chosen by the dictionary
    // size, which the decoder ignores) so that the rest runs at full speed.
    if (props.lc + props.lp > 8 && (hdr->dict_size & 7) != 0)
        return 0;
    uint32_t size_value = hdr->size_value();
    if (size_value != lzma_size_unknown && size_value > max_stated_size)
        size_value %= max_stated_size + 1;
    const uint32_t area_size = size_value == lzma_size_unknown ? unknown_size_area : size_value;

    const std::size_t stream_size = size - host_lzma::header_size;
    std::unique_ptr<uint8_t[]> stream(new uint8_t[stream_size]);
    std::copy(data + host_lzma::header_size, data + size, stream.get());
    uint8_t* const area = exact_block(area_block, area_held, area_size);
    const std::size_t words = host_lzma::workspace_words(props);
    uint32_t* const workspace = exact_block(workspace_block, workspace_held, words);

    const auto out = host_lzma::run_decoder(props, size_value, {stream.get(), stream_size}, {area, area_size},
                                            {workspace, words});

    check(out.result == lzma_ok || out.result == lzma_data_error || out.result == lzma_too_large);
    check(out.decoded <= area_size);
    if (size_value != lzma_size_unknown) {
        check(out.result != lzma_too_large);
        check(out.result != lzma_ok || out.decoded == size_value);
    } else {
        check(out.result != lzma_too_large || out.decoded == area_size);
    }
    for (std::size_t i = 0; i < words; ++i)
        check(workspace[i] >= 31 && workspace[i] <= 2017);
    check(payload_cursor == stream.get() && payload_remaining == stream_size);
    check(lzma_state.probs == workspace);
    return 0;
}
