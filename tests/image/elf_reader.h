// A small reader for 32-bit big-endian ELF files, written for these tests
// alone: it shares nothing with the build's tools, so the layout that they
// produce is checked by a second, independent reading of the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace elf_test {

struct file_header {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};

struct program_header {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

struct section_header {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

struct symbol {
    uint32_t name, value, size;
    uint8_t info, other;
    uint16_t shndx;
    std::string name_text;
    uint8_t type() const { return info & 0xf; }
    uint8_t binding() const { return info >> 4; }
};

class reader {
public:
    explicit reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
    {
        if (bytes_.size() < 52)
            throw std::runtime_error("shorter than an ELF header");
        for (int i = 0; i < 16; ++i)
            header_.ident[i] = bytes_[i];
        header_.type = u16(16);
        header_.machine = u16(18);
        header_.version = u32(20);
        header_.entry = u32(24);
        header_.phoff = u32(28);
        header_.shoff = u32(32);
        header_.flags = u32(36);
        header_.ehsize = u16(40);
        header_.phentsize = u16(42);
        header_.phnum = u16(44);
        header_.shentsize = u16(46);
        header_.shnum = u16(48);
        header_.shstrndx = u16(50);
        for (uint32_t i = 0; i < header_.phnum; ++i) {
            uint32_t o = header_.phoff + i * 32;
            programs_.push_back({u32(o), u32(o + 4), u32(o + 8), u32(o + 12), u32(o + 16), u32(o + 20),
                                 u32(o + 24), u32(o + 28)});
        }
        for (uint32_t i = 0; i < header_.shnum; ++i) {
            uint32_t o = header_.shoff + i * 40;
            sections_.push_back({u32(o), u32(o + 4), u32(o + 8), u32(o + 12), u32(o + 16), u32(o + 20),
                                 u32(o + 24), u32(o + 28), u32(o + 32), u32(o + 36)});
        }
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const file_header& header() const { return header_; }
    const std::vector<program_header>& programs() const { return programs_; }
    const std::vector<section_header>& sections() const { return sections_; }

    uint16_t u16(uint64_t at) const
    {
        check(at, 2);
        return uint16_t(bytes_[at] << 8 | bytes_[at + 1]);
    }
    uint32_t u32(uint64_t at) const
    {
        check(at, 4);
        return uint32_t(bytes_[at]) << 24 | uint32_t(bytes_[at + 1]) << 16 | uint32_t(bytes_[at + 2]) << 8 |
               bytes_[at + 3];
    }
    std::vector<uint8_t> slice(uint64_t at, uint64_t size) const
    {
        check(at, size);
        return {bytes_.begin() + at, bytes_.begin() + at + size};
    }
    std::vector<uint8_t> contents(const section_header& s) const { return slice(s.offset, s.size); }

    std::string string_at(const section_header& table, uint32_t index) const
    {
        if (index >= table.size)
            throw std::runtime_error("string index " + std::to_string(index) + " outside its table");
        std::string s;
        for (uint64_t at = uint64_t(table.offset) + index; at < uint64_t(table.offset) + table.size; ++at) {
            if (bytes_[at] == 0)
                return s;
            s.push_back(char(bytes_[at]));
        }
        throw std::runtime_error("string runs past its table");
    }

    std::string section_name(const section_header& s) const
    {
        return string_at(sections_.at(header_.shstrndx), s.name);
    }

    const section_header* section(std::string_view name) const
    {
        for (const auto& s : sections_)
            if (section_name(s) == name)
                return &s;
        return nullptr;
    }

    // Every symbol of the (one) SHT_SYMTAB section, in table order.
    std::vector<symbol> symbols() const
    {
        std::vector<symbol> out;
        for (const auto& s : sections_) {
            if (s.type != 2)
                continue;
            const auto& strings = sections_.at(s.link);
            for (uint32_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
                symbol sym{u32(at), u32(at + 4), u32(at + 8), bytes_.at(at + 12), bytes_.at(at + 13), u16(at + 14), {}};
                sym.name_text = string_at(strings, sym.name);
                out.push_back(sym);
            }
        }
        return out;
    }

    // The value of a named symbol, as nm would list it.
    std::optional<uint32_t> symbol_value(std::string_view name) const
    {
        for (const auto& sym : symbols())
            if (sym.name_text == name)
                return sym.value;
        return std::nullopt;
    }

private:
    void check(uint64_t at, uint64_t size) const
    {
        if (at + size > bytes_.size())
            throw std::runtime_error("read of " + std::to_string(size) + " bytes at " + std::to_string(at) +
                                     " past the end of a " + std::to_string(bytes_.size()) + "-byte file");
    }

    std::vector<uint8_t> bytes_;
    file_header header_{};
    std::vector<program_header> programs_;
    std::vector<section_header> sections_;
};

} // namespace elf_test
