// Where a run's instructions went: counts of the blocks that the emulator
// executed, summed per function of the loader's link ELF and listed for
// the hottest blocks. The block hook counts; nothing runs per instruction.
//
//   block_profile p;
//   p.count(address, size, phase);   // from the block hook, each execution
//   std::string text = p.report(r.instructions, layout);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace board {

class elf_file;

// What the report needs to name addresses.
struct profile_layout {
    const elf_file* link = nullptr; // the loader's link ELF; without it no function names
    // Before run_loader the code may run where the image was loaded:
    // [load, load + code_end - link_base) is then the code linked at link_base.
    uint32_t load = 0, link_base = 0, code_end = 0;
};

// Invariant: the counts hold every block that the machine counted, each
// whole; only the last may have run in part, which report() takes off.
class block_profile {
public:
    // One execution of the block of `size` bytes at `address`. phase: 0
    // before run_loader, 1 the loader at its link address, 2 the kernel.
    void count(uint32_t address, uint32_t size, int phase)
    {
        last_ = uint64_t(address) << 32 | uint64_t(phase & 3) << 30 | (size & 0x3fffffffu);
        ++counts_[last_];
    }

    // The profile as text: instructions per function, sorted, adding up to
    // `executed` (the run's count), then the hottest blocks.
    std::string report(uint64_t executed, const profile_layout& layout) const;

private:
    std::unordered_map<uint64_t, uint64_t> counts_; // key: address, phase, size
    uint64_t last_ = 0;
};

} // namespace board
