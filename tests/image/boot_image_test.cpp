// The boot image and the first link, byte for byte, read by the test's own
// ELF reader: headers, sections, symbols, string tables, the file's layout,
// the flat image, the link-time symbols, the string area and the payload.
// Two builds: one whose flat image ends one byte short of a 4-byte
// boundary, one whose flat image is a multiple of 4.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "test_support.h"

namespace {

using namespace image_test;
using elf_test::reader;

constexpr uint32_t load_address = 0x80060000;
constexpr uint32_t link_base = 0x81800000;

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

constexpr uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

struct build {
    const char* name;
    const char* dir;     // loader.elf, loader.bin, loader-link.elf
    const char* payload; // the payload file the image was built around
};

// Test names carry the case name; keep gtest from dumping the bytes.
void PrintTo(const build& c, std::ostream* os) { *os << c.name; }

const build builds[] = {
    {"flat_size_not_multiple_of_4", IMAGE_DIR_ODD, PAYLOAD_ODD},
    {"flat_size_multiple_of_4", IMAGE_DIR_EVEN, PAYLOAD_EVEN},
};

class BootImage : public ::testing::TestWithParam<build> {
protected:
    void SetUp() override
    {
        const build& b = GetParam();
        image = std::make_unique<reader>(read_file(fs::path(b.dir) / "loader.elf"));
        link = std::make_unique<reader>(read_file(fs::path(b.dir) / "loader-link.elf"));
        flat = read_file(fs::path(b.dir) / "loader.bin");
        payload = read_file(b.payload);
        flat_size = uint32_t(flat.size());
    }

    uint32_t link_symbol(const char* name) const
    {
        auto v = link->symbol_value(name);
        if (!v)
            ADD_FAILURE() << "loader-link.elf has no symbol " << name;
        return v.value_or(0);
    }

    // Offsets of the file's parts, by the layout rules.
    uint32_t symtab_offset() const { return align4(0x1000 + flat_size); }
    uint32_t strtab_offset() const { return symtab_offset() + 96; }
    uint32_t shstrtab_offset() const { return strtab_offset() + 81; }
    uint32_t shdr_offset() const { return align4(shstrtab_offset() + 33); }

    std::unique_ptr<reader> image;
    std::unique_ptr<reader> link;
    std::vector<uint8_t> flat;
    std::vector<uint8_t> payload;
    uint32_t flat_size = 0;
};

TEST_P(BootImage, BuildHasTheIntendedAlignment)
{
    // Guards the fixture itself: the two builds must cover both cases.
    const bool odd = std::string(GetParam().name) == "flat_size_not_multiple_of_4";
    EXPECT_EQ(flat_size % 4 != 0, odd) << "flat image of " << flat_size << " bytes";
}

TEST_P(BootImage, ElfHeader)
{
    const auto& h = image->header();
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(h.ident[i], ident[i]) << "e_ident[" << i << "]";
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(h.machine, 8);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.entry, load_address);
    EXPECT_EQ(h.phoff, 0x34u);
    EXPECT_EQ(h.shoff, shdr_offset()) << "flat image of " << flat_size << " bytes";
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.ehsize, 52);
    EXPECT_EQ(h.phentsize, 32);
    EXPECT_EQ(h.phnum, 1);
    EXPECT_EQ(h.shentsize, 40);
    EXPECT_EQ(h.shnum, 5);
    EXPECT_EQ(h.shstrndx, 4);
}

TEST_P(BootImage, ProgramHeader)
{
    ASSERT_EQ(image->programs().size(), 1u);
    const auto& p = image->programs()[0];
    EXPECT_EQ(p.type, 1u);
    EXPECT_EQ(p.offset, 0x1000u);
    EXPECT_EQ(p.vaddr, load_address);
    EXPECT_EQ(p.paddr, load_address);
    EXPECT_EQ(p.filesz, flat_size);
    EXPECT_EQ(p.memsz, flat_size);
    EXPECT_EQ(p.flags, 5u);
    EXPECT_EQ(p.align, 0x1000u);
}

