// File handling shared by the host tools (mkpayload, lzma-decode,
// lzma-bench, image-fit): inputs opened and read with a bound, outputs that
// appear only once complete and never replace what is not a regular file,
// strict numbers, and a large zero-filled output area.
//
// "-" names standard input as an input and standard output as an output.
// Every failure comes back as a message that names the file.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host_files {

inline std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------- numbers

// A number as the tools' help texts describe it: decimal, or hexadecimal
// after 0x. No sign, no spaces, no octal: "010" is ten.
inline std::optional<uint64_t> parse_number(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// ---------------------------------------------------------------- inputs

// An input file held open: a file by name, or standard input for "-".
class input_file {
public:
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    input_file(input_file&& o) noexcept : name(std::move(o.name)), info(o.info), fd_(o.fd_), owned_(o.owned_)
    {
        o.fd_ = -1;
    }
    ~input_file()
    {
        if (owned_ && fd_ >= 0)
            ::close(fd_);
    }

    // Opens `path` for reading; refuses a directory and what cannot be
    // opened. `error` says why when nothing is returned.
    static std::optional<input_file> open(const std::string& path, std::string& error)
    {
        input_file f;
        f.name = path == "-" ? "standard input" : path;
        if (path == "-") {
            f.fd_ = STDIN_FILENO;
        } else {
            f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            f.owned_ = true;
            if (f.fd_ < 0) {
                error = system_error(path + ": cannot open");
                return std::nullopt;
            }
        }
        if (::fstat(f.fd_, &f.info) != 0) {
            error = system_error(f.name + ": cannot look at it");
            return std::nullopt;
        }
        if (S_ISDIR(f.info.st_mode)) {
            error = f.name + ": is a directory, not a file";
            return std::nullopt;
        }
        return f;
    }

    bool is_stdin() const { return !owned_; }

    // The size, when the file says it ahead of reading (a regular file).
    std::optional<uint64_t> known_size() const
    {
        if (!S_ISREG(info.st_mode))
            return std::nullopt;
        return static_cast<uint64_t>(info.st_size);
    }

    // Up to buf.size() bytes; fewer only at the end of the file. Nothing,
    // with `error` set, on a read error.
    std::optional<std::size_t> read_some(std::span<uint8_t> buf, std::string& error)
    {
        std::size_t done = 0;
        while (done < buf.size()) {
            ssize_t n = ::read(fd_, buf.data() + done, buf.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = system_error(name + ": cannot read");
                return std::nullopt;
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    // Appends the rest of the file to `out`, which must stay at most
    // `limit` bytes long: a regular file is measured first, anything else
    // is read one byte past the limit at most. `too_long` is the message
    // for a file beyond it (after the file's name).
    bool read_rest(std::vector<uint8_t>& out, uint64_t limit, const std::string& too_long, std::string& error)
    {
        if (auto size = known_size(); size && *size > limit) {
            error = name + ": " + std::to_string(*size) + " bytes, " + too_long;
            return false;
        }
        constexpr uint64_t chunk = 1 << 20;
        for (;;) {
            const std::size_t used = out.size();
            if (used > limit) {
                error = name + ": more than " + std::to_string(limit) + " bytes, " + too_long;
                return false;
            }
            const auto want = static_cast<std::size_t>(std::min(chunk, limit + 1 - used));
            out.resize(used + want);
            auto got = read_some({out.data() + used, want}, error);
            if (!got)
                return false;
            out.resize(used + *got);
            if (*got < want)
                return true;
        }
    }

    std::string name; // for messages
    struct stat info{};

private:
    int fd_ = -1;
    bool owned_ = false;
};

// ---------------------------------------------------------------- outputs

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

namespace detail {

// Where a chain of symbolic links from `path` ends, and what is there
// (st_mode 0 when nothing is). A relative link counts from its own
// directory.
inline bool follow_links(std::string& path, struct stat& st, std::string& error)
{
    for (int depth = 0; depth < 40; ++depth) {
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                error = system_error(path + ": cannot look at it");
                return false;
            }
            st = {};
            return true;
        }
        if (!S_ISLNK(st.st_mode))
            return true;
        std::vector<char> target(4096);
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            error = system_error(path + ": cannot read the symbolic link");
            return false;
        }
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next[0] != '/') {
            const auto slash = path.rfind('/');
            if (slash != std::string::npos)
                next = path.substr(0, slash + 1) + next;
        }
        path = next;
    }
    error = path + ": too many levels of symbolic links";
    return false;
}

// A new file beside `path`, renamed over it once complete; an existing
// file's mode carries over.
inline bool replace_file(const std::string& path, std::optional<mode_t> old_mode, std::span<const uint8_t> data,
                         std::string& error)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = system_error(path + ": cannot create a file beside it");
        return false;
    }
    mode_t mode = 0;
    if (old_mode) {
        mode = *old_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const char* failed = nullptr;
    if (::fchmod(fd, mode) != 0)
        failed = "cannot set the mode";
    else if (!write_all(fd, data))
        failed = "cannot write";
    if (::close(fd) != 0 && !failed)
        failed = "cannot write";
    if (!failed && ::rename(temp.c_str(), path.c_str()) != 0)
        failed = "cannot put the finished file in place";
    if (failed) {
        error = system_error(path + ": " + failed);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// A device or FIFO gets the bytes written into it. A FIFO that no process
// reads is refused rather than waited for.
inline bool write_into(const std::string& path, const struct stat& st, std::span<const uint8_t> data,
                       std::string& error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno == ENXIO && S_ISFIFO(st.st_mode) ? path + ": nothing reads from it (a FIFO needs a reader)"
                                                       : system_error(path + ": cannot open for writing");
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && write_all(fd, data);
    if (!ok)
        error = system_error(path + ": cannot write");
    if (::close(fd) != 0 && ok) {
        error = system_error(path + ": cannot write");
        ok = false;
    }
    return ok;
}

// The output rules for what `path` (no longer a link) is now.
inline bool write_target(const std::string& path, const struct stat& st, std::span<const uint8_t> data,
                         std::string& error)
{
    if (st.st_mode == 0)
        return replace_file(path, std::nullopt, data, error);
    if (S_ISREG(st.st_mode))
        return replace_file(path, st.st_mode, data, error);
    if (S_ISDIR(st.st_mode)) {
        error = path + ": is a directory";
        return false;
    }
    return write_into(path, st, data, error);
}

} // namespace detail

// Refuses an output that is the input itself (the same device and inode,
// also through a link), which the output would destroy before it is read.
inline bool differs_from_input(const std::string& out, const input_file& in, std::string& error)
{
    struct stat st{};
    const bool exists = out == "-" ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(out.c_str(), &st) == 0;
    if (exists && st.st_dev == in.info.st_dev && st.st_ino == in.info.st_ino) {
        error = (out == "-" ? std::string("standard output") : out) + ": is the input " + in.name +
                " itself; give another output";
        return false;
    }
    return true;
}

// Writes `data` to `path` ("-": standard output). Absent or a regular file:
// through a temporary file beside it, renamed over it at the end, so that
// it never holds a partial result. A device or FIFO: written into, never
// replaced. A symbolic link: the same rules at its target.
inline bool write_output(const std::string& path, std::span<const uint8_t> data, std::string& error)
{
    if (path == "-") {
        if (!write_all(STDOUT_FILENO, data)) {
            error = system_error("standard output: cannot write");
            return false;
        }
        return true;
    }
    std::string target = path;
    struct stat st{};
    const bool ok = detail::follow_links(target, st, error) && detail::write_target(target, st, data, error);
    // Name the link as given, and where it led.
    if (!ok && target != path && error.starts_with(target + ": "))
        error = path + " (a symbolic link to " + target + "): " + error.substr(target.size() + 2);
    return ok;
}

// ---------------------------------------------------------------- output area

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

} // namespace host_files
