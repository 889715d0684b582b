// image-fit --ram-size BYTES --stack-top ADDRESS PAYLOAD
//
// Whether a linked boot image fits the board's RAM: its BSS and stack end
// at stack_top, and the decoder's workspace for the payload's properties
// lies above that. The loader refuses properties by the same rule
// (boot/payload_rules.h), and mkpayload bounds payloads by it.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boot/memory_map.h"
#include "boot/payload_rules.h"
#include "tools/common/file_io.h"
#include "tools/common/image_sizing.h"
#include "tools/lzma/host_decoder.h"

namespace {

// The sizes in this text are written by hand and have to follow lzma_workspace_words and
// max_ram_size when those change. For lc 3 and lp 0 the formula gives 4 * (1846 + 6144) = 31960
// bytes.
constexpr const char* usage_text =
    "usage: image-fit --ram-size BYTES --stack-top ADDRESS PAYLOAD\n"
    "\n"
    "Says whether a boot image fits the board's RAM. ADDRESS is the loader's\n"
    "stack_top in the image's first link (loader-link.elf): its BSS and stack\n"
    "end there. Above it the decoder's workspace takes 4 * (1846 + (768 <<\n"
    "(lc + lp))) bytes for the properties of PAYLOAD (its 13-byte header is\n"
    "read). Both must end within BYTES of RAM from physical 0 (RAM_SIZE of the\n"
    "build whose loader the image holds; at most 0x18000000, where the\n"
    "system-on-chip's registers begin, as for the build). Otherwise the\n"
    "loader dies while it relocates itself (the stack past RAM) or refuses\n"
    "the properties on the board. Numbers are decimal, or hex after 0x;\n"
    "PAYLOAD - reads standard input. scripts/link-boot-image runs this for\n"
    "every image.\n"
    "\n"
    "Prints nothing when the image fits, else one line saying why not.\n"
    "Exit status: 0 when it fits; 1 when BSS and stack do not fit, or PAYLOAD\n"
    "cannot be read; 3 when only the workspace does not fit; 2 for a bad\n"
    "command line.\n";

// The loader refuses such properties itself, with its message; tests build
// images that show it.
constexpr int workspace_misfit = 3;

// The build's bound on RAM_SIZE, and board-sim's on --ram: the
// system-on-chip's registers begin at physical 0x18000000.
constexpr uint64_t max_ram_size = 0x18000000;

// Any image that can be linked: its flat image at most the kernel area.
constexpr uint64_t highest_stack_top = image_sizing::stack_top(kernel_area_size);

using host_files::hex;

// Hands the status back so that main can report and leave in one return statement. Only status 2,
// the bad command line, adds the pointer to --help.
int say(int status, const std::string& message)
{
    std::fprintf(stderr, "image-fit: %s\n", message.c_str());
    if (status == 2)
        std::fprintf(stderr, "(image-fit --help explains)\n");
    return status;
}

} // namespace

// The stack is judged before the workspace, so an image that fails on both counts exits with 1,
// not 3.
int main(int argc, char** argv)
{
    // Left empty until the option is seen, which is how a missing option is told from a given one.
    // An option given twice keeps its last value.
    std::optional<uint64_t> ram_size;
    std::optional<uint64_t> stack_top;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        // The value has to be the next argument: --ram-size=N matches neither name and ends as an
        // unknown option.
        if (a == "--ram-size" || a == "--stack-top") {
            if (i + 1 == argc)
                return say(2, std::string(a) + ": missing value");
            // Stepping i here keeps the value from being taken for a payload name in the next
            // round.
            std::string_view value = argv[++i];
            auto n = host_files::parse_number(value);
            if (a == "--ram-size") {
                // An empty n, text that is no number, has to be tested before n is dereferenced.
                // The upper bound itself is allowed.
                if (!n || *n == 0 || *n > max_ram_size)
                    return say(2, "--ram-size " + std::string(value) + ": must be a number from 1 to " +
                                      hex(max_ram_size));
                ram_size = n;
            } else {
                // This range also keeps the address within 32 bits, which the cast for
                // lzma_workspace_fits below relies on.
                if (!n || *n < link_base_address || *n > highest_stack_top)
                    return say(2, "--stack-top " + std::string(value) + ": must be an address from " +
                                      hex(link_base_address) + " to " + hex(highest_stack_top) +
                                      ", as the loader's link puts stack_top");
                stack_top = n;
            }
            continue;
        }
        // A lone - stands for standard input, so it goes on to the file names.
        if (a.starts_with("-") && a != "-")
            return say(2, "unknown option " + std::string(a));
        files.emplace_back(a);
    }
    if (!ram_size || !stack_top || files.size() != 1)
        return say(2, "expected --ram-size BYTES --stack-top ADDRESS PAYLOAD");

    std::string error;
    auto in = host_files::input_file::open(files[0], error);
    if (!in)
        return say(1, error);
    // The header is enough: stack_top comes from a finished link and already lies behind the whole
    // payload, so the payload's length plays no part here.
    std::vector<uint8_t> header(host_lzma::header_size);
    auto got = in->read_some(header, error);
    if (!got)
        return say(1, error);
    // Fewer bytes than a header must stop here, or the verdict would rest on bytes that were never
    // read.
    if (*got < header.size())
        return say(1, in->name + ": " + std::to_string(*got) + " bytes, shorter than the 13-byte LZMA header");

    // RAM starts at physical 0 while stack_top is a kseg0 address, so the base is added to make
    // the two comparable. ram_end is one past the last byte of RAM.
    const uint64_t ram_end = kseg0_base + *ram_size;
    const std::string ram = "the end of the board's RAM at " + hex(ram_end) + " (RAM size " + hex(*ram_size) + ")";
    // Both addresses are one past an end, so stack_top equal to ram_end still fits: the last stack
    // byte is then at ram_end - 1. The same reasoning gives the - 1 in the message.
    if (*stack_top > ram_end)
        return say(1, in->name + ": the image's BSS and stack run up to " + hex(*stack_top - 1) + ", past " + ram +
                          ": the loader would die while relocating itself");
    // The vector has 13 bytes, the least that read_header accepts, so value() finds a header.
    const auto hdr = host_lzma::read_header(header).value();
    // Properties that the loader refuses use no workspace.
    if (hdr.props_byte >= lzma_props_limit)
        return 0;
    // A properties byte of 93 splits into lc 93 % 9 = 3, lp 10 % 5 = 0 and pb 93 / 45 = 2. Only lc
    // and lp count for the workspace.
    const auto props = hdr.props();
    if (lzma_workspace_fits(static_cast<uint32_t>(*stack_top), props.lc, props.lp, ram_end))
        return 0;
    // Kept in 64 bits, as *stack_top is, so that the end address in the message cannot wrap
    // around.
    const uint64_t bytes = image_sizing::workspace_bytes(props.lc, props.lp);
    return say(workspace_misfit, in->name + ": the decoder's workspace for lc " + std::to_string(props.lc) +
                                     " and lp " + std::to_string(props.lp) + " (" + std::to_string(bytes) +
                                     " bytes from stack_top " + hex(*stack_top) + ") would run up to " +
                                     hex(*stack_top + bytes - 1) + ", past " + ram +
                                     ": the loader would refuse it with \"" +
                                     host_lzma::loader_text(msg_bad_props) + "\"");
}