TEST_P(BootImage, SectionHeaders)
{
    struct expected {
        uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
    };
    const expected table[5] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {27, 1, 6, load_address, 0x1000, flat_size, 0, 0, 1, 0},
        {1, 2, 0, 0, symtab_offset(), 96, 3, 2, 4, 16},
        {9, 3, 0, 0, strtab_offset(), 81, 0, 0, 1, 0},
        {17, 3, 0, 0, shstrtab_offset(), 33, 0, 0, 1, 0},
    };
    ASSERT_EQ(image->sections().size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const auto& s = image->sections()[i];
        const auto& e = table[i];
        SCOPED_TRACE("section " + std::to_string(i));
        EXPECT_EQ(s.name, e.name);
        EXPECT_EQ(s.type, e.type);
        EXPECT_EQ(s.flags, e.flags);
        EXPECT_EQ(s.addr, e.addr);
        EXPECT_EQ(s.offset, e.offset) << "expected " << hex(e.offset) << ", got " << hex(s.offset);
        EXPECT_EQ(s.size, e.size);
        EXPECT_EQ(s.link, e.link);
        EXPECT_EQ(s.info, e.info);
        EXPECT_EQ(s.addralign, e.addralign);
        EXPECT_EQ(s.entsize, e.entsize);
    }
    EXPECT_EQ(image->section_name(image->sections()[1]), ".text");
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST_P(BootImage, StringTables)
{
    using namespace std::string_view_literals;
    const auto shstrtab = "\0.symtab\0.strtab\0.shstrtab\0.text\0"sv;
    const auto strtab = "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0"sv;
    EXPECT_EQ(first_difference(image->slice(shstrtab_offset(), 33), bytes_of(shstrtab)), "") << ".shstrtab";
    EXPECT_EQ(first_difference(image->slice(strtab_offset(), 81), bytes_of(strtab)), "") << ".strtab";
}

TEST_P(BootImage, Symbols)
{
    struct expected {
        uint32_t name, value;
        uint8_t type, binding;
        uint16_t shndx;
        const char* text;
    };
    constexpr uint8_t notype = 0, section = 3, local = 0, global = 1;
    const expected table[6] = {
        {0, 0, notype, local, 0, ""},
        {0, load_address, section, local, 1, ""},
        {1, load_address, notype, global, 1, "startup"},
        {9, flat_size, notype, global, 0xfff1, "_binary_loader_bin_size"},
        {33, load_address, notype, global, 1, "_binary_loader_bin_start"},
        {58, load_address + flat_size, notype, global, 1, "_binary_loader_bin_end"},
    };
    const auto symbols = image->symbols();
    ASSERT_EQ(symbols.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const auto& s = symbols[i];
        const auto& e = table[i];
        SCOPED_TRACE("symbol " + std::to_string(i) + " " + e.text);
        EXPECT_EQ(s.name, e.name);
        EXPECT_EQ(s.name_text, e.text);
        EXPECT_EQ(s.value, e.value) << "expected " << hex(e.value) << ", got " << hex(s.value);
        EXPECT_EQ(s.size, 0u);
        EXPECT_EQ(s.type(), e.type);
        EXPECT_EQ(s.binding(), e.binding);
        EXPECT_EQ(s.other, 0);
        EXPECT_EQ(s.shndx, e.shndx);
    }
}

TEST_P(BootImage, FileLayoutAndPadding)
{
    const auto& bytes = image->bytes();
    EXPECT_EQ(bytes.size(), shdr_offset() + 200u) << "flat image of " << flat_size << " bytes";

    struct gap {
        const char* what;
        uint32_t from, to;
    };
    const gap gaps[] = {
        {"after the program header", 0x54, 0x1000},
        {"after the flat image", 0x1000 + flat_size, symtab_offset()},
        {"after .shstrtab", shstrtab_offset() + 33, shdr_offset()},
    };
    for (const auto& g : gaps) {
        ASSERT_LE(g.to, bytes.size()) << g.what;
        for (uint32_t at = g.from; at < g.to; ++at)
            ASSERT_EQ(bytes[at], 0) << g.what << ": byte at offset " << hex(at);
    }
    EXPECT_EQ(symtab_offset() - (0x1000 + flat_size), (4 - flat_size % 4) % 4);
    EXPECT_EQ(shdr_offset() - (shstrtab_offset() + 33), 2u);
}

