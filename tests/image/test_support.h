// Files, scratch directories and child processes for the image tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace image_test {

namespace fs = std::filesystem;

// A parameterised case's name as GoogleTest accepts it: letters and digits,
// every other character an underscore.
struct case_name {
    template <class Info>
    std::string operator()(const Info& info) const
    {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    }
};

inline std::vector<uint8_t> read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// A file of the given size that takes no disk space (all zero bytes).
inline void write_sparse(const fs::path& p, uint64_t size)
{
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
}

// Deterministic bytes that LZMA cannot shrink.
inline std::vector<uint8_t> noise(size_t size, uint32_t seed)
{
    std::vector<uint8_t> v(size);
    uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = uint8_t(x >> 32);
    }
    return v;
}

// Bytes with the repetition of real code: compressible, not trivially.
inline std::vector<uint8_t> code_like(size_t size, uint32_t seed)
{
    std::vector<uint8_t> v(size);
    auto n = noise(size / 16 + 64, seed);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t(n[(i * 7) % n.size()] & 0x3f) + uint8_t(i % 251 == 0 ? 1 : 0);
    return v;
}

// "" when equal; otherwise the sizes and the first byte that differs.
inline std::string first_difference(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected)
{
    if (actual == expected)
        return "";
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    auto byte = [](const std::vector<uint8_t>& v, size_t at) {
        if (at >= v.size())
            return std::string("(end)");
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", v[at]);
        return std::string(buf);
    };
    char at[24];
    std::snprintf(at, sizeof at, "0x%zx", i);
    return std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size()) +
           "; first difference at offset " + at + ": " + byte(actual, i) + ", expected " + byte(expected, i);
}

class scratch_dir {
public:
    scratch_dir()
    {
        std::string tmpl = (fs::temp_directory_path() / "image-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot create a scratch directory");
        path_ = tmpl;
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    std::set<std::string> listing() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(path_))
            names.insert(e.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

struct command_result {
    int status = -1; // exit status, or -1 if the program did not exit normally
    std::string output; // standard output and standard error together
};

inline std::string shell_quote(const std::string& s)
{
    std::string q(1, '\'');
    for (char c : s) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

inline std::string command_line(const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& a : args) {
        if (!line.empty())
            line += ' ';
        line += shell_quote(a);
    }
    return line;
}

// Runs args[0] with the rest as its arguments, capturing its output in a
// file outside the directories under test.
inline command_result run_command(const std::vector<std::string>& args)
{
    scratch_dir capture;
    const fs::path log = capture / "output";
    const std::string line = command_line(args) + " >" + shell_quote(log.string()) + " 2>&1";
    const int raw = std::system(line.c_str());
    command_result r;
    if (raw != -1 && WIFEXITED(raw))
        r.status = WEXITSTATUS(raw);
    auto bytes = read_file(log);
    r.output.assign(bytes.begin(), bytes.end());
    return r;
}

} // namespace image_test
