/*
 * Turns the block counts into a text report. block_profile::report unpacks each key of counts_
 * into a block, takes off the part of the last block that did not run, and then walks the same
 * list twice: instruction by instruction for the sums per function, and block by block for the
 * hottest ones. Both passes ask namer to turn a run address into a name. The correction has to
 * come before both, or the tables would not add up to the run's count.
 */
#include "profile.h"

#include "board_sim.h"
#include "elf_file.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace board {
namespace {

constexpr size_t hottest_blocks = 40;

// Sizes are in bytes, four to an instruction: a block of 24 bytes run 10 times counts as 60
// instructions.
struct block {
    uint32_t address, size;
    int phase;
    uint64_t runs;
    uint64_t instructions() const { return runs * (size / 4); }
};

// A name that does not demangle, such as that of a C function, comes back as it is. The demangler
// allocates its result with malloc, hence std::free as the deleter.
std::string demangled(const std::string& name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

std::string format(const char* fmt, auto... args)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// A whole of zero gives 0.00% instead of a division by zero.
std::string share(uint64_t part, uint64_t whole)
{
    return format("%6.2f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
}

// Names the instruction at a run address: the function of the link ELF
// that holds it, with the offset, or the region it lies in.
class namer {
public:
    explicit namer(const profile_layout& l) : layout_(l) {}

    // Function name (or region) and offset into it.
    std::pair<std::string, uint32_t> name(uint32_t address, int phase) const
    {
        if (phase == 2)
            return {"(the kernel, after its entry)", 0};
        uint32_t at = address;
        const uint32_t code_size = layout_.code_end - layout_.link_base;
        // Moves an address in the loaded image to where it was linked: with load 0x80100000 and
        // link_base 0x81000000, 0x80100040 is looked up as 0x81000040. The subtraction is
        // unsigned, so an address below load wraps to a large value and fails the same range test.
        if (phase == 0 && layout_.load != layout_.link_base && address - layout_.load < code_size)
            at = address - layout_.load + layout_.link_base;
        // The first function that holds the address wins. One with size 0 still covers four bytes,
        // so its first instruction gets the name.
        if (layout_.link)
            for (const auto& f : layout_.link->functions())
                if (at >= f.address && at - f.address < std::max(f.size, 4u))
                    return {demangled(f.name), at - f.address};
        return {"(outside the loader's functions)", 0};
    }

private:
    // Held by reference, so the layout must outlive the namer.
    const profile_layout& layout_;
};

} // namespace

std::string block_profile::report(uint64_t executed, const profile_layout& layout) const
{
    std::vector<block> blocks;
    uint64_t counted = 0;
    for (const auto& [key, runs] : counts_) {
        // Undoes the packing of count(): a low word of 0x40000018 is phase 1 and 24 bytes.
        blocks.push_back({uint32_t(key >> 32), uint32_t(key & 0x3fffffffu), int(key >> 30 & 3), runs});
        counted += blocks.back().instructions();
    }
    std::string notes;
    // The run may have ended inside its last block: that block's tail did
    // not run.
    if (counted > executed) {
        const uint64_t excess = counted - executed;
        auto last = std::find_if(blocks.begin(), blocks.end(), [&](const block& b) {
            return (uint64_t(b.address) << 32 | uint64_t(b.phase) << 30 | b.size) == last_;
        });
        // An excess larger than the last block cannot be its unrun tail; the counts then stay as
        // they are and the note below reports the difference.
        if (last != blocks.end() && excess <= last->size / 4) {
            // Splits the final run off as a shorter block. If 24 bytes ran 10 times but the run
            // has 57 instructions, the excess is 3: 9 whole runs (54) and one of 12 bytes (3)
            // remain. The copy is needed because erase and push_back can invalidate `last`.
            block head = *last;
            head.size -= uint32_t(excess * 4);
            head.runs = 1;
            if (--last->runs == 0)
                blocks.erase(last);
            if (head.size)
                blocks.push_back(head);
            counted = executed;
        }
    }
    if (counted != executed)
        notes += format("note: the blocks counted hold %llu instructions, the run %llu\n",
                        static_cast<unsigned long long>(counted), static_cast<unsigned long long>(executed));

    const namer names(layout);
    std::map<std::string, uint64_t> per_function;
    for (const auto& b : blocks) {
        // A block may run on past a function's end (a fall-through), so
        // each instruction is named on its own.
        for (uint32_t k = 0; k < b.size; k += 4)
            per_function[names.name(b.address + k, b.phase).first] += b.runs;
    }
    std::vector<std::pair<std::string, uint64_t>> functions(per_function.begin(), per_function.end());
    // The map hands the names over in alphabetical order, and the stable sort keeps that order
    // among equal counts.
    std::stable_sort(functions.begin(), functions.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });

    std::string out = format("board-sim profile: %llu instructions, from the image's entry to the end of the run\n",
                             static_cast<unsigned long long>(executed));
    out += notes;
    out += "\nInstructions per function";
    out += layout.link ? " of the link ELF:\n" : " (no link ELF: no names):\n";
    out += "      instructions    share  function\n";
    for (const auto& [name, n] : functions)
        out += format("  %16llu  %s  %s\n", static_cast<unsigned long long>(n), share(n, executed).c_str(),
                      name.c_str());
    out += format("  %16llu  %s  total\n", static_cast<unsigned long long>(counted), share(counted, executed).c_str());

    std::sort(blocks.begin(), blocks.end(), [](const block& a, const block& b) {
        return a.instructions() != b.instructions() ? a.instructions() > b.instructions() : a.address < b.address;
    });
    out += format("\nHottest blocks (%zu of %zu; a block is straight-line code up to its branch and delay slot):\n",
                  std::min(blocks.size(), hottest_blocks), blocks.size());
    out += "     address  insns          runs      instructions    share  function+offset\n";
    for (size_t i = 0; i < blocks.size() && i < hottest_blocks; ++i) {
        const block& b = blocks[i];
        // Only the block's first instruction is named here, so a block that falls through into
        // another function is listed whole under the first.
        auto [name, offset] = names.name(b.address, b.phase);
        out += format("  0x%08x  %5u  %12llu  %16llu  %s  %s+0x%x\n", b.address, b.size / 4,
                      static_cast<unsigned long long>(b.runs), static_cast<unsigned long long>(b.instructions()),
                      share(b.instructions(), executed).c_str(), name.c_str(), offset);
    }
    return out;
}

} // namespace board
