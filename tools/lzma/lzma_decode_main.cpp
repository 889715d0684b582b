// lzma-decode FILE [OUT]
//
// Decodes a .lzma file (13-byte header, then the stream) with the loader's
// own decoder, exactly as the board would, and writes what came out to OUT
// or to standard output. This is how a payload is checked on the host.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "host_decoder.h"

namespace {

constexpr std::string_view usage_text =
    "usage: lzma-decode FILE [OUT]\n"
    "\n"
    "Decodes FILE, a .lzma file (13-byte header: properties byte, dictionary\n"
    "size, 64-bit uncompressed size; then the LZMA stream), with the loader's\n"
    "own decoder, and writes the output to OUT, or to standard output without\n"
    "OUT. The decoder behaves as on the board: it uses the low 32 bits of the\n"
    "size and ignores the dictionary size; a size of all ones means \"unknown\",\n"
    "and the stream must then end with its end marker within the kernel area\n"
    "(0x017a0000 bytes).\n"
    "\n"
    "Exit status: 0 when the stream decoded; 1 when the file is shorter than\n"
    "its header, its properties byte is 225 or more, or the stream is\n"
    "rejected (the message says why and how many bytes came out); 2 for a bad\n"
    "command line. On failure OUT is not created or changed.\n";

int fail(const std::string& message)
{
    std::fprintf(stderr, "lzma-decode: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text.data(), stdout);
            return 0;
        }
    }
    if (args.empty() || args.size() > 2 || (args[0].starts_with("-") && args[0] != "-")) {
        std::fprintf(stderr, "lzma-decode: expected FILE [OUT]\n(lzma-decode --help explains)\n");
        return 2;
    }
    const std::string& path = args[0];

    std::string error;
    auto file = host_lzma::read_file(path, error);
    if (!file)
        return fail(error);
    auto hdr = host_lzma::read_header(*file);
    if (!hdr)
        return fail(path + ": " + std::to_string(file->size()) +
                    " bytes, shorter than the 13-byte LZMA header");
    if (hdr->props_byte >= host_lzma::props_limit)
        return fail(path + ": properties byte " + std::to_string(hdr->props_byte) +
                    " is not below 225 (no lc/lp/pb has it)");
    std::span<const uint8_t> stream(file->data() + host_lzma::header_size,
                                    file->size() - host_lzma::header_size);
    if (stream.size() > UINT32_MAX)
        return fail(path + ": the stream is larger than 4 GiB");

    const uint32_t size_value = hdr->size_value();
    const uint64_t area_size = size_value == lzma_size_unknown ? kernel_area_size : size_value;
    host_lzma::output_area area(area_size);
    if (!area.ok())
        return fail(path + ": cannot reserve " + std::to_string(area_size) + " bytes for the output");
    std::vector<uint32_t> workspace(host_lzma::workspace_words(hdr->props()));

    auto out = host_lzma::run_decoder(hdr->props(), size_value, stream, area.span(), workspace);
    switch (out.result) {
    case lzma_ok:
        break;
    case lzma_data_error:
        return fail(path + ": data error after " + std::to_string(out.decoded) +
                    " output bytes: the stream ran out of input, refers back before the "
                    "start of the output, or ends before the header's size");
    case lzma_too_large:
        return fail(path + ": the size is unknown and no end marker came within the " +
                    std::to_string(kernel_area_size) + "-byte kernel area");
    default:
        return fail(path + ": unexpected decoder result " + std::to_string(out.result));
    }

    std::span<const uint8_t> bytes(area.span().data(), out.decoded);
    if (args.size() == 2) {
        if (!host_lzma::write_file_atomically(args[1], bytes, error))
            return fail(error);
    } else if (!host_lzma::write_all(STDOUT_FILENO, bytes)) {
        return fail("standard output: write error");
    }
    return 0;
}
