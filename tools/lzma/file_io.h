// File handling shared by the host LZMA tools: whole-file reads, an output
// that appears only once complete, and a large zero-filled output area.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host_lzma {

// The whole file, or nothing with `error` saying why.
inline std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": read error";
        return std::nullopt;
    }
    return data;
}

// Writes all of `data` to a file descriptor (a file, standard output).
inline bool write_all(int fd, std::span<const uint8_t> data)
{
    const uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `data` to `path` through a temporary file beside it, renamed at the
// end, so that `path` never holds a partial result.
inline bool write_file_atomically(const std::string& path, std::span<const uint8_t> data, std::string& error)
{
    std::string temp = path + ".partial-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = path + ": cannot create a temporary file beside it: " + std::strerror(errno);
        return false;
    }
    if (!write_all(fd, data)) {
        error = path + ": write error: " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": cannot finish the file: " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Zero-filled memory of any 32-bit size whose pages exist only once
// written, so that a header's size costs nothing until bytes come out.
class output_area {
public:
    explicit output_area(uint64_t size) : size_(size)
    {
        void* p = ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED)
            data_ = static_cast<uint8_t*>(p);
    }
    ~output_area()
    {
        if (data_)
            ::munmap(data_, size_ == 0 ? 1 : size_);
    }
    output_area(const output_area&) = delete;
    output_area& operator=(const output_area&) = delete;

    bool ok() const { return data_ != nullptr; }
    std::span<uint8_t> span() const { return {data_, static_cast<std::size_t>(size_)}; }

private:
    uint8_t* data_ = nullptr;
    uint64_t size_;
};

} // namespace host_lzma
