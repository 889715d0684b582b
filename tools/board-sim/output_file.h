// An output of board-sim (the report, the profile) by the host tools' rules
// (host_files::output_file in tools/common/file_io.h): made before the run,
// so that a path that cannot be written is refused before any time is
// spent, and written whole once at the end or not at all. A symlink is
// followed, a device or a FIFO is written into, never replaced. "-" is
// refused: standard output carries the UART's bytes.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace host_files {
class output_file;
}

namespace board {

class output_file {
public:
    explicit output_file(const std::filesystem::path& path); // throws board::error
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    void commit(std::string_view data); // once; throws board::error

private:
    std::unique_ptr<host_files::output_file> file_;
};

} // namespace board
