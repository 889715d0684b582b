// board-sim IMAGE [options]: boots a boot image on the emulated board.
#include "board_sim.h"
#include "profile.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

constexpr int exit_ok = 0, exit_fault = 1, exit_limit = 2, exit_uart = 3, exit_findings = 4,
              exit_mismatch = 5, exit_usage = 64, exit_input = 66;

const char* help_text = R"(usage: board-sim IMAGE [options]

Boots IMAGE (a boot image: an ELF file with one loadable segment) on an
emulated AR7XXX/AR9XXX board: a 24Kc core, RAM from physical 0 through
KSEG0 and KSEG1, the UART at 0xb8020000, and a boot ROM at 0xbfc00000 that
loads the segment, sets the registers and coprocessor 0 and jumps to the
entry in kernel mode. Bytes sent to the UART go to standard output.

Boot ROM:
  --load-addr ADDR      load the segment at ADDR (KSEG0 or KSEG1, a multiple
                        of 4) instead of its own address; the entry moves
                        with it (e.g. 0x80060000, 0xa0060000, 0x81800000)
  --args A0,A1,A2,A3    the boot arguments in a0-a3
                        (default 0x5a040404,0x5a050505,0x5a060606,0x5a070707)
  --regs NAME=V,...     other registers (at v0 v1 t0-t8 s0-s7 k0 k1 gp sp fp ra);
                        each defaults to 0x5a000000 + its number in bytes 0-2,
                        e.g. s0 0x5a101010, sp 0x5a1d1d1d. t9 carries the
                        entry address and cannot be set
  --status V            Status written by the boot ROM (default: the reset
                        value, BEV and ERL set)
  --config V            Config written by the boot ROM (default: the reset
                        value, K0 = 2)
  --cp0-read status=V,config=V
                        make the loader's mfc0 of Status or Config read V
                        (the CPU itself masks bits that its model lacks)

Board:
  --ram BYTES           RAM size from physical 0 (default 32M; K and M suffixes)
  --fill pattern|BYTE   what RAM holds before loading: a deterministic pattern
                        of non-zero bytes (default) or one byte value
  --lsr-busy N          the line status register answers N reads with THRE
                        (0x20) clear (0x00, 0x40, 0x9f, 0xdf) before each read
                        with it set (0x60, 0x20, 0x61); default 2

Ending the run (each is reported with the PC and why):
  the jump into the kernel: the PC reaches 0x80060000 after the loader has
  reached run_loader; a halt: a branch to itself; a stop address; an
  exception or an access where no memory is; the instruction limit; an
  access to the UART other than a 32-bit load of LSR (+0x14) or a 32-bit
  store to THR (+0x00), or a store to THR while it is not empty.
  --stop-at ADDR|SYMBOL stop before executing ADDR (a symbol of the link ELF)
  --symbols FILE        the loader's first link (default: loader-link.elf
                        beside IMAGE); without it there are no watches or traces
  --max-insns N         instruction limit (default 5000000000)
  --run-kernel          do not stop at the kernel's entry: note it and go on
                        until a halt or the limit

Watches and traces (from the entry until the kernel's entry):
  every store outside the regions the loader may write is a finding:
  before run_loader the link range 0x81800000 up to bss_end; after it BSS,
  the stack, lzma_workspace (sized by the payload's properties byte) and
  the kernel area 0x80060000 up to 0x81800000. Every mtc0 of the loader is
  recorded; the instruction count (the boot ROM's not included) is exact.
  --trace-cache         record the cache instructions (operation, address)

Output:
  --report FILE         write a JSON report: outcome, pc, why, registers,
                        cp0, instructions, UART words and log, the cache and
                        mtc0 traces, lowest sp, findings
  --expect-kernel FILE  compare memory from 0x80060000 with FILE and report
                        the first difference
  --profile FILE        write where the instructions went to FILE: the count
                        per function of the link ELF (adding up to the run's
                        count) and the hottest blocks with their addresses
  --quiet               do not copy the UART's bytes to standard output
  --help                this text

Exit status:
  0   kernel entry, halt or stop address, with no finding and no difference
  1   exception or access where no memory is
  2   instruction limit reached
  3   UART error
  4   watch findings (the run itself ended with 0)
  5   --expect-kernel found a difference (the run itself ended with 0)
  64  bad command line        66  IMAGE or another input file unusable
)";

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint32_t number32(std::string_view text, const char* what)
{
    auto v = board::parse_number(text);
    if (!v || *v > UINT32_MAX)
        throw usage_error(std::string(what) + ": not a 32-bit number: " + std::string(text));
    return uint32_t(*v);
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
        size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next - at));
        if (next == std::string_view::npos)
            return out;
        at = next + 1;
    }
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw board::error(path + ": cannot open");
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

