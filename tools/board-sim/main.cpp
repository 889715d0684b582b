// board-sim IMAGE [options]: boots a boot image on the emulated board.
#include "board_sim.h"
#include "output_file.h"
#include "profile.h"

#include <cstring>
#include <iostream>
#include <memory>

namespace {

// The statuses are part of the command line's contract: help_text repeats the numbers by hand, so
// the two must change together. Statuses 1 to 6 come from a run that took place, 64 from an
// unusable command line, and 66 from a file that could not be used or written.
constexpr int exit_ok = 0, exit_fault = 1, exit_limit = 2, exit_uart = 3, exit_findings = 4,
              exit_mismatch = 5, exit_halt = 6, exit_usage = 64, exit_input = 66;

// Printed verbatim by --help. The defaults quoted in it are plain text and main does not set them,
// so a changed default has to be edited here as well.
const char* help_text = R"(usage: board-sim IMAGE [options]

Boots IMAGE (a boot image: an ELF file with one loadable segment) on an
emulated AR7XXX/AR9XXX board: a 24Kc core, RAM from physical 0 through
KSEG0 and KSEG1, the UART at 0xb8020000, and a boot ROM at 0xbfc00000 that
loads the segment, sets the registers and coprocessor 0 and jumps to the
entry in kernel mode. Bytes sent to the UART go to standard output; what
board-sim says goes to standard error and ends with one verdict line:
"OK: kernel entered at 0x80060000 after N instructions, a0=... a3=...,
kernel N bytes", or "FAILED: " with what stopped the run and the loader's
last message. Every value is checked before the run. No file name may be
"-": nothing is read from standard input, and standard output carries
the UART's bytes (./- names a file called -).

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
  --ram BYTES           RAM size from physical 0 (default 32M; K and M suffixes,
                        e.g. 64M or 0x4000000). An image needs at least the
                        RAM size that its build was made for (RAM_SIZE)
  --fill pattern|BYTE   what RAM holds before loading: a deterministic pattern
                        of non-zero bytes (default) or one byte value
  --lsr-busy N          the line status register answers N reads with THRE
                        (0x20) clear (0x00, 0x40, 0x9f, 0xdf) before each read
                        with it set (0x60, 0x20, 0x61); default 2

Ending the run (each is reported with the PC and why):
  the jump into the kernel: the PC reaches 0x80060000 after the loader has
  reached run_loader; a halt: a branch to itself, seen running; a stop
  address; an exception or an access where no memory is; the instruction
  limit; an access to the UART other than a 32-bit load of LSR (+0x14) or
  a 32-bit store to THR (+0x00), or a store to THR while it is not empty.
  Every run ends within the instruction limit.
  --stop-at ADDR|SYMBOL stop before executing ADDR (a symbol of the link ELF)
  --symbols FILE        the loader's first link (default: loader-link.elf
                        beside IMAGE); without it there are no watches or traces
  --max-insns N         instruction limit, at least 1 (default 5000000000);
                        every instruction after the boot ROM's jump counts
  --run-kernel          do not stop at the kernel's entry: note it and go on
                        until the kernel halts (as the sample kernel does),
                        which is then the success; a kernel that runs on
                        ends at the limit

Watches and traces (from the entry until the kernel's entry):
  every store outside the regions the loader may write is a finding:
  before run_loader the link range 0x81800000 up to bss_end; after it BSS,
  the stack but its top 16 bytes (the argument area above the first sp),
  lzma_workspace (sized by the properties byte of the payload that is
  booted) and the kernel area 0x80060000 up to 0x81800000. So is a call
  whose sp has lost the 8-byte alignment that run_loader was entered with.
  Every mtc0, ehb and sync of the loader is recorded with its instruction
  ordinal; the instruction count (the boot ROM's not included) is exact.
  --trace-cache         record the cache instructions (operation, address);
                        without --report a summary is printed

Output:
  --report FILE         write a JSON report: outcome, pc, why, registers,
                        cp0, instructions, UART words and log, the cache,
                        mtc0 and barrier traces, lowest sp, findings. Made
                        whole at the end or not at all; a symlink is
                        followed, a device or FIFO is written into
  --expect-kernel FILE  compare the unpacked kernel with FILE: its size (the
                        header's, or the bytes decoded for the all-ones
                        size) and every byte, at the kernel's entry (a run
                        that ends before it compares nothing and says so);
                        needs the loader's symbols
  --profile FILE        write where the instructions went to FILE: the count
                        per function of the link ELF (adding up to the run's
                        count) and the hottest blocks with their addresses
  --quiet               do not copy the UART's bytes to standard output
  --help                this text

Exit status:
  0   the kernel was entered (with --run-kernel: it halted), or the stop
      address was reached, with no finding and no difference
  1   exception or access where no memory is
  2   instruction limit reached
  3   UART error
  4   watch findings (the run itself succeeded)
  5   --expect-kernel found a difference (the run itself succeeded)
  6   the loader halted ("System halted!"): the boot failed
  64  bad command line, a value that makes no sense for IMAGE among them
      (--ram too small for it, --stop-at a symbol it does not have)
  66  IMAGE or another file unusable, or the report cannot be written
)";

