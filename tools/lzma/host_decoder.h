// Runs the loader's own LZMA decoder on the host: points the host platform's
// kernel area, workspace and BSS words at caller-owned buffers, calls
// lzma_decode and gives back what it reported. Used by lzma-decode,
// lzma-bench, the decoder's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "boot/bss.h"
#include "boot/lzma_decode.h"
#include "boot/memory_map.h"
#include "boot/payload_rules.h"
#include "platform/platform.h"

namespace host_lzma {

constexpr std::size_t header_size = 13;

struct properties {
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
};

// The parts of a .lzma header that the loader looks at.
struct header {
    uint8_t props_byte;
    uint32_t dict_size;
    uint64_t size; // all 64 bits; the loader uses the low 32
    properties props() const
    {
        return {props_byte % 9u, props_byte / 9u % 5u, props_byte / 45u};
    }
    uint32_t size_value() const { return static_cast<uint32_t>(size); }
};

inline uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Nothing when fewer than 13 bytes are given; the properties byte is
// returned as it stands, so the caller can tell why it refuses one.
inline std::optional<header> read_header(std::span<const uint8_t> file)
{
    if (file.size() < header_size)
        return std::nullopt;
    return header{file[0], get_le32(&file[1]),
                  uint64_t(get_le32(&file[5])) | uint64_t(get_le32(&file[9])) << 32};
}

inline uint8_t props_byte(properties p)
{
    return static_cast<uint8_t>((p.pb * 5 + p.lp) * 9 + p.lc);
}

inline std::size_t workspace_words(properties p)
{
    return lzma_workspace_words(p.lc, p.lp);
}

struct outcome {
    lzma_result result;
    uint32_t decoded; // bytes written from the area's start
};

// Decodes `stream` into `area` with the loader's decoder. `area.size()` is
// the kernel area limit (used when size_value is lzma_size_unknown); the
// caller makes it at least size_value bytes otherwise. `workspace` holds at
// least workspace_words(props) words.
inline outcome run_decoder(properties props, uint32_t size_value, std::span<const uint8_t> stream,
                           std::span<uint8_t> area, std::span<uint32_t> workspace)
{
    host_platform.kernel_area = area.data();
    host_platform.kernel_area_limit = static_cast<uint32_t>(area.size());
    host_platform.lzma_workspace = workspace.data();
    lzma_state = {props.lc, props.lp, props.pb, nullptr};
    payload_cursor = stream.data();
    payload_remaining = static_cast<uint32_t>(stream.size());
    kernel_size = size_value;
    outcome o{};
    o.result = lzma_decode(&o.decoded);
    return o;
}

// One of the loader's messages as part of a tool's verdict line: without
// its line end.
inline std::string loader_text(const char* message)
{
    std::string text(message);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

inline const char* result_name(lzma_result r)
{
    switch (r) {
    case lzma_ok:
        return "ok";
    case lzma_data_error:
        return "data error";
    case lzma_too_large:
        return "too large";
    }
    return "unknown result";
}

} // namespace host_lzma