int main(int argc, char** argv)
{
    board::config cfg;
    cfg.uart_echo = stdout;
    std::string report_path;
    std::string profile_path;
    try {
        std::vector<std::string_view> args(argv + 1, argv + argc);
        std::optional<std::string> expect_path;
        for (size_t i = 0; i < args.size(); ++i) {
            std::string_view a = args[i];
            auto value = [&]() -> std::string_view {
                if (i + 1 >= args.size())
                    throw usage_error(std::string(a) + " needs a value");
                return args[++i];
            };
            if (a == "--help" || a == "-h") {
                std::cout << help_text;
                return exit_ok;
            } else if (a == "--load-addr") {
                cfg.load_address = number32(value(), "--load-addr");
            } else if (a == "--args") {
                auto parts = split(value(), ',');
                if (parts.size() != 4)
                    throw usage_error("--args needs four values: A0,A1,A2,A3");
                for (int k = 0; k < 4; ++k)
                    cfg.args[k] = number32(parts[k], "--args");
            } else if (a == "--regs") {
                for (auto item : split(value(), ',')) {
                    auto eq = item.find('=');
                    if (eq == std::string_view::npos)
                        throw usage_error("--regs: expected NAME=VALUE, got " + std::string(item));
                    std::string name(item.substr(0, eq));
                    if (!board::register_number(name))
                        throw usage_error("--regs: unknown register " + name);
                    cfg.regs[name] = number32(item.substr(eq + 1), "--regs");
                }
            } else if (a == "--status") {
                cfg.status = number32(value(), "--status");
            } else if (a == "--config") {
                cfg.config0 = number32(value(), "--config");
            } else if (a == "--cp0-read") {
                for (auto item : split(value(), ',')) {
                    if (item.starts_with("status="))
                        cfg.cp0_read_status = number32(item.substr(7), "--cp0-read");
                    else if (item.starts_with("config="))
                        cfg.cp0_read_config = number32(item.substr(7), "--cp0-read");
                    else
                        throw usage_error("--cp0-read: expected status=V or config=V, got " + std::string(item));
                }
            } else if (a == "--ram") {
                cfg.ram_size = number32(value(), "--ram");
            } else if (a == "--fill") {
                auto v = value();
                if (v != "pattern") {
                    uint32_t b = number32(v, "--fill");
                    if (b > 0xff)
                        throw usage_error("--fill: a byte value (0-255) or 'pattern'");
                    cfg.ram_fill = uint8_t(b);
                }
            } else if (a == "--lsr-busy") {
                cfg.lsr_busy = number32(value(), "--lsr-busy");
            } else if (a == "--stop-at") {
                cfg.stop_at = std::string(value());
            } else if (a == "--symbols") {
                cfg.symbols = std::string(value());
            } else if (a == "--max-insns") {
                auto v = board::parse_number(value());
                if (!v)
                    throw usage_error("--max-insns: not a number");
                cfg.max_instructions = *v;
            } else if (a == "--trace-cache") {
                cfg.trace_cache = true;
            } else if (a == "--run-kernel") {
                cfg.run_kernel = true;
            } else if (a == "--report") {
                report_path = std::string(value());
            } else if (a == "--profile") {
                profile_path = std::string(value());
                cfg.profile = true;
            } else if (a == "--expect-kernel") {
                expect_path = std::string(value());
            } else if (a == "--quiet") {
                cfg.uart_echo = nullptr;
            } else if (a.starts_with("-")) {
                throw usage_error("unknown option " + std::string(a) + " (see --help)");
            } else if (cfg.image.empty()) {
                cfg.image = std::string(a);
            } else {
                throw usage_error("more than one image: " + std::string(a));
            }
        }
        if (cfg.image.empty())
            throw usage_error("no image given (see --help)");
        if (expect_path)
            cfg.expect_kernel = read_file(*expect_path);
    } catch (const usage_error& e) {
        std::cerr << "board-sim: " << e.what() << "\n";
        return exit_usage;
    } catch (const board::error& e) {
        std::cerr << "board-sim: " << e.what() << "\n";
        return exit_input;
    }

    board::result r;
    try {
        board::machine m(cfg);
        r = m.run();
    } catch (const board::error& e) {
        std::cerr << "board-sim: " << e.what() << "\n";
        return exit_input;
    }

    std::fflush(stdout);
    std::cerr << "\nboard-sim: " << board::to_string(r.outcome) << " at 0x" << std::hex << r.pc << std::dec
              << " after " << r.instructions << " instructions: " << r.why << "\n";
    for (auto& n : r.notes)
        std::cerr << "board-sim: note: " << n << "\n";
    for (auto& f : r.findings)
        std::cerr << "board-sim: store outside the loader's regions: " << f.size << " bytes at 0x" << std::hex
                  << f.address << " from pc 0x" << f.pc << std::dec << "\n";
    if (r.findings_dropped)
        std::cerr << "board-sim: ... and " << r.findings_dropped << " more stores outside the loader's regions\n";
    if (r.kernel_mismatch) {
        auto& d = *r.kernel_mismatch;
        auto show = [](std::optional<uint8_t> b) {
            char buf[8];
            if (!b)
                return std::string("nothing");
            std::snprintf(buf, sizeof buf, "0x%02x", *b);
            return std::string(buf);
        };
        std::cerr << "board-sim: kernel differs at offset " << d.offset << ": expected " << show(d.expected)
                  << ", memory holds " << show(d.actual) << "\n";
    }
    if (!report_path.empty()) {
        std::ofstream out(report_path);
        out << board::report_json(r);
        if (!out) {
            std::cerr << "board-sim: " << report_path << ": cannot write the report\n";
            return exit_input;
        }
    }

    if (!profile_path.empty()) {
        try {
            board::write_text_file(profile_path, r.profile);
        } catch (const board::error& e) {
            std::cerr << "board-sim: " << e.what() << "\n";
            return exit_input;
        }
    }

    switch (r.outcome) {
    case board::run_outcome::exception:
    case board::run_outcome::unmapped: return exit_fault;
    case board::run_outcome::limit: return exit_limit;
    case board::run_outcome::uart_error: return exit_uart;
    default: break;
    }
    if (!r.findings.empty())
        return exit_findings;
    if (r.kernel_mismatch)
        return exit_mismatch;
    return exit_ok;
}
