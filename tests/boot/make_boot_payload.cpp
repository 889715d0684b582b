// Makes the payloads of the boot tests: good kernels of chosen sizes, and
// the damaged or unusual headers and streams that the loader must refuse.
// The kinds and their arguments are listed in usage_text below.
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/memory_map.h"
#include "tests/support/liblzma_alone.h"
#include "tests/support/usage.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr unsigned header_size = 13;
constexpr unsigned size_offset = 5;

bytes random_bytes(std::size_t n, uint32_t seed)
{
    bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    // Some runs and repeats, so that the decoder's match paths are used.
    for (std::size_t i = 256; i + 64 < n; i += 997)
        std::copy_n(out.begin() + static_cast<long>(i - 200), 40, out.begin() + static_cast<long>(i));
    return out;
}

// Files of /usr/bin in name order, whole, until SIZE bytes are together.
bytes machine_binaries(std::size_t size)
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator("/usr/bin"))
        if (e.is_regular_file() && !e.is_symlink())
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    bytes out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.insert(out.end(), data.begin(), data.end());
        if (out.size() >= size)
            break;
    }
    if (out.size() < size)
        throw std::runtime_error("/usr/bin holds fewer bytes than asked for");
    out.resize(size);
    return out;
}

// lc 1, lp 2, pb 2 and an 8 MiB dictionary, as the loader's payloads are
// made; the header keeps the encoder's all-ones size until a case states one.
bytes compress(std::span<const uint8_t> data, uint32_t preset = 6)
{
    return test_support::lzma_alone_compress(data, test_support::lzma_options(1, 2, 2, 8u << 20, preset));
}

void state_size(bytes& payload, uint64_t size)
{
    test_support::lzma_header_set_size(payload, size);
}

void write_file(const std::string& path, std::span<const uint8_t> data)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out)
            throw std::runtime_error(tmp + ": cannot write");
    }
    std::filesystem::rename(tmp, path);
}

uint64_t number(const std::string& s)
{
    return std::stoull(s, nullptr, 0);
}

const char* const usage_text =
    "usage: make_boot_payload KIND ARGS...\n"
    "Makes the payloads of the boot tests:\n"
    "  kernel SIZE KERNEL_OUT PAYLOAD_OUT     random kernel, size stated\n"
    "  unknown SIZE KERNEL_OUT PAYLOAD_OUT    the same, all-ones size\n"
    "  binaries SIZE KERNEL_OUT PAYLOAD_OUT   real binaries of this machine\n"
    "  overflow PAYLOAD_OUT                   all-ones size, output past the kernel area\n"
    "  props BYTE PAYLOAD_OUT                 a good stream behind this properties byte\n"
    "  size VALUE PAYLOAD_OUT                 a good stream behind this stated size\n"
    "  truncated PAYLOAD_OUT                  a stream cut in half\n"
    "  corrupted PAYLOAD_OUT                  a stream whose first symbol is a match\n"
    "  early-end PAYLOAD_OUT                  the end marker before the stated size\n";

} // namespace

int main(int argc, char** argv)
try {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty() || test_support::asks_for_help(argc, argv))
        return test_support::usage(usage_text, argc, argv);
    const std::string& kind = a[0];

    if ((kind == "kernel" || kind == "unknown" || kind == "binaries") && a.size() == 4) {
        const std::size_t size = number(a[1]);
        const bytes kernel = kind == "binaries" ? machine_binaries(size) : random_bytes(size, static_cast<uint32_t>(size));
        bytes payload = compress(kernel);
        if (kind != "unknown")
            state_size(payload, kernel.size());
        write_file(a[2], kernel);
        write_file(a[3], payload);
        return 0;
    }
    if (kind == "overflow" && a.size() == 2) {
        // Zeros compress to almost nothing, so the image stays small while
        // the output runs past the loader's own link address.
        const bytes kernel(kernel_area_size + 64 * 1024, 0);
        write_file(a[1], compress(kernel, 0));
        return 0;
    }

    const bytes kernel = random_bytes(4096, 7);
    bytes payload = compress(kernel);
    state_size(payload, kernel.size());
    if (kind == "props" && a.size() == 3) {
        payload[0] = static_cast<uint8_t>(number(a[1]));
        write_file(a[2], payload);
    } else if (kind == "size" && a.size() == 3) {
        state_size(payload, number(a[1]));
        write_file(a[2], payload);
    } else if (kind == "truncated" && a.size() == 2) {
        payload.resize(header_size + (payload.size() - header_size) / 2);
        write_file(a[1], payload);
    } else if (kind == "corrupted" && a.size() == 2) {
        // The range coder's first code word all ones: every bit decodes as
        // 1, so the first symbol is a repeat, with no output before it.
        std::fill_n(payload.begin() + header_size + 1, 4, 0xff);
        write_file(a[1], payload);
    } else if (kind == "early-end" && a.size() == 2) {
        state_size(payload, kernel.size() + 1);
        write_file(a[1], payload);
    } else {
        return test_support::usage(usage_text, argc, argv);
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << "make_boot_payload: " << e.what() << "\n";
    return 1;
}
