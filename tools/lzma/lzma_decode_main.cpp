// lzma-decode FILE [OUT]
//
// Decodes a payload (13-byte .lzma header, then the stream) with the
// loader's own decoder and gives the board's verdict on it, in the loader's
// words and by the loader's rules (boot/payload_rules.h). This is how a
// payload is checked on the host.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "boot/payload_rules.h"
#include "host_decoder.h"
#include "tools/common/file_io.h"
#include "tools/common/image_sizing.h"

namespace {

// This is a printf format: its single conversion takes RAM_SIZE, so a percent sign added to the
// text has to be doubled. The other figures are written by hand and have to follow the constants
// they describe.
constexpr const char* usage_text =
    "usage: lzma-decode FILE [OUT]\n"
    "\n"
    "Decodes FILE, a payload as mkpayload makes it (13-byte LZMA header:\n"
    "properties byte, dictionary size, 64-bit uncompressed size; then the LZMA\n"
    "stream), with the loader's own decoder, and says what the board would do\n"
    "with it: \"done!\" and the kernel's size when it would start the kernel,\n"
    "otherwise the loader's own message. The kernel goes to OUT, or to standard\n"
    "output without OUT or with OUT -. FILE - reads standard input. A file\n"
    "whose name begins with - is given as ./-name.\n"
    "\n"
    "The board's refusals, in the order in which it checks:\n"
    "  \"Incorrect LZMA stream properties!\"  the properties byte is 225 or more,\n"
    "      or the decoder's workspace for it would end past the board's RAM\n"
    "      (RAM_SIZE 0x%08llx of this build) once FILE is linked behind at most\n"
    "      64 KiB of loader code, as mkpayload counts\n"
    "  \"Incorrect kernel size!\"  the stated size is 0 or above 0x017a0000 (the\n"
    "      kernel area), or a size of all ones (\"unknown\") decodes to nothing\n"
    "  \"failed, data error!\"  the stream runs out of input, refers back before\n"
    "      the start of the output, or ends before the stated size\n"
    "  \"failed, kernel too large!\"  the size is unknown and no end marker comes\n"
    "      within the kernel area\n"
    "The dictionary size and the high 32 bits of the size are ignored, as on the\n"
    "board. A file longer than the kernel area is no payload: no boot image can\n"
    "hold it, and it is refused before it is read.\n"
    "\n"
    "OUT is written only when the board would start the kernel: a new or\n"
    "regular file is replaced whole at the end, a device or FIFO is written\n"
    "into, a symbolic link is followed to its target. OUT must not be FILE.\n"
    "\n"
    "Exit status: 0 when the board would start the kernel and OUT is written;\n"
    "1 when it would refuse the payload, or FILE or OUT cannot be used; 2 for\n"
    "a bad command line.\n";

constexpr const char* hint = "(lzma-decode --help explains)";

// Serves both the board's refusals and trouble with files or memory on the host, which share exit
// status 1.
int fail(const std::string& message)
{
    std::fprintf(stderr, "lzma-decode: %s\n", message.c_str());
    return 1;
}

int bad_usage(const std::string& message)
{
    std::fprintf(stderr, "lzma-decode: %s\n%s\n", message.c_str(), hint);
    return 2;
}

using host_files::hex;

} // namespace

