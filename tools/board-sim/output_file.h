// An output that appears whole or not at all. Made before the run, so that
// a path that cannot be written is refused before any time is spent, and
// written once at the end.
//
// A regular file (or a new one) is written to a temporary file beside it
// and renamed over it. A path that is a symlink is followed: the link stays
// and its target gets the file. A device or a FIFO is written into, never
// replaced. "-" is refused: standard output carries the UART's bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace board {

class output_file {
public:
    explicit output_file(const std::filesystem::path& path); // throws board::error
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    void commit(std::string_view data); // once; throws board::error

private:
    std::string shown_;            // the path as given, for messages
    std::filesystem::path target_; // after following symlinks
    std::string temp_;             // empty when written in place
    int fd_ = -1;
};

} // namespace board
