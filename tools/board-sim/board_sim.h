// The board emulator: a boot ROM, RAM from physical 0 and the UART of an
// AR7XXX/AR9XXX board around a 24Kc core (Unicorn). It boots a boot image
// the way the board's ROM would and reports how the run ended, with the
// traces that the loader's tests need.
//
//   board::config cfg;
//   cfg.image = "build/images/x/loader.elf";
//   cfg.stop_at = "run_loader";
//   board::machine m(cfg);            // throws board::error on bad input
//   board::result r = m.run();
//   auto bytes = m.read(0x81800000, 64);
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// A file that cannot be used or an option that makes no sense.
struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An option value that makes no sense, alone or for the image given.
struct option_error : error {
    using error::error;
};

// Fixed addresses of the board and of the loader's memory map.
constexpr uint32_t default_load_address = 0x80060000;
constexpr uint32_t kernel_entry_address = 0x80060000;
constexpr uint32_t link_base_address = 0x81800000;
constexpr uint32_t uart_base_physical = 0x18020000;
constexpr uint32_t uart_thr_offset = 0x00;
constexpr uint32_t uart_lsr_offset = 0x14;
constexpr uint32_t rom_base = 0xbfc00000; // reset vector, physical 0x1fc00000
constexpr uint32_t default_ram_size = 32u << 20;
constexpr uint64_t default_max_instructions = 5'000'000'000ull;

// The value a register gets from the boot ROM unless told otherwise:
// different for every register and never zero.
constexpr uint32_t default_register_value(unsigned number)
{
    return 0x5a000000u | (number << 16) | (number << 8) | number;
}

struct config {
    std::filesystem::path image;                  // the boot image (ELF)
    std::optional<std::filesystem::path> symbols; // loader-link.elf beside the image by default
    std::optional<uint32_t> load_address;         // default: the segment's own address
    std::array<uint32_t, 4> args{default_register_value(4), default_register_value(5),
                                 default_register_value(6), default_register_value(7)};
    std::map<std::string, uint32_t> regs;         // by name (s0, fp, sp, ...), over the defaults
    std::optional<uint32_t> status;               // written by the boot ROM; default: reset value
    std::optional<uint32_t> config0;              // Config, likewise
    std::optional<uint32_t> cp0_read_status;      // what the loader's mfc0 of Status reads
    std::optional<uint32_t> cp0_read_config;      // what the loader's mfc0 of Config reads
    uint32_t ram_size = default_ram_size;         // bytes from physical 0
    std::optional<uint8_t> ram_fill;              // one byte everywhere; default: a non-zero pattern
    unsigned lsr_busy = 2;                        // LSR reads with THRE clear before each set one
    std::optional<std::string> stop_at;           // an address or a symbol of the link ELF
    uint64_t max_instructions = default_max_instructions; // at least 1
    bool trace_cache = false;
    bool run_kernel = false;                      // go on past the kernel entry
    bool profile = false;                         // count blocks for result::profile
    std::optional<std::vector<uint8_t>> expect_kernel; // compared with the kernel unpacked at 0x80060000
    std::FILE* uart_echo = nullptr;               // where the line's bytes go as they are sent
};

enum class run_outcome { kernel_entry, halt, stop, exception, unmapped, limit, uart_error };
std::string_view to_string(run_outcome o);

struct cp0_values {
    uint32_t status = 0, cause = 0, config = 0, count = 0, compare = 0, watchlo = 0, watchhi = 0;
};

struct uart_event {
    enum class kind { lsr_read, thr_write } what;
    uint32_t value; // LSR: the value answered; THR: the 32-bit word stored
    bool operator==(const uart_event&) const = default;
};

// In the records below, ordinal is the number of instructions executed
// before the recorded one, so records of different traces can be put in
// order and "directly after" is ordinal + 1.
struct cache_record {
    uint32_t op;      // bits 20-16 of the instruction, e.g. 0x15, 0x10
    uint32_t address; // base + offset
    uint32_t pc;
    uint64_t ordinal = 0;
    bool operator==(const cache_record&) const = default;
};

