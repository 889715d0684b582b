// mkpayload KERNEL OUT [options]
//
// Compresses a raw kernel binary into the loader's payload: the 13-byte
// .lzma header (properties byte, 32-bit little-endian dictionary size,
// 64-bit little-endian uncompressed size) followed by the LZMA stream.
// OUT is written only when everything succeeded (tools/common/file_io.h).
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boot/memory_map.h"
#include "tools/common/file_io.h"
#include "tools/common/image_sizing.h"

#ifndef CROSS_COMPILE
#error "CROSS_COMPILE is a build setting (the prefix of the cross tools)"
#endif

namespace {

// The literals are pasted together with CROSS_COMPILE by the preprocessor, so the build must
// define it as a quoted string. The defaults and ranges quoted here are repeated as code in
// settings, set_option and parse_args, and have to change together with them. main hands data() to
// fputs, which needs the terminating zero; it is there because the view covers a whole string
// literal.
constexpr std::string_view usage_text =
    "usage: mkpayload KERNEL OUT [options]\n"
    "\n"
    "Compresses KERNEL, a raw binary whose first byte is its entry point at\n"
    "0x80060000, into OUT: the 13-byte LZMA header (properties byte, dictionary\n"
    "size and the kernel's real size, little-endian) and the LZMA stream, the\n"
    "payload that scripts/link-boot-image links into the boot image. KERNEL -\n"
    "reads standard input, OUT - writes standard output; a file whose name\n"
    "begins with - is given as ./-name.\n"
    "\n"
    "Options (each also as --name=VALUE):\n"
    "  --lc N       literal context bits, 0 to 8 (default 1)\n"
    "  --lp N       literal position bits, 0 to 4 (default 2)\n"
    "  --pb N       position bits, 0 to 4 (default 2)\n"
    "               lc + lp may be at most 4: liblzma's encoder makes no\n"
    "               stream with more, although the loader would decode one.\n"
    "  --dict SIZE  dictionary size, 4KiB to 1536MiB (default 8MiB); SIZE is a\n"
    "               number (decimal, or hex after 0x; 010 is ten) with an\n"
    "               optional K, KiB, M or MiB.\n"
    "               The header records it rounded up to 2^n or 3 * 2^(n-1), as\n"
    "               .lzma files do.\n"
    "  --preset N   encoder effort, 0 (fastest) to 9, optionally followed by e\n"
    "               for the extreme variant (default 6); it changes neither the\n"
    "               dictionary nor lc, lp and pb.\n"
    "  --help       this text\n"
    "\n"
    "Refused, with no OUT written: a missing, unreadable or empty KERNEL, or a\n"
    "directory; an ELF file (convert it first with the cross tools:\n"
    CROSS_COMPILE "objcopy -O binary vmlinux kernel.bin); a kernel\n"
    "larger than the kernel area (0x017a0000 bytes, 0x80060000 up to the\n"
    "loader at 0x81800000); properties or a payload size that would put the\n"
    "decoder's workspace past the end of the board's RAM (RAM_SIZE of this\n"
    "build). For that check the loader's code and strings are taken to be at\n"
    "most 64 KiB; the payload's size is exact.\n"
    "\n"
    "OUT, when it exists, must not be KERNEL itself. A regular OUT is replaced\n"
    "whole once the payload is complete; a device or FIFO is written into, and\n"
    "a symbolic link is followed to its target.\n"
    "\n"
    "One line on standard error says what was written, or why nothing was.\n"
    "Exit status: 0 when OUT is written; 1 for an input or output refused; 2\n"
    "for a bad command line.\n";

// The member initialisers are the defaults of the command line: set_option overwrites only what is
// named, and a repeated option keeps its last value. kernel and out are filled at the end of
// parse_args.
struct settings {
    std::string kernel;
    std::string out;
    uint32_t lc = 1;
    // With lp 2 the literal coder tells apart the 1 << 2 = 4 byte positions within a 32-bit word.
    // Together with lc 1 the sum is 3, inside the limit of 4.
    uint32_t lp = 2;
    uint32_t pb = 2;
    uint32_t dict_size = 8u << 20;
    // The level sits in the low bits and LZMA_PRESET_EXTREME may be ORed in, so mask with
    // LZMA_PRESET_LEVEL_MASK before showing it to the user.
    uint32_t preset = LZMA_PRESET_DEFAULT;
};

// A refusal: the message names what is wrong; exit status 1 (bad input) or
// 2 (bad command line).
struct failure {
    // Handed back by main as the process's exit status.
    int status;
    std::string message;
};

failure bad_input(const std::string& file, const std::string& what)
{
    return {1, file + ": " + what};
}

failure bad_usage(const std::string& what)
{
    return {2, what + "\n(mkpayload --help explains)"};
}

using host_files::hex;

// ---------------------------------------------------------------- options

std::optional<uint64_t> parse_size(std::string_view text)
{
    // Without a suffix the number counts bytes.
    uint64_t unit = 1;
    for (auto [suffix, factor] : {std::pair{"KiB", 1u << 10}, std::pair{"MiB", 1u << 20},
                                  std::pair{"K", 1u << 10}, std::pair{"M", 1u << 20}}) {
        std::string_view sv(suffix);
        // The strict size comparison leaves at least one character for the number, so a bare "K"
        // is not stripped to an empty text but goes to parse_number as it is.
        if (text.size() > sv.size() && text.ends_with(sv)) {
            text.remove_suffix(sv.size());
            unit = factor;
            break;
        }
    }
    auto v = host_files::parse_number(text);
    // The bound keeps the product below from overflowing: 2^40 times the largest unit, 2^20, is
    // 2^60. The real dictionary range is checked by set_option; "8MiB" leaves here as 8 * 1048576
    // = 8388608.
    if (!v || *v > (uint64_t(1) << 40))
        return std::nullopt;
    return *v * unit;
}

// Writes field only when the value is accepted. Callers pass a max of 8 or less, so the narrowing
// cast loses nothing.
std::optional<failure> set_bits(std::string_view name, std::string_view value, uint32_t max, uint32_t& field)
{
    auto v = host_files::parse_number(value);
    if (!v || *v > max)
        return bad_usage("--" + std::string(name) + " " + std::string(value) +
                         ": must be a number from 0 to " + std::to_string(max));
    field = static_cast<uint32_t>(*v);
    return std::nullopt;
}

std::optional<failure> set_option(settings& s, std::string_view name, std::string_view value)
{
    // The ranges that the header's properties byte can carry; lc + lp is
    // checked once both are known.
    if (name == "lc")
        return set_bits(name, value, 8, s.lc);
    if (name == "lp")
        return set_bits(name, value, 4, s.lp);
    if (name == "pb")
        return set_bits(name, value, 4, s.pb);
    if (name == "dict") {
        auto v = parse_size(value);
        // The upper limit, 3 << 29 = 1610612736 bytes or 1536 MiB, still fits the 32-bit
        // dict_size, which makes the cast below exact.
        if (!v || *v < LZMA_DICT_SIZE_MIN || *v > (uint64_t(3) << 29))
            return bad_usage("--dict " + std::string(value) +
                             ": must be a size from 4KiB to 1536MiB");
        s.dict_size = static_cast<uint32_t>(*v);
        return std::nullopt;
    }
    if (name == "preset") {
        std::string_view digits = value;
        uint32_t extreme = 0;
        // The trailing e is taken off before the number is parsed: "9e" becomes level 9 with the
        // extreme flag.
        if (digits.ends_with('e')) {
            digits.remove_suffix(1);
            extreme = LZMA_PRESET_EXTREME;
        }
        auto v = host_files::parse_number(digits);
        // The length test admits a single digit only, so spellings such as "06" are refused
        // although their value is in range.
        if (!v || *v > 9 || digits.size() != 1)
            return bad_usage("--preset " + std::string(value) + ": must be 0 to 9, optionally followed by e");
        s.preset = static_cast<uint32_t>(*v) | extreme;
        return std::nullopt;
    }
    // Reached by the --name=VALUE form, whose name parse_args does not check: --foo=1 ends here,
    // while --foo 1 is refused there.
    return bad_usage("unknown option --" + std::string(name));
}

// Returns the settings, a failure, or nothing when --help was printed.
std::optional<failure> parse_args(int argc, char** argv, settings& s, bool& help)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help wins over whatever follows it, since the scan stops at once, but a mistake in an
        // earlier argument has already been returned as a failure.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return std::nullopt;
        }
        // A lone "-" passes this test and the next one and is collected as a file name, standing
        // for standard input or output.
        if (arg.starts_with("-") && !arg.starts_with("--") && arg != "-")
            return bad_usage("unknown option " + std::string(arg));
        if (arg.starts_with("--")) {
            std::string_view name = arg.substr(2);
            std::string_view value;
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            } else {
                // The name is checked before the next argument is consumed, so a mistyped option
                // is reported as unknown instead of as one that lacks its value.
                if (name != "lc" && name != "lp" && name != "pb" && name != "dict" && name != "preset")
                    return bad_usage("unknown option " + std::string(arg));
                if (i + 1 >= argc)
                    return bad_usage(std::string(arg) + ": missing value");
                // The next argument is taken as the value whatever it looks like, even when it
                // starts with a dash.
                value = argv[++i];
            }
            if (auto f = set_option(s, name, value))
                return f;
            continue;
        }
        files.emplace_back(arg);
    }
    if (files.size() != 2)
        return bad_usage("expected KERNEL and OUT, got " + std::to_string(files.size()) + " file name(s)");
    s.kernel = files[0];
    s.out = files[1];
    // Checked after the loop because the two options may come in either order and either may be
    // left at its default. For example --lc 3 alone gives 3 + 2 = 5 and is refused; it needs --lp
    // 1 or --lp 0 beside it.
    if (s.lc + s.lp > 4)
        return bad_usage("lc " + std::to_string(s.lc) + " + lp " + std::to_string(s.lp) + " = " +
                         std::to_string(s.lc + s.lp) +
                         ": liblzma's encoder supports lc + lp up to 4 only "
                         "(the loader itself would decode up to 12)");
    return std::nullopt;
}