// The tests run in the board's order, so a payload with several faults gets the message that the
// board would show first. The kernel is written only after the last of them has passed.
int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            // The cast makes the argument the type that %llx expects, whatever type RAM_SIZE has.
            std::printf(usage_text, static_cast<unsigned long long>(RAM_SIZE));
            return 0;
        }
        if (a.starts_with("-") && a != "-")
            return bad_usage("unknown option " + std::string(a));
        files.emplace_back(a);
    }
    if (files.empty() || files.size() > 2)
        return bad_usage("expected FILE [OUT]");
    // From here on a missing OUT and an OUT of - are the same case.
    const std::string out_path = files.size() == 2 ? files[1] : "-";

    std::string error;
    auto in = host_files::input_file::open(files[0], error);
    if (!in)
        return fail(error);
    // Checked before any decoding, and against the input already opened, so that writing the
    // kernel cannot replace the payload it came from.
    if (!host_files::differs_from_input(out_path, *in, error))
        return fail(error);
    // Refers into the opened input, so in has to stay alive as long as messages use the name.
    const std::string& name = in->name;
    // The board's verdict in its own words, then why.
    auto refuse = [&](const std::string& loader_words, const std::string& why) {
        return fail(name + ": " + loader_words + " " + why);
    };
    // loader_text drops the line ends, which lets the loader's words and the explanation share one
    // line. msg_failed is only the first half of a message; the decoder's verdicts below add the
    // other half.
    const std::string bad_props = host_lzma::loader_text(msg_bad_props);
    const std::string bad_size = host_lzma::loader_text(msg_bad_size);
    const std::string failed = host_lzma::loader_text(msg_failed);

    // The header first: the board reads all 13 bytes, then tests them.
    std::vector<uint8_t> file(host_lzma::header_size);
    auto got = in->read_some(file, error);
    if (!got)
        return fail(error);
    // The size of the vector does not tell how much was read, so the count decides. Later code
    // relies on these 13 bytes being there.
    if (*got < host_lzma::header_size)
        return fail(name + ": " + std::to_string(*got) + " bytes, shorter than the 13-byte LZMA header");
    const auto hdr = host_lzma::read_header(file).value();
    // Splitting the byte is harmless at any value, but the parts mean something only below the
    // limit tested next. The last good byte, 224, gives lc 8, lp 4 and pb 4, while 225 would give
    // a pb of 5.
    const auto props = hdr.props();
    if (hdr.props_byte >= lzma_props_limit)
        return refuse(bad_props, "The properties byte is " + std::to_string(hdr.props_byte) +
                                     ", not below 225: no lc, lp and pb have it");

    // Adds the rest behind the header bytes already in file, so file.size() is from here on the
    // length of the whole payload, header included.
    if (!in->read_rest(file, kernel_area_size,
                       "more than any boot image can hold (the kernel area, " + hex(kernel_area_size) +
                           " bytes); no payload is that long",
                       error))
        return fail(error);
    // Needs the payload's full length, because the workspace starts behind it. A payload of
    // 1000001 bytes plus the code allowance of 65536 makes 1065537, rounded up to 1065540 before
    // BSS and stack are added. With lc 8 and lp 4 the workspace then takes 4 * (1846 + 3145728) =
    // 12590296 bytes.
    if (!image_sizing::payload_fits(file.size(), props.lc, props.lp)) {
        // One past the last byte, hence the - 1 where the message names the last address.
        const uint64_t end = image_sizing::workspace_end_bound(file.size(), props.lc, props.lp);
        return refuse(bad_props, "The workspace for lc " + std::to_string(props.lc) + " and lp " +
                                     std::to_string(props.lp) + " behind this " + std::to_string(file.size()) +
                                     "-byte payload would run up to " + hex(end - 1) +
                                     ", past the end of the board's RAM at " + hex(ram_end_address) + " (RAM_SIZE " +
                                     hex(uint64_t(RAM_SIZE)) + ", up to 64 KiB of loader code counted)");
    }
    // Only the low 32 bits count: a header that states 0x100000005 is treated as one that states
    // 5.
    const uint32_t size_value = hdr.size_value();
    // All ones passes this test, since the real length is known only after decoding; the check
    // after the decoder makes up for it.
    if (!kernel_size_acceptable(size_value, kernel_area_size))
        return refuse(bad_size, "The header states " + std::to_string(size_value) + " bytes; the loader takes 1 to " +
                                    std::to_string(kernel_area_size) + " (" + hex(kernel_area_size) +
                                    ", the kernel area), or all ones for a stream ended by its end marker");

    // The decoder takes the stream without its header. The subtraction cannot wrap because the
    // header was read in full.
    std::span<const uint8_t> stream(file.data() + host_lzma::header_size, file.size() - host_lzma::header_size);
    const bool unknown = size_value == lzma_size_unknown;
    // The decoder takes the area's size as its limit. An unknown size therefore gets the whole
    // kernel area, as on the board, while a stated size needs just that many bytes.
    const uint64_t area_size = unknown ? kernel_area_size : size_value;
    host_files::output_area area(area_size);
    if (!area.ok())
        return fail(name + ": cannot reserve " + std::to_string(area_size) + " bytes for the output");
    // Counted in 32-bit words, not bytes, and sized from the same lc and lp that the decoder is
    // given. A smaller one would break run_decoder's precondition.
    std::vector<uint32_t> workspace(host_lzma::workspace_words(props));

    // out.decoded is used after a failure as well, to say how far the stream got.
    const auto out = host_lzma::run_decoder(props, size_value, stream, area.span(), workspace);
    switch (out.result) {
    case lzma_ok:
        break;
    case lzma_data_error:
        // The decoder has one result for all three causes, so the message lists them and gives the
        // byte count as the only further clue.
        return refuse(failed + host_lzma::loader_text(msg_data_error),
                      "After " + std::to_string(out.decoded) +
                          " output bytes the stream ran out of input, referred back before the start of the "
                          "output, or ended before the header's size");
    case lzma_too_large:
        return refuse(failed + host_lzma::loader_text(msg_too_large),
                      "The size is unknown and no end marker came within the " + std::to_string(kernel_area_size) +
                          "-byte kernel area");
    // No loader message belongs to any other value, so this is reported as a failure of the tool's
    // run and not as a refusal by the board.
    default:
        return fail(name + ": unexpected decoder result " + std::to_string(out.result));
    }
    // A stated size of 0 was refused before decoding, so only an unknown size can still turn out
    // to be empty.
    if (unknown && !kernel_decoded_acceptable(out.decoded))
        return refuse(bad_size, "The size is unknown and the stream ends at its end marker before any byte");

    // Only the decoded bytes are written. With an unknown size the area is as large as the kernel
    // area, usually far more than the kernel fills.
    if (!host_files::write_output(out_path, {area.span().data(), out.decoded}, error))
        return fail(error);
    // Goes to standard error even on success, because standard output may be carrying the kernel.
    std::fprintf(stderr, "lzma-decode: %s: %s %u bytes of kernel%s, written to %s\n", name.c_str(),
                 host_lzma::loader_text(msg_done).c_str(), out.decoded, unknown ? " (up to the end marker)" : "",
                 out_path == "-" ? "standard output" : out_path.c_str());
    return 0;
}