struct mtc0_record {
    uint32_t reg, sel, value, pc;
    uint64_t ordinal = 0;
    bool operator==(const mtc0_record&) const = default;
};

struct barrier_record {
    enum class kind { ehb, sync } what;
    uint32_t pc;
    uint64_t ordinal;
    bool operator==(const barrier_record&) const = default;
};
std::string_view to_string(barrier_record::kind k);

// A call (jal, jalr, bal, ...) whose sp, as the callee gets it, has lost
// the 8-byte alignment of the sp that run_loader was entered with.
struct misaligned_call {
    uint32_t pc, sp;
};

// A store outside the regions the loader may write at that moment.
struct finding {
    uint32_t address, size, value, pc;
};

// The first byte in which the kernel and the expected file differ; when one
// is a prefix of the other, the offset is the shorter one's size and that
// side is nullopt.
struct kernel_difference {
    uint32_t offset;                // from 0x80060000
    std::optional<uint8_t> expected, actual; // nullopt: past the end of the file or of the kernel
};

struct result {
    run_outcome outcome = run_outcome::limit;
    uint32_t pc = 0;
    std::string why;
    std::array<uint32_t, 32> gpr{};
    uint32_t hi = 0, lo = 0;
    cp0_values cp0;
    uint64_t instructions = 0;     // executed from the image's entry (the boot ROM's own are not counted)
    std::vector<uint32_t> uart_words;
    std::vector<uart_event> uart_log;
    std::string line;              // the bytes on the serial line
    std::vector<cache_record> cache_trace;
    std::vector<mtc0_record> mtc0_trace;
    std::vector<barrier_record> barrier_trace; // ehb and sync of the loader
    std::optional<uint32_t> lowest_sp;
    std::vector<finding> findings;
    uint64_t findings_dropped = 0; // beyond the first findings_kept
    std::vector<misaligned_call> misaligned_calls; // the first findings_kept
    bool kernel_entry_seen = false;
    std::optional<uint64_t> kernel_entry_instructions; // the count at the kernel's entry
    std::optional<std::array<uint32_t, 4>> kernel_args; // a0-a3 at the kernel's entry
    // The payload header as the loader found it at run_loader's entry.
    std::optional<uint8_t> payload_properties;
    std::optional<uint32_t> header_kernel_size;        // the low 32 bits of the header's size
    // The kernel's size: the header's, or for the all-ones size (stated
    // nowhere) the bytes that the loader wrote into the kernel area.
    std::optional<uint32_t> kernel_size;
    std::optional<kernel_difference> kernel_mismatch;  // with expect_kernel, once the kernel was entered
    std::vector<std::string> notes;                    // e.g. no symbols: no watches
    std::string profile; // with config::profile: instructions per function, hottest blocks

    static constexpr size_t findings_kept = 1000;
    uint32_t reg(std::string_view name) const; // throws board::error for an unknown name
};

// Register names, o32 style: zero at v0 v1 a0-a3 t0-t7 s0-s7 t8 t9 k0 k1 gp sp fp ra.
std::optional<unsigned> register_number(std::string_view name);
std::string_view register_name(unsigned number);

class machine {
public:
    explicit machine(const config& cfg);
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    result run(); // once per machine
    std::vector<uint8_t> read(uint32_t address, uint32_t length) const; // KSEG0/KSEG1 addresses
    void write(uint32_t address, const std::vector<uint8_t>& bytes);    // before run()
    std::optional<uint32_t> symbol(std::string_view name) const;        // from the link ELF
    uint32_t load_address() const;
    uint32_t entry() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

std::string report_json(const result& r);
// The whole of a regular file, refusing anything else (a directory, a
// FIFO, "-") and anything larger than max_bytes; errors name the file.
std::vector<uint8_t> read_input_file(const std::filesystem::path& path, uint64_t max_bytes = 1ull << 30);
// An address or value for a message: 0x and at least eight hex digits.
std::string hex(uint64_t v);
// Parses a number: 0x..., decimal, with an optional K/M suffix (x1024).
std::optional<uint64_t> parse_number(std::string_view text);

} // namespace board
