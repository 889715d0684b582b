#include "output_file.h"

#include "board_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace board {
namespace {

constexpr int max_links = 40; // as the kernel's own limit on a path's symlinks

std::string why() { return std::strerror(errno); }

} // namespace

output_file::output_file(const std::filesystem::path& path) : shown_(path.string()), target_(path)
{
    const std::string where = shown_ + ": ";
    if (path == "-")
        throw error("'-': standard output carries the UART's bytes; name a file (./- for a file called -)");
    struct stat st {};
    for (int hops = 0; ::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        if (hops == max_links)
            throw error(where + "too many levels of symbolic links");
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(target_, ec);
        if (ec)
            throw error(where + "cannot read the link: " + ec.message());
        target_ = next.is_absolute() ? next : target_.parent_path() / next;
    }
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        throw error(where + "cannot be written: " + why());
    if (exists && S_ISDIR(st.st_mode))
        throw error(where + "is a directory");
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a FIFO: written into. A FIFO that nobody reads would
        // block the open for ever, so it is refused instead.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw error(where + (errno == ENXIO ? std::string("a FIFO that nobody reads") : "cannot open: " + why()));
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return;
    }
    temp_ = target_.string() + ".partial-XXXXXX";
    fd_ = ::mkstemp(temp_.data());
    if (fd_ < 0)
        throw error(where + "cannot create a file in " +
                    (target_.has_parent_path() ? target_.parent_path().string() : std::string(".")) + ": " + why());
    ::fchmod(fd_, exists ? (st.st_mode & 07777) : 0644);
}

output_file::~output_file()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

void output_file::commit(std::string_view data)
{
    const std::string where = shown_ + ": ";
    if (fd_ < 0)
        throw error(where + "already written");
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw error(where + "write error: " + (n < 0 ? why() : "nothing written"));
        done += size_t(n);
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        throw error(where + "write error: " + why());
    if (!temp_.empty()) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            throw error(where + "cannot replace it: " + why());
        temp_.clear();
    }
}

} // namespace board