// Thrown while the arguments are parsed and caught at the end of that step in main, which prints
// the message with a pointer to --help and returns 64.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses through board::parse_number, whose result can be wider than 32 bits, so the range is
// checked before the narrowing cast: 0xffffffff passes, while 0x100000000 is refused instead of
// becoming 0. The option's name in what starts the error message.
uint32_t number32(std::string_view text, const char* what)
{
    auto v = board::parse_number(text);
    if (!v || *v > UINT32_MAX)
        throw usage_error(std::string(what) + ": not a 32-bit number: " + std::string(text));
    return uint32_t(*v);
}

// Returns one piece more than there are separators, and empty pieces are kept: "1,2," gives "1",
// "2" and "", and an empty string gives one empty piece. Callers can therefore notice a stray
// comma. The pieces are views into s, so the text must outlive them; here it is argv, which lasts
// for the whole program.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
        size_t next = s.find(sep, at);
        // For the last piece next is npos, which makes the length huge; substr cuts it off at the
        // end of the string. When s ends with a separator, at equals the size, which substr still
        // accepts and answers with an empty view.
        out.push_back(s.substr(at, next - at));
        if (next == std::string_view::npos)
            return out;
        at = next + 1;
    }
}

using board::hex;

std::string show_byte(std::optional<uint8_t> b)
{
    char buf[8];
    if (!b)
        return "nothing";
    // Four characters and the terminator fit in the eight bytes, since a uint8_t prints as exactly
    // two hex digits.
    std::snprintf(buf, sizeof buf, "0x%02x", *b);
    return buf;
}

// The last lines that the loader printed (empty ones skipped), quoted,
// oldest first: the message and, at a halt, the halt's own.
std::string last_messages(std::string_view line, size_t count)
{
    // Every non-empty line is collected first and the last count of them are picked afterwards,
    // because which lines are last is known only at the end of the text.
    std::vector<std::string> lines;
    std::string current;
    // Ends the current line. A blank line leaves current empty and adds nothing, so "abc\r\n\r\n"
    // yields the single line "abc".
    auto flush = [&] {
        if (!current.empty())
            lines.push_back(current);
        current.clear();
    };
    for (char c : line) {
        if (c == '\n')
            flush();
        else if (c != '\r')
            current.push_back(c);
    }
    // The text may stop in the middle of a line, for example when a fault ends the run; without
    // this call that unfinished last line would be lost.
    flush();
    if (lines.empty())
        return "nothing on the console";
    std::string out;
    // The sizes are unsigned, so the subtraction is made only when there are more lines than
    // wanted: 5 lines with count 2 start at index 3, while 1 line with count 2 starts at 0 rather
    // than wrapping round.
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        if (!out.empty())
            out += " then ";
        out += "\"";
        // The bytes are taken as unsigned char so that 0x80 and above compare as large values and
        // print as two hex digits. With a signed char they would be negative and %02x would show
        // them sign-extended.
        for (unsigned char c : lines[i]) {
            // Control and non-ASCII bytes are written as escapes, 0x1b as \x1b for instance, so
            // that whatever the loader sent can neither break the one-line verdict nor steer the
            // terminal.
            if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
        out += "\"";
    }
    return out;
}

