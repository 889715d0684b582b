// The command line of the test programs that make inputs for the tests:
// `--help` (or `-h`) alone prints the usage on standard output, status 0; a
// command line the program cannot use prints it on standard error, status 2.
#pragma once

#include <cstdio>
#include <string_view>

namespace test_support {

inline bool asks_for_help(int argc, char** argv)
{
    return argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
}

// The exit status for a command line that was not used: 0 for a request
// for help, 2 for anything else.
inline int usage(const char* text, int argc, char** argv)
{
    const bool asked = asks_for_help(argc, argv);
    std::fputs(text, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

} // namespace test_support
