// The few MIPS32 instruction forms that the emulator looks for in the
// loader's code: coprocessor-0 moves, cache operations, barriers, calls,
// stack frame allocations, branches to themselves and memory accesses.
#pragma once

#include <cstdint>
#include <optional>

namespace board::mips {

constexpr unsigned rs(uint32_t w) { return (w >> 21) & 31; }
constexpr unsigned rt(uint32_t w) { return (w >> 16) & 31; }
constexpr unsigned rd(uint32_t w) { return (w >> 11) & 31; }
constexpr unsigned opcode(uint32_t w) { return w >> 26; }
constexpr int32_t simm16(uint32_t w) { return int16_t(w & 0xffff); }

constexpr unsigned reg_sp = 29;
constexpr unsigned reg_t9 = 25;

constexpr bool is_mtc0(uint32_t w) { return (w >> 21) == 0x204 && (w & 0x7f8) == 0; }
constexpr bool is_mfc0(uint32_t w) { return (w >> 21) == 0x200 && (w & 0x7f8) == 0; }
constexpr unsigned cp0_sel(uint32_t w) { return w & 7; }
constexpr bool is_cache(uint32_t w) { return opcode(w) == 0x2f; }
constexpr bool is_ehb(uint32_t w) { return w == 0x000000c0; } // sll zero, zero, 3
constexpr bool is_sync(uint32_t w) { return (w & 0xfffff83f) == 0x0000000f; } // any stype

// jal, jalr, and the branches that link (bal is bgezal zero).
constexpr bool is_call(uint32_t w)
{
    if (opcode(w) == 3)
        return true;
    if (opcode(w) == 0 && (w & 0x3f) == 0x09 && rt(w) == 0)
        return true;
    return opcode(w) == 1 && (rt(w) == 0x10 || rt(w) == 0x11 || rt(w) == 0x12 || rt(w) == 0x13);
}

// addiu sp, sp, N (either sign): what an instruction adds to sp.
constexpr std::optional<int32_t> sp_adjustment(uint32_t w)
{
    if ((w >> 16) == 0x27bd)
        return simm16(w);
    return std::nullopt;
}

// addiu sp, sp, -N: how much a frame takes.
constexpr std::optional<uint32_t> frame_allocation(uint32_t w)
{
    if ((w >> 16) == 0x27bd && simm16(w) < 0)
        return uint32_t(-simm16(w));
    return std::nullopt;
}

// A branch or jump whose target is the instruction itself: the halt.
constexpr bool is_self_branch(uint32_t w, uint32_t pc)
{
    if (opcode(w) == 4 && rs(w) == rt(w) && (w & 0xffff) == 0xffff)
        return true; // beq r, r, . (b .)
    if (opcode(w) == 1 && rs(w) == 0 && rt(w) == 1 && (w & 0xffff) == 0xffff)
        return true; // bgez zero, .
    if (opcode(w) == 2 && (((pc + 4) & 0xf0000000) | ((w & 0x03ffffff) << 2)) == pc)
        return true; // j .
    return false;
}

struct memory_access {
    bool store;
    unsigned size;
    bool partial; // lwl/lwr/swl/swr: address and width depend on alignment
};

constexpr std::optional<memory_access> access_of(uint32_t w)
{
    switch (opcode(w)) {
    case 0x20: case 0x24: return memory_access{false, 1, false};
    case 0x21: case 0x25: return memory_access{false, 2, false};
    case 0x23: case 0x30: return memory_access{false, 4, false};
    case 0x22: case 0x26: return memory_access{false, 4, true};
    case 0x28: return memory_access{true, 1, false};
    case 0x29: return memory_access{true, 2, false};
    case 0x2b: case 0x38: return memory_access{true, 4, false};
    case 0x2a: case 0x2e: return memory_access{true, 4, true};
    default: return std::nullopt;
    }
}

} // namespace board::mips