// Without --report a cache trace is summed up here.
void print_cache_summary(const board::result& r)
{
    size_t d = 0, i = 0;
    // The starting values are the wrong way round on purpose: the first address is at or below low
    // and at or above high, so it replaces both.
    uint32_t low = UINT32_MAX, high = 0;
    for (auto& c : r.cache_trace) {
        // Each comparison adds 0 or 1. Operations that match neither code are found by subtraction
        // when printing: 10 records with 6 of 0x15 and 3 of 0x10 leave 1 other.
        d += c.op == 0x15;
        i += c.op == 0x10;
        low = std::min(low, c.address);
        high = std::max(high, c.address);
    }
    std::cerr << "board-sim: cache trace: " << r.cache_trace.size() << " operations (" << d
              << " Hit_Writeback_Inv_D, " << i << " Hit_Invalidate_I, " << r.cache_trace.size() - d - i << " other)";
    // With an empty trace low and high still hold their starting values, which are no addresses,
    // so the range is left out.
    if (!r.cache_trace.empty())
        std::cerr << " on " << hex(low) << " to " << hex(high);
    // Only ehb is counted and every remaining barrier record is printed as sync. A further kind
    // added to barrier_record would need its own count here.
    size_t ehb = 0;
    for (auto& b : r.barrier_trace)
        ehb += b.what == board::barrier_record::kind::ehb;
    std::cerr << "; barriers: " << ehb << " ehb, " << r.barrier_trace.size() - ehb
              << " sync (--report FILE lists every record)\n";
}

} // namespace

