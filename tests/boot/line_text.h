// Bytes on the serial line, spelled out so that a failing case shows every
// LF, CR and stray byte.
#pragma once

#include <cstdio>
#include <string>

inline std::string escaped(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}