TEST_P(BootImage, FlatImageIsTextOfBothLinks)
{
    EXPECT_EQ(first_difference(image->slice(0x1000, flat_size), flat), "") << "loader.elf's .text against loader.bin";

    const auto* text = link->section(".text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->addr, link_base);
    EXPECT_EQ(text->size, flat_size);
    EXPECT_EQ(first_difference(link->contents(*text), flat), "") << "loader-link.elf's .text against loader.bin";
    EXPECT_EQ(link->header().entry, link_base);
}

TEST_P(BootImage, LinkTimeSymbols)
{
    const uint32_t payload_start = link_symbol("payload_start");
    const uint32_t payload_end = link_symbol("payload_end");
    const uint32_t bss_start = link_symbol("bss_start");

    EXPECT_EQ(link_symbol("link_base"), link_base);
    EXPECT_EQ(link_symbol("startup"), link_base);
    EXPECT_EQ(payload_start % 4, 0u) << hex(payload_start);
    EXPECT_EQ(payload_end, link_base + flat_size);
    EXPECT_EQ(payload_end - payload_start, payload.size());
    EXPECT_EQ(bss_start, align4(payload_end)) << "payload_end " << hex(payload_end);
    EXPECT_EQ(bss_start - payload_end, (4 - flat_size % 4) % 4);
    EXPECT_EQ(link_symbol("bss_end"), bss_start + 32);
    EXPECT_EQ(link_symbol("stack_top"), bss_start + 32 + 0x2000);

    struct word {
        const char* name;
        uint32_t offset;
    };
    for (const word& w : {word{"payload_remaining", 0}, word{"payload_cursor", 4}, word{"lzma_state", 8},
                          word{"kernel_size", 24}, word{"kernel_load_addr", 28}})
        EXPECT_EQ(link_symbol(w.name), bss_start + w.offset) << w.name;
}

TEST_P(BootImage, PayloadSitsAtPayloadStart)
{
    const uint32_t at = link_symbol("payload_start") - link_base;
    ASSERT_LE(at + payload.size(), flat.size());
    EXPECT_EQ(first_difference(std::vector<uint8_t>(flat.begin() + at, flat.end()), payload), "")
        << "flat image from payload_start (offset " << hex(at) << ") against the payload file";
}

// The string area, walked from strings_start: each string starts on a
// 4-byte boundary, zero bytes fill up to the next one.
struct string_walk {
    std::vector<std::string> strings;
    std::string fault; // empty when the layout holds
};

string_walk walk_strings(const std::vector<uint8_t>& flat, uint32_t from, uint32_t to)
{
    string_walk w;
    uint32_t at = from;
    while (at < to) {
        if (at % 4 != 0) {
            w.fault = "string at offset " + hex(at) + " is not on a 4-byte boundary";
            return w;
        }
        std::string s;
        while (at < to && flat[at] != 0)
            s.push_back(char(flat[at++]));
        if (at == to) {
            w.fault = "string \"" + s + "\" has no NUL before payload_start";
            return w;
        }
        ++at; // the NUL
        for (; at % 4 != 0; ++at)
            if (at >= to || flat[at] != 0) {
                w.fault = "non-zero fill at offset " + hex(at) + " after \"" + s + "\"";
                return w;
            }
        w.strings.push_back(s);
    }
    return w;
}

std::string printable(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
        out += c == '\n' ? "\\n" : std::string(1, c);
    return out + "\"";
}

// The strings in their order; the second banner line (index 3) is free text.
// Messages beyond these may follow them.
const std::vector<std::string> expected_strings = {
    "",
    "fatal error in lp_Print!",
    "\n\nVandrel kernel loader for AR7XXX/AR9XXX\n",
    "<second banner line>",
    "Incorrect LZMA stream properties!\n",
    "\nSystem halted!\n",
    "Decompressing kernel... ",
    "done!\n",
    "failed, ",
    "data error!\n",
    "Starting kernel at %08x...\n\n",
};
constexpr size_t free_banner = 3;

TEST_P(BootImage, StringAreaLayout)
{
    const uint32_t strings_start = link_symbol("strings_start") - link_base;
    const uint32_t payload_start = link_symbol("payload_start") - link_base;
    ASSERT_LE(strings_start, payload_start);
    if (auto code_end = link->symbol_value("code_end")) {
        EXPECT_EQ(strings_start, align4(*code_end - link_base)) << "strings begin at the first boundary after the code";
    }

    const auto w = walk_strings(flat, strings_start, payload_start);
    EXPECT_EQ(w.fault, "");

    // Each text is stored once.
    for (size_t i = 0; i < w.strings.size(); ++i)
        for (size_t j = i + 1; j < w.strings.size(); ++j)
            EXPECT_NE(w.strings[i], w.strings[j]) << printable(w.strings[i]) << " stored twice";
}

TEST_P(BootImage, StringAreaHoldsTheMessagesInOrder)
{
    const uint32_t strings_start = link_symbol("strings_start") - link_base;
    const uint32_t payload_start = link_symbol("payload_start") - link_base;
    const auto w = walk_strings(flat, strings_start, payload_start);
    ASSERT_EQ(w.fault, "");

    std::string listing;
    for (const auto& s : w.strings)
        listing += "  " + printable(s) + "\n";
    ASSERT_GE(w.strings.size(), expected_strings.size()) << "string area holds:\n" << listing;
    for (size_t i = 0; i < expected_strings.size(); ++i) {
        if (i == free_banner) {
            EXPECT_FALSE(w.strings[i].empty()) << "second banner line";
            EXPECT_EQ(w.strings[i].back(), '\n') << "second banner line " << printable(w.strings[i]);
            continue;
        }
        EXPECT_EQ(w.strings[i], expected_strings[i])
            << "string " << i + 1 << ": expected " << printable(expected_strings[i]) << ", got "
            << printable(w.strings[i]) << "\nstring area holds:\n" << listing;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, BootImage, ::testing::ValuesIn(builds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