// ---------------------------------------------------------------- input

bool is_elf(std::span<const uint8_t> bytes)
{
    // The size test comes first so that an input shorter than four bytes is never indexed past its
    // end.
    return bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

// Fills kernel in two steps: a probe of up to four bytes for the ELF test, then the rest under the
// size limit. The input is consumed on the way, so this can run only once for an open file.
std::optional<failure> read_kernel(host_files::input_file& in, std::vector<uint8_t>& kernel)
{
    std::string error;
    const std::string& name = in.name;
    // An ELF file is the most likely mistake (vmlinux instead of its raw
    // binary), and vmlinux is often larger than the kernel area too: name
    // it before the size.
    kernel.resize(4);
    auto got = in.read_some(kernel, error);
    if (!got)
        return failure{1, error};
    // Drops the zero bytes that the resize to 4 put in and the read did not fill; otherwise an
    // empty input would look like a four-byte kernel.
    kernel.resize(*got);
    if (is_elf(kernel))
        return bad_input(name, "an ELF file, not a raw kernel binary; convert it first: " CROSS_COMPILE
                               "objcopy -O binary " + (in.is_stdin() ? "vmlinux" : name) + " kernel.bin");
    // The message is built before the read because read_rest takes it along with the limit. The
    // figures agree: 0x80060000 + 0x017a0000 = 0x81800000.
    const std::string too_large = "larger than the kernel area (" + hex(kernel_area_size) + " = " +
                                  std::to_string(kernel_area_size) +
                                  " bytes from 0x80060000 up to the loader at 0x81800000)";
    if (!in.read_rest(kernel, kernel_area_size, too_large, error))
        return failure{1, error};
    if (kernel.empty())
        return bad_input(name, "the file is empty: there is no kernel to compress");
    return std::nullopt;
}

// ---------------------------------------------------------------- compression

struct lzma_handle {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_handle() = default;
    lzma_handle(const lzma_handle&) = delete;
    lzma_handle& operator=(const lzma_handle&) = delete;
    ~lzma_handle() { lzma_end(&strm); }
};

std::string lzma_error(lzma_ret r)
{
    switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_OPTIONS_ERROR: return "liblzma rejects these options";
    case LZMA_PROG_ERROR: return "liblzma reports a programming error";
    default: return "liblzma error " + std::to_string(static_cast<int>(r));
    }
}

