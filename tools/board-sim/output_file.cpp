/*
 * Wraps host_files::output_file so that failures arrive as exceptions: the constructor opens,
 * commit() writes, and the message left in `why` is thrown as board::error.
 */
#include "output_file.h"

#include "board_sim.h"
#include "tools/common/file_io.h"

namespace board {

output_file::output_file(const std::filesystem::path& path)
{
    if (path == "-")
        throw error("'-': standard output carries the UART's bytes; name a file (./- for a file called -)");
    std::string why;
    auto f = host_files::output_file::open(path.string(), why);
    if (!f)
        throw error(why);
    file_ = std::make_unique<host_files::output_file>(std::move(*f));
}

// Defined here because unique_ptr can delete only a complete type, and the header just
// forward-declares host_files::output_file.
output_file::~output_file() = default;

void output_file::commit(std::string_view data)
{
    std::string why;
    if (!file_->commit({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, why))
        throw error(why);
}

} // namespace board
