/*
 * Parses an ELF file, held whole in memory, into tables that const lookups then search. The
 * constructor does all the work in order: it reads the file, checks the header, copies the
 * loadable segments, then lists sections and symbols. A program or section header table outside
 * the file throws, whereas an unusable string or symbol table only yields empty names or no
 * symbols.
 */
#include "elf_file.h"

#include "board_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace board {
namespace {

constexpr uint32_t pt_load = 1;
constexpr uint32_t sht_symtab = 2;
constexpr uint32_t sht_nobits = 8;
constexpr uint8_t stt_func = 2;
constexpr uint16_t em_mips = 8;

// No bounds check here: callers first establish that all four bytes lie inside d.
uint32_t be32(std::span<const uint8_t> d, size_t at)
{
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}
uint16_t be16(std::span<const uint8_t> d, size_t at)
{
    return uint16_t(d[at] << 8 | d[at + 1]);
}

} // namespace

std::vector<uint8_t> read_input_file(const std::filesystem::path& path, uint64_t max_bytes)
{
    const std::string where = path.string() + ": ";
    if (path == "-")
        throw error("'-': standard input is not read; name a file (./- for a file called -)");
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the file
    // type check below then rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw error(where + "cannot open: " + std::strerror(errno));
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    // Asks the descriptor, not the path, so the type and size belong to the very file that is
    // read.
    if (::fstat(fd, &st) != 0)
        throw error(where + "cannot read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw error(where + "is a directory, not a file");
    if (!S_ISREG(st.st_mode))
        throw error(where + "not a regular file");
    if (uint64_t(st.st_size) > max_bytes)
        throw error(where + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(max_bytes) +
                    " that any input here can be");
    std::vector<uint8_t> data(size_t(st.st_size));
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the size from fstat is
    // filled; an empty file needs no read.
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw error(where + "read error: " + std::strerror(errno));
        if (n == 0)
            throw error(where + "changed while being read");
        got += size_t(n);
    }
    return data;
}

elf_file::elf_file(const std::filesystem::path& path) : path_(path)
{
    const std::string where = path.string() + ": ";
    data_ = read_input_file(path);
    std::span<const uint8_t> d(data_);
    // Subtracting instead of adding means no sum can wrap. In a 100-byte file, offset 90 with
    // length 20 fails because 20 > 10; offset 100 with length 0 passes.
    auto fits = [&](uint64_t off, uint64_t len) { return off <= d.size() && len <= d.size() - off; };

    // 52 bytes is the whole ELF32 header, so the fixed-offset header reads below need no further
    // check.
    if (d.size() < 52 || d[0] != 0x7f || d[1] != 'E' || d[2] != 'L' || d[3] != 'F')
        throw error(where + "not an ELF file");
    if (d[4] != 1 || d[5] != 2)
        throw error(where + "not a 32-bit big-endian ELF file");
    if (be16(d, 18) != em_mips)
        throw error(where + "not a MIPS ELF file");
    entry_ = be32(d, 24);
    const uint32_t phoff = be32(d, 28), shoff = be32(d, 32);
    const uint16_t phentsize = be16(d, 42), phnum = be16(d, 44);
    const uint16_t shentsize = be16(d, 46), shnum = be16(d, 48), shstrndx = be16(d, 50);

    if (phnum) {
        if (phentsize < 32 || !fits(phoff, uint64_t(phentsize) * phnum))
            throw error(where + "program header table lies outside the file");
        for (unsigned i = 0; i < phnum; ++i) {
            size_t ph = phoff + size_t(i) * phentsize;
            if (be32(d, ph) != pt_load)
                continue;
            uint32_t offset = be32(d, ph + 4), vaddr = be32(d, ph + 8);
            uint32_t filesz = be32(d, ph + 16), memsz = be32(d, ph + 20);
            if (!fits(offset, filesz))
                throw error(where + "a loadable segment lies outside the file");
            // The emulator zero-fills memsz minus the stored byte count when it loads a segment;
            // without this check that difference would wrap.
            if (memsz < filesz)
                throw error(where + "a loadable segment has p_memsz < p_filesz");
            segments_.push_back({vaddr, memsz, {d.begin() + offset, d.begin() + offset + filesz}});
        }
    }

    if (shnum) {
        if (shentsize < 40 || !fits(shoff, uint64_t(shentsize) * shnum))
            throw error(where + "section header table lies outside the file");
        // Kept raw until all headers are read, because name and link refer to sections that may
        // come later in the table.
        struct raw { uint32_t name, type, addr, offset, size, link, entsize; };
        std::vector<raw> raws;
        for (unsigned i = 0; i < shnum; ++i) {
            size_t sh = shoff + size_t(i) * shentsize;
            raws.push_back({be32(d, sh), be32(d, sh + 4), be32(d, sh + 12), be32(d, sh + 16),
                            be32(d, sh + 20), be32(d, sh + 24), be32(d, sh + 36)});
        }
        auto string_at = [&](const raw& table, uint32_t index) -> std::string {
            if (table.type == sht_nobits || !fits(table.offset, table.size) || index >= table.size)
                return {};
            std::string s;
            // Stops at the table's end as well as at a NUL, so an unterminated last name cannot
            // run into other data.
            for (uint32_t k = table.offset + index; k < table.offset + table.size && d[k]; ++k)
                s.push_back(char(d[k]));
            return s;
        };
        for (auto& r : raws) {
            std::string name = shstrndx < raws.size() ? string_at(raws[shstrndx], r.name) : "";
            sections_.push_back({name, r.type, r.addr, r.offset, r.size});
        }
        for (auto& r : raws) {
            if (r.type != sht_symtab || r.link >= raws.size() || !fits(r.offset, r.size))
                continue;
            // Symbol entries are 16 bytes, and a partial one at the end is ignored: a size of 40
            // gives two.
            for (uint32_t at = r.offset; at + 16 <= r.offset + r.size; at += 16) {
                std::string name = string_at(raws[r.link], be32(d, at));
                // The first symbol of a name wins here, while functions_ keeps duplicates.
                if (!name.empty() && !symbols_.count(name))
                    symbols_[name] = be32(d, at + 4);
                // The low four bits hold the type, the high four the binding: 0x12 is a global
                // function.
                if (!name.empty() && (d[at + 12] & 0xf) == stt_func)
                    functions_.push_back({name, be32(d, at + 4), be32(d, at + 8)});
            }
        }
    }
    std::sort(functions_.begin(), functions_.end(),
              [](const elf_function& a, const elf_function& b) { return a.address < b.address; });
}

std::optional<uint32_t> elf_file::symbol(const std::string& name) const
{
    auto it = symbols_.find(name);
    if (it == symbols_.end())
        return std::nullopt;
    return it->second;
}

std::span<const uint8_t> elf_file::section_bytes(const std::string& name, uint32_t* addr) const
{
    for (auto& s : sections_) {
        if (s.name != name || s.type == sht_nobits)
            continue;
        // Needed here because the constructor records section ranges unchecked.
        if (s.offset > data_.size() || s.size > data_.size() - s.offset)
            return {};
        if (addr)
            *addr = s.addr;
        // The span points into data_, so it must not outlive this object. On an empty return for a
        // missing section, *addr is left untouched.
        return std::span<const uint8_t>(data_).subspan(s.offset, s.size);
    }
    return {};
}

} // namespace board