// Works in fixed stages: parse the arguments into cfg, open the output files, build and run the
// machine, commit the outputs, print the details, then print the verdict. Errors in the first
// stages return at once; after the run nothing returns early, so the verdict line and the exit
// status are settled together at the end.
int main(int argc, char** argv)
{
    board::config cfg;
    // Echoing the UART is the default; --quiet sets the pointer back to null, and the newline
    // logic after the run tests the same pointer.
    cfg.uart_echo = stdout;
    std::string report_path;
    std::optional<std::string> expect_path;
    std::string profile_path;
    try {
        std::vector<std::string_view> args(argv + 1, argv + argc);
        for (size_t i = 0; i < args.size(); ++i) {
            std::string_view a = args[i];
            // Fetches the current option's value and moves i past it, so the loop does not see the
            // value as an argument of its own. It must be called once per option. A next argument
            // that begins with "--" counts as a missing value: "--report --quiet" is an error, not
            // a report named --quiet. A single dash gets through, which lets "-" reach its own
            // message below.
            auto value = [&]() -> std::string_view {
                if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
                    throw usage_error(std::string(a) + " needs a value");
                return args[++i];
            };
            if (a == "--help" || a == "-h") {
                // Help wins over everything after it, even a missing image, but a bad argument
                // before it has already thrown.
                std::cout << help_text;
                return exit_ok;
            } else if (a == "--load-addr") {
                cfg.load_address = number32(value(), "--load-addr");
            } else if (a == "--args") {
                auto parts = split(value(), ',');
                // Exactly four pieces are required because cfg.args is filled by position; "1,2,3"
                // and "1,2,3," plus a fifth value are refused instead of being padded or cut.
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
                    // Names are checked here so that a misspelt register is reported as a usage
                    // error before any machine exists. The split is at the first '=', so anything
                    // after it belongs to the number.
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
                    // Both prefixes, "status=" and "config=", are 7 characters long, hence the
                    // same substr(7) in the two branches. Either one may be given alone, and the
                    // other override then stays untouched.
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
                    // number32 accepts anything up to 32 bits, so the byte range needs its own
                    // test: 0xff is stored, while 0x100 would be cut to 0 by the cast.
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
                // parse_number is called directly because the limit may exceed 32 bits; number32
                // would refuse even the documented default of 5000000000. Zero is refused since
                // such a run could not execute anything.
                auto v = board::parse_number(value());
                if (!v || *v == 0)
                    throw usage_error("--max-insns: not a number of at least 1");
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
            } else if (a == "-") {
                // The lone dash has to be tested before the general "-" prefix below, which would
                // otherwise report it as an unknown option.
                throw usage_error("'-': IMAGE is not read from standard input; name a file (./- for a file called -)");
            } else if (a.starts_with("-")) {
                throw usage_error("unknown option " + std::string(a));
            } else if (cfg.image.empty()) {
                // An empty cfg.image doubles as the mark that no image has been seen yet, both
                // here and in the check after the loop. Options and the image may come in any
                // order.
                cfg.image = std::string(a);
            } else {
                throw usage_error("more than one image: " + std::string(a));
            }
        }
        if (cfg.image.empty())
            throw usage_error("no image given");
        // Nothing comes from standard input and standard output is the
        // UART's: "-" is no file name here.
        for (auto [option, path] : {std::pair{"--report", report_path}, {"--profile", profile_path},
                                    {"--expect-kernel", expect_path.value_or("")},
                                    {"--symbols", cfg.symbols.value_or("").string()}})
            if (path == "-")
                throw usage_error(std::string(option) + " -: standard input and output are not used for files; "
                                  "name a file (./- for a file called -)");
        // The file is read before the run, so a wrong path ends with status 66 at once and not
        // after billions of instructions.
        if (expect_path)
            cfg.expect_kernel = board::read_input_file(*expect_path);
    } catch (const usage_error& e) {
        std::cerr << "board-sim: " << e.what() << "\n(board-sim --help explains)\n";
        return exit_usage;
    } catch (const board::error& e) {
        std::cerr << "board-sim: " << e.what() << "\n";
        return exit_input;
    }

    // Everything that can be refused is refused before the run: the
    // options against the image (in the machine's set-up) and the report.
    board::result r;
    // Declared outside the try block because the files opened before the run are committed after
    // it. A null pointer means that the option was not given.
    std::unique_ptr<board::output_file> report, profile;
    try {
        if (!report_path.empty())
            report = std::make_unique<board::output_file>(report_path);
        if (!profile_path.empty())
            profile = std::make_unique<board::output_file>(profile_path);
        // The machine lives only inside this block; whatever is printed later has to come from r,
        // the result, or from cfg.
        board::machine m(cfg);
        r = m.run();
    } catch (const board::option_error& e) {
        std::cerr << "board-sim: " << e.what() << "\n";
        return exit_usage;
    } catch (const board::error& e) {
        std::cerr << "board-sim: " << e.what() << "\n";
        return exit_input;
    } catch (const std::exception& e) {
        // The handlers are tried from top to bottom, so this widest one must stay last. It covers
        // exceptions without a type of their own here, and names the image because their text may
        // not.
        std::cerr << "board-sim: " << cfg.image.string() << ": " << e.what() << "\n";
        return exit_input;
    }

    // A failed write is kept as text instead of returning at once, so that the findings and the
    // comparison are still printed; the verdict takes it up at the end.
    std::string output_error; // the report or the profile
    try {
        if (report)
            report->commit(board::report_json(r));
        if (profile)
            profile->commit(r.profile);
    } catch (const board::error& e) {
        output_error = e.what();
    }

    // The UART's bytes go through stdout's buffer and the messages through standard error.
    // Flushing first keeps the loader's output ahead of the messages when both reach the same
    // terminal.
    std::fflush(stdout);
    // If the echoed output stopped in mid-line, a newline is added so that the first message
    // starts on a line of its own. It goes to standard error because standard output must carry
    // the UART's bytes and nothing else.
    if (cfg.uart_echo && !r.line.empty() && r.line.back() != '\n' && r.line.back() != '\r')
        std::cerr << "\n";
    for (auto& n : r.notes)
        std::cerr << "board-sim: note: " << n << "\n";
    for (auto& f : r.findings)
        std::cerr << "board-sim: store outside the loader's regions: " << f.size << " bytes at " << hex(f.address)
                  << " from pc " << hex(f.pc) << "\n";
    // The list of findings does not hold every store when this counter is non-zero; the rest are
    // given as a number only.
    if (r.findings_dropped)
        std::cerr << "board-sim: ... and " << r.findings_dropped << " more stores outside the loader's regions\n";
    for (auto& c : r.misaligned_calls)
        std::cerr << "board-sim: call at " << hex(c.pc) << " with sp " << hex(c.sp)
                  << ": not 8-byte aligned as at run_loader's entry\n";
    // With --report the trace is in the file, so the summary would be a repetition.
    if (cfg.trace_cache && report_path.empty())
        print_cache_summary(r);
    const std::string kernel_text =
        r.kernel_size ? "kernel " + std::to_string(*r.kernel_size) + " bytes" : std::string("kernel size unknown");
    if (cfg.expect_kernel) {
        // A missing comparison is only reported and does not change the status: a run that reaches
        // its --stop-at address before the kernel still ends with 0.
        if (!r.kernel_entry_seen) {
            std::cerr << "board-sim: kernel not compared with " << *expect_path
                      << ": the run ended before the kernel's entry\n";
        } else if (!r.kernel_mismatch) {
            std::cerr << "board-sim: kernel matches " << *expect_path << " (" << cfg.expect_kernel->size() << " bytes)\n";
        } else if (auto& d = *r.kernel_mismatch; d.expected && d.actual) {
            // Both bytes exist, so the contents differ at this offset.
            std::cerr << "board-sim: kernel differs from " << *expect_path << " at offset " << d.offset
                      << ": expected " << show_byte(d.expected) << ", memory holds " << show_byte(d.actual) << "\n";
        } else {
            // At least one side has no byte to show, so the difference is described by the two
            // sizes. A non-zero offset means that the contents agreed up to the point where one of
            // them ended; at offset 0 there is no common part to mention.
            std::cerr << "board-sim: kernel differs from " << *expect_path << ": the kernel is "
                      << (r.kernel_size ? std::to_string(*r.kernel_size) + " bytes" : std::string("of unknown size"))
                      << ", " << *expect_path << " has " << cfg.expect_kernel->size()
                      << (d.offset ? " (the same bytes up to there)" : "") << "\n";
        }
    }

    // The verdict: one line, last.
    const bool halted_in_kernel = r.outcome == board::run_outcome::halt && r.kernel_entry_seen;
    // The first problem found sets the status, in the order run outcome, findings, kernel
    // difference; the later tests look for exit_ok so that they do not hide an earlier cause. Only
    // an unwritten output replaces whatever was set.
    int status = exit_ok;
    std::string failure;
    // There is no default case: an outcome added to run_outcome without a case here would keep
    // exit_ok and be reported as success.
    switch (r.outcome) {
    case board::run_outcome::kernel_entry:
    case board::run_outcome::stop: break;
    case board::run_outcome::halt:
        // A halt after the kernel's entry is the success that --run-kernel waits for; before the
        // entry it is the loader giving up. The comma keeps both assignments under the unbraced
        // if, here and in the tests below.
        if (!halted_in_kernel)
            status = exit_halt, failure = "the loader halted at " + hex(r.pc);
        break;
    case board::run_outcome::exception:
    case board::run_outcome::unmapped: status = exit_fault, failure = r.why; break;
    case board::run_outcome::limit: status = exit_limit, failure = r.why + " at " + hex(r.pc); break;
    case board::run_outcome::uart_error: status = exit_uart, failure = "UART error at " + hex(r.pc) + ": " + r.why; break;
    }
    // Stays empty when the kernel was not reached. The text is built once because the success line
    // and the failure line both use it.
    std::string entered;
    if (r.kernel_entry_seen) {
        entered = "kernel entered at " + hex(board::kernel_entry_address) + " after " +
                  std::to_string(r.kernel_entry_instructions.value_or(0)) + " instructions";
        if (r.kernel_args) {
            auto& a = *r.kernel_args;
            entered += ", a0=" + hex(a[0]) + " a1=" + hex(a[1]) + " a2=" + hex(a[2]) + " a3=" + hex(a[3]);
        }
        entered += ", " + kernel_text;
    }
    // Findings count only for a run that otherwise succeeded. After an exception, for example, the
    // status stays 1 and the findings appear just in the lines above.
    if (status == exit_ok && (!r.findings.empty() || !r.misaligned_calls.empty()))
        status = exit_findings, failure = "the loader broke its stack or store rules (above)";
    if (status == exit_ok && r.kernel_mismatch)
        status = exit_mismatch, failure = "the kernel differs from " + *expect_path;
    // Overrides even a failed run, because a caller that relies on the report must learn that it
    // is not there. The run's own reason is then missing from the verdict, though the lines
    // printed above it remain.
    if (!output_error.empty())
        status = exit_input, failure = "an output was not written: " + output_error;

    std::cerr << "board-sim: ";
    if (status == exit_ok) {
        if (r.outcome == board::run_outcome::stop)
            std::cerr << "OK: stopped at " << *cfg.stop_at << " (" << hex(r.pc) << ") after " << r.instructions
                      << " instructions" << (entered.empty() ? "" : "; " + entered);
        else
            std::cerr << "OK: " << entered;
        // Follows the entry text, so with --run-kernel the line carries two counts: the
        // instructions up to the kernel's entry, and those up to its halt.
        if (halted_in_kernel)
            std::cerr << "; it halted at " << hex(r.pc) << " after " << r.instructions << " instructions";
    } else {
        std::cerr << "FAILED: " << failure;
        // The count is left out for the other failures: findings, differences and unwritten
        // outputs are not tied to the point where the run stopped.
        if (status == exit_halt || status == exit_fault || status == exit_uart)
            std::cerr << " after " << r.instructions << " instructions";
        // Once the kernel was entered the entry details say more than the console; before that the
        // loader's last two lines usually tell why it stopped, the second being the halt message
        // if it halted.
        if (r.kernel_entry_seen)
            std::cerr << "; " << entered;
        else
            std::cerr << "; the loader's last message: " << last_messages(r.line, 2);
    }
    std::cerr << "\n";
    return status;
}