constexpr size_t header_size = 13;
// One properties byte plus four dictionary bytes put the size at offset 5; its eight bytes end at
// 13, the header's length.
constexpr size_t header_size_field = 5; // the 64-bit size follows properties and dictionary

std::optional<failure> compress(const settings& s, const std::string& name, std::span<const uint8_t> kernel,
                                std::vector<uint8_t>& out)
{
    lzma_options_lzma opt{};
    // This liblzma call returns true on failure. It fills in the whole structure, including
    // dictionary size, lc, lp and pb, so the assignments below must come after it or the preset
    // would overwrite the user's choices.
    if (lzma_lzma_preset(&opt, s.preset))
        return bad_usage("--preset: liblzma does not know preset " + std::to_string(s.preset & LZMA_PRESET_LEVEL_MASK));
    opt.dict_size = s.dict_size;
    opt.lc = s.lc;
    opt.lp = s.lp;
    opt.pb = s.pb;

    lzma_handle h;
    if (lzma_ret r = lzma_alone_encoder(&h.strm, &opt); r != LZMA_OK)
        return bad_input(name, "cannot start the encoder: " + lzma_error(r));

    // A first guess with room for input that does not compress: a 16 MiB kernel gets 16777216 +
    // 1048576 + 4096 = 17829888 bytes. It need not be enough, as the loop below enlarges it.
    out.resize(kernel.size() + kernel.size() / 16 + 4096);
    h.strm.next_in = kernel.data();
    h.strm.avail_in = kernel.size();
    h.strm.next_out = out.data();
    h.strm.avail_out = out.size();
    for (;;) {
        // All input is handed over up front, so the action is LZMA_FINISH from the first call, and
        // liblzma requires it to stay so until LZMA_STREAM_END.
        lzma_ret r = lzma_code(&h.strm, LZMA_FINISH);
        if (r == LZMA_STREAM_END)
            break;
        if (r != LZMA_OK)
            return bad_input(name, "compression failed: " + lzma_error(r));
        if (h.strm.avail_out == 0) {
            size_t used = out.size();
            out.resize(used * 2);
            // resize may have moved the buffer, so the output pointer is recomputed from data()
            // and continues right after the bytes already written.
            h.strm.next_out = out.data() + used;
            h.strm.avail_out = out.size() - used;
        }
    }
    // Cuts off the unused tail, so that out.size() is the exact payload size that check_workspace
    // and write_output work with.
    out.resize(h.strm.total_out);
    if (out.size() < header_size)
        return bad_input(name, "the encoder produced no header");

    // The encoder marks the size as unknown (all ones); the loader takes the
    // kernel's length from here, so record the real one.
    uint64_t size = kernel.size();
    // Lowest byte first whatever the host's byte order: a size of 0x123456 is stored as 56 34 12
    // followed by five zero bytes.
    for (size_t i = 0; i < 8; ++i)
        out[header_size_field + i] = static_cast<uint8_t>(size >> (8 * i));
    return std::nullopt;
}

