// File handling shared by the host tools (mkpayload, lzma-decode,
// lzma-bench, image-fit; board-sim for its outputs): inputs opened and read
// with a bound, outputs that appear only once complete and never replace
// what is not a regular file, strict numbers, and a large zero-filled
// output area.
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
#include <cstdio>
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

// An address or size for a message: 0x and at least eight hex digits.
inline std::string hex(uint64_t value)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(value));
    return buf;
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

// A new file beside `path`, to be renamed over it once complete; an
// existing file's mode carries over, a new one gets what umask allows.
inline int create_beside(const std::string& path, std::optional<mode_t> old_mode, std::string& temp,
                         std::string& error)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp = dir + "." + base + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = system_error(path + ": cannot create a file beside it");
        temp.clear();
        return -1;
    }
    mode_t mode = 0;
    if (old_mode) {
        mode = *old_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) {
        error = system_error(path + ": cannot set the mode");
        ::close(fd);
        ::unlink(temp.c_str());
        temp.clear();
        return -1;
    }
    return fd;
}

// A device or FIFO, opened to be written into. A FIFO that no process
// reads is refused rather than waited for.
inline int open_into(const std::string& path, const struct stat& st, std::string& error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno == ENXIO && S_ISFIFO(st.st_mode) ? path + ": nothing reads from it (a FIFO needs a reader)"
                                                       : system_error(path + ": cannot open for writing");
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = system_error(path + ": cannot open for writing");
        ::close(fd);
        return -1;
    }
    return fd;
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

// An output opened before the work that fills it and written once, whole,
// at the end, so that a path that cannot take it is refused first and it
// never holds a partial result. "-" is standard output. Absent or a
// regular file: written to a temporary file beside it and renamed over
// it. A device or FIFO: written into, never replaced. A symbolic link: the
// same rules at its target. Not committed, it leaves the path as it was.
class output_file {
public:
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    output_file(output_file&& o) noexcept
        : path_(std::move(o.path_)), target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(o.fd_),
          owned_(o.owned_)
    {
        o.fd_ = -1;
        o.temp_.clear();
    }
    ~output_file()
    {
        if (owned_ && fd_ >= 0)
            ::close(fd_);
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }

    static std::optional<output_file> open(const std::string& path, std::string& error)
    {
        output_file f(path);
        if (path == "-") {
            f.fd_ = STDOUT_FILENO;
            return f;
        }
        struct stat st{};
        if (!detail::follow_links(f.target_, st, error))
            return f.fail(error);
        if (S_ISDIR(st.st_mode)) {
            error = f.target_ + ": is a directory";
            return f.fail(error);
        }
        if (st.st_mode == 0 || S_ISREG(st.st_mode))
            f.fd_ = detail::create_beside(f.target_, st.st_mode ? std::optional<mode_t>(st.st_mode) : std::nullopt,
                                          f.temp_, error);
        else
            f.fd_ = detail::open_into(f.target_, st, error);
        if (f.fd_ < 0)
            return f.fail(error);
        f.owned_ = true;
        return f;
    }

    // Once: all of `data`, then the file is in place.
    bool commit(std::span<const uint8_t> data, std::string& error)
    {
        const std::string shown = path_ == "-" ? "standard output" : target_;
        const int fd = fd_;
        fd_ = -1;
        bool ok = fd >= 0 && write_all(fd, data);
        if (!ok)
            error = fd < 0 ? shown + ": already written" : system_error(shown + ": cannot write");
        if (owned_ && fd >= 0 && ::close(fd) != 0 && ok) {
            error = system_error(shown + ": cannot write");
            ok = false;
        }
        if (ok && !temp_.empty()) {
            if (::rename(temp_.c_str(), target_.c_str()) != 0) {
                error = system_error(target_ + ": cannot put the finished file in place");
                ok = false;
            } else {
                temp_.clear();
            }
        }
        if (!ok)
            name_link(error);
        return ok;
    }

private:
    explicit output_file(const std::string& path) : path_(path), target_(path) {}

    std::optional<output_file> fail(std::string& error)
    {
        name_link(error);
        return std::nullopt;
    }

    // Names the link as given, and where it led.
    void name_link(std::string& error) const
    {
        if (target_ != path_ && error.starts_with(target_ + ": "))
            error = path_ + " (a symbolic link to " + target_ + "): " + error.substr(target_.size() + 2);
    }

    std::string path_;   // as given, for messages
    std::string target_; // after following symbolic links
    std::string temp_;   // the temporary file; empty when written into
    int fd_ = -1;
    bool owned_ = false; // not standard output
};

// Writes `data` to `path` by the rules of output_file, at once.
inline bool write_output(const std::string& path, std::span<const uint8_t> data, std::string& error)
{
    auto out = output_file::open(path, error);
    return out && out->commit(data, error);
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
