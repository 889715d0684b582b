// A small reader for 32-bit big-endian MIPS ELF files: the loadable
// segments, the sections and the symbols. Every offset and size is checked
// against the file before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace board {

struct elf_segment {
    uint32_t vaddr;
    uint32_t memsz;
    std::vector<uint8_t> bytes; // p_filesz bytes
};

// A symbol of type function, with the size that the symbol table gives.
struct elf_function {
    std::string name;
    uint32_t address, size;
};

struct elf_section {
    std::string name;
    uint32_t type, addr, offset, size;
};

class elf_file {
public:
    explicit elf_file(const std::filesystem::path& path); // throws board::error
    uint32_t entry() const { return entry_; }
    const std::vector<elf_segment>& segments() const { return segments_; }
    std::optional<uint32_t> symbol(const std::string& name) const;
    const std::vector<elf_function>& functions() const { return functions_; } // by address
    // The bytes of a section by name (empty when absent or without contents).
    std::span<const uint8_t> section_bytes(const std::string& name, uint32_t* addr = nullptr) const;

private:
    std::filesystem::path path_;
    std::vector<uint8_t> data_;
    uint32_t entry_ = 0;
    std::vector<elf_segment> segments_;
    std::vector<elf_section> sections_;
    std::map<std::string, uint32_t> symbols_;
    std::vector<elf_function> functions_;
};

} // namespace board