// Needs the finished payload's size, header included, and so runs after compress.
std::optional<failure> check_workspace(const settings& s, const std::string& name, uint64_t payload_size)
{
    if (image_sizing::payload_fits(payload_size, s.lc, s.lp))
        return std::nullopt;
    const uint64_t end = image_sizing::workspace_end_bound(payload_size, s.lc, s.lp);
    // This case gets its own message because lower lc and lp would not help. It can arise from a
    // kernel close to the area's limit that does not compress, since header and coding overhead
    // come on top.
    if (payload_size > kernel_area_size)
        return bad_input(name, "the " + std::to_string(payload_size) +
                                   "-byte payload is larger than the kernel area: no boot image can hold it");
    return bad_input(name,
                     "the " + std::to_string(payload_size) + "-byte payload with lc " + std::to_string(s.lc) +
                         " and lp " + std::to_string(s.lp) + " would put the decoder's workspace (" +
                         std::to_string(image_sizing::workspace_bytes(s.lc, s.lp)) + " bytes above stack_top) up to " +
                         hex(end - 1) + ", past the end of the board's RAM at " + hex(ram_end_address) +
                         " (RAM_SIZE " + hex(uint64_t(RAM_SIZE)) +
                         "; up to 64 KiB of loader code counted); use a smaller kernel, lower lc + lp, "
                         "or build for a board with more RAM");
}

std::optional<failure> run(int argc, char** argv, bool& help)
{
    settings s;
    // A help request comes back as an empty result with help set, before any file is opened; main
    // tells it from success by the flag.
    if (auto f = parse_args(argc, argv, s, help); f || help)
        return f;

    std::string error;
    auto in = host_files::input_file::open(s.kernel, error);
    // The short circuit keeps *in from being dereferenced when opening failed. Comparing the two
    // files here refuses an OUT that is KERNEL before any work is done.
    if (!in || !host_files::differs_from_input(s.out, *in, error))
        return failure{1, error};
    std::vector<uint8_t> kernel;
    if (auto f = read_kernel(*in, kernel))
        return f;
    std::vector<uint8_t> payload;
    if (auto f = compress(s, in->name, kernel, payload))
        return f;
    if (auto f = check_workspace(s, in->name, payload.size()))
        return f;
    // Comes after every check, so a refused kernel or payload leaves OUT untouched.
    if (!host_files::write_output(s.out, payload, error))
        return failure{1, error};
    // Goes to standard error because standard output may be carrying the payload itself.
    std::fprintf(stderr,
                 "mkpayload: %s: %zu bytes of kernel into a %zu-byte payload (lc %u, lp %u, pb %u), written to %s\n",
                 in->name.c_str(), kernel.size(), payload.size(), s.lc, s.lp, s.pb,
                 s.out == "-" ? "standard output" : s.out.c_str());
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    bool help = false;
    if (auto f = run(argc, argv, help)) {
        std::fprintf(stderr, "mkpayload: %s\n", f->message.c_str());
        return f->status;
    }
    if (help)
        std::fputs(usage_text.data(), stdout);
    return 0;
}
