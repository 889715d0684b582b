// The emulated board. Speed matters (a 16 MiB kernel is some 1.5 billion
// guest instructions), so nothing hooks every instruction:
//  - the count comes from a block hook (block size / 4), corrected when a
//    run ends inside a block;
//  - the instructions of interest (mtc0, mfc0, cache, barriers, calls,
//    frame allocations) are found by scanning the loader's code, and only
//    those addresses get code hooks; each hook checks that the instruction
//    about to run is the one found, so an image that differs from its
//    symbol file is traced by what it runs;
//  - a halt is a branch to itself seen running: at the start of a block,
//    which its first repetition is;
//  - watches are one write hook; Unicorn keeps the fast path for loads.
// Unicorn updates the PC only at block boundaries, so the PC of a memory
// access is found by decoding the current block (mips_decode.h).
#include "board_sim.h"

#include "boot/payload_rules.h"
#include "elf_file.h"
#include "mips_decode.h"
#include "profile.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace board {
namespace {

constexpr uint32_t rom_size = 0x1000;
constexpr uint32_t probe_offset = 0x800;
constexpr uint32_t uart_block_size = 0x1000;
constexpr uint32_t kernel_area_end = link_base_address;
constexpr uint32_t max_ram_size = 0x18000000; // 384 MiB: below the devices at physical 0x18000000

constexpr const char* gpr_names[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

bool in_kseg01(uint32_t a) { return a >= 0x80000000u && a < 0xc0000000u; }
uint32_t physical(uint32_t a) { return in_kseg01(a) ? (a & 0x1fffffffu) : a; }
// KSEG1 addresses compared as their KSEG0 twins.
uint32_t canonical(uint32_t a) { return (a >= 0xa0000000u && a < 0xc0000000u) ? a - 0x20000000u : a; }

std::string_view exception_name(uint32_t intno)
{
    // Unicorn's MIPS exception numbers.
    switch (intno) {
    case 12: return "address error on load or fetch";
    case 13: return "address error on store";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    case 26: return "TLB miss on load or fetch";
    case 27: return "TLB miss on store";
    default: return "exception";
    }
}

void check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK)
        throw error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

} // namespace

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string_view to_string(barrier_record::kind k)
{
    return k == barrier_record::kind::ehb ? "ehb" : "sync";
}

std::string_view to_string(run_outcome o)
{
    switch (o) {
    case run_outcome::kernel_entry: return "kernel_entry";
    case run_outcome::halt: return "halt";
    case run_outcome::stop: return "stop";
    case run_outcome::exception: return "exception";
    case run_outcome::unmapped: return "unmapped";
    case run_outcome::limit: return "limit";
    case run_outcome::uart_error: return "uart_error";
    }
    return "?";
}

std::optional<unsigned> register_number(std::string_view name)
{
    for (unsigned i = 0; i < 32; ++i)
        if (name == gpr_names[i])
            return i;
    if (name == "s8")
        return 30;
    if (name.size() >= 2 && name[0] == 'r') {
        auto n = parse_number(name.substr(1));
        if (n && *n < 32)
            return unsigned(*n);
    }
    return std::nullopt;
}

std::string_view register_name(unsigned number) { return number < 32 ? gpr_names[number] : "?"; }

uint32_t result::reg(std::string_view name) const
{
    auto n = register_number(name);
    if (!n)
        throw error("unknown register " + std::string(name));
    return gpr[*n];
}

std::optional<uint64_t> parse_number(std::string_view t)
{
    if (t.empty())
        return std::nullopt;
    uint64_t scale = 1;
    if (t.back() == 'K' || t.back() == 'k')
        scale = 1024, t.remove_suffix(1);
    else if (t.back() == 'M' || t.back() == 'm')
        scale = 1024 * 1024, t.remove_suffix(1);
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        base = 16, t.remove_prefix(2);
    if (t.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
        if (c == '_')
            continue;
        if (d >= base)
            return std::nullopt;
        if (v > (UINT64_MAX - d) / base)
            return std::nullopt;
        v = v * base + d;
    }
    if (v > UINT64_MAX / scale)
        return std::nullopt;
    return v * scale;
}

// One thing to do when execution reaches an address.
struct action {
    enum class kind { run_loader, kernel_entry, stop, mtc0, mfc0, mfc0_apply, cache, barrier, call, frame } what;
    bool early_only = false; // a copy in the image as loaded: only before relocation
    uint32_t word = 0;       // the instruction, where it matters: it must be the one that runs
    uint32_t value = 0;      // frame size, or the value an mfc0 reads
};

struct machine::impl {
    struct site {
        impl* owner;
        uint32_t address;
        std::vector<action> actions;
    };

    config cfg;
    std::unique_ptr<uc_engine, decltype(&uc_close)> uc{nullptr, &uc_close};
    std::unique_ptr<uint8_t, decltype(&std::free)> ram{nullptr, &std::free};
    uint32_t ram_size = 0;

    elf_file image;
    std::optional<elf_file> link;
    uint32_t load = 0, entry_pc = 0, image_bytes = 0;

    // The loader's link-time symbols, when the link ELF is there.
    bool have_symbols = false;
    uint32_t link_base = link_base_address, code_end = 0, run_loader = 0, payload_start = 0;
    uint32_t bss_start = 0, bss_end = 0, stack_top = 0, workspace_end = 0;
    // The o32 argument area above the initial sp: nothing writes it.
    uint32_t argument_area = 0;

    std::unordered_map<uint32_t, site> sites;
    uc_hook write_hook = 0;
    std::unique_ptr<block_profile> profile; // with cfg.profile only

    // Run state.
    bool ran = false;
    result r;
    bool finished = false;
    int phase = 0; // 0: before run_loader; 1: the loader at link_base; 2: the kernel
    uint64_t counted = 0;
    // The boot ROM's own program runs once, first, and is not counted;
    // any later block in the ROM is.
    uint32_t rom_next = rom_base, rom_program_end = rom_base;
    bool probing = false;
    bool probe_left = false; // a branch pending at the run's end took the probe elsewhere
    std::optional<uint32_t> loader_sp;   // sp at run_loader's entry
    uint32_t kernel_written = 0;         // one past the highest kernel-area byte stored, from 0x80060000
    uint32_t block_start = 0, block_end = 0;
    std::optional<uint32_t> limit_block; // the block that the limit falls inside, stopped before it ran
    uint32_t stores_in_block = 0;
    std::optional<uint32_t> limit_at;
    uint64_t kernel_entry_hits = 0;
    uint64_t lsr_reads = 0;
    bool thr_empty = true;
    struct { bool armed = false; uint32_t at = 0; unsigned reg = 0; uint32_t value = 0; } pending_read;
    std::optional<uc_mem_type> unmapped_type;
    uint32_t unmapped_address = 0;
    int unmapped_size = 0;

    explicit impl(const config& c) : cfg(c), image(c.image) {}

    uint8_t* host(uint32_t address, uint32_t length) const
    {
        uint32_t p = physical(address);
        if (!in_kseg01(address) || p > ram_size || length > ram_size - p)
            return nullptr;
        return ram.get() + p;
    }
    uint32_t word_at(uint32_t address) const
    {
        const uint8_t* h = host(address, 4);
        return h ? uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3] : 0;
    }
    uint32_t gpr(unsigned n) const
    {
        uint32_t v = 0;
        if (n)
            uc_reg_read(uc.get(), UC_MIPS_REG_0 + int(n), &v);
        return v;
    }
    void set_gpr(unsigned n, uint32_t v)
    {
        if (n)
            uc_reg_write(uc.get(), UC_MIPS_REG_0 + int(n), &v);
    }

    uint64_t count_at(uint32_t pc) const
    {
        if (pc >= block_start && pc < block_end)
            return counted - (block_end - pc) / 4;
        return counted;
    }

    void finish(run_outcome o, uint32_t pc, std::string why, std::optional<uint64_t> count = {})
    {
        if (finished)
            return;
        finished = true;
        r.outcome = o;
        r.pc = pc;
        r.why = std::move(why);
        r.instructions = count ? *count : count_at(pc);
        uc_emu_stop(uc.get());
    }

    // The instruction of the current block that made an access: Unicorn
    // syncs the registers before each access, so the effective address
    // computed from them now is the one the instruction used.
    uint32_t locate_access(uint32_t address, bool store) const
    {
        for (uint32_t pc = block_start; pc < block_end; pc += 4) {
            uint32_t w = word_at(pc);
            auto a = mips::access_of(w);
            if (!a || a->store != store)
                continue;
            uint32_t ea = gpr(mips::rs(w)) + uint32_t(mips::simm16(w));
            if (ea == address || (a->partial && (ea & ~3u) == (address & ~3u)))
                return pc;
        }
        return block_start;
    }

    // A store: the n-th store instruction of the block, n counted by the
    // write hook; by its address when the count is not there.
    uint32_t locate_store(uint32_t address) const
    {
        uint32_t n = 0;
        if (write_hook)
            for (uint32_t pc = block_start; pc < block_end; pc += 4) {
                auto a = mips::access_of(word_at(pc));
                if (a && a->store && ++n == stores_in_block)
                    return pc;
            }
        return locate_access(address, true);
    }

    uint32_t locate_exception(uint32_t intno) const
    {
        for (uint32_t pc = block_start; pc < block_end; pc += 4) {
            uint32_t w = word_at(pc);
            unsigned op = mips::opcode(w), funct = w & 0x3f;
            switch (intno) {
            case 17: if (op == 0 && funct == 0x0c) return pc; break;
            case 18: if (op == 0 && funct == 0x0d) return pc; break;
            case 22: if ((op == 0 && funct >= 0x30 && funct <= 0x36) || (op == 1 && mips::rt(w) >= 8 && mips::rt(w) <= 14)) return pc; break;
            case 12: case 13: case 26: case 27:
                if (auto a = mips::access_of(w)) {
                    uint32_t ea = gpr(mips::rs(w)) + uint32_t(mips::simm16(w));
                    bool misaligned = !a->partial && (ea & (a->size - 1));
                    bool mapped = !in_kseg01(ea);
                    if (misaligned || mapped)
                        return pc;
                }
                break;
            default: break;
            }
        }
        return block_start;
    }

    bool store_allowed(uint32_t address, uint32_t size) const
    {
        uint64_t a = canonical(address), end = a + size;
        auto inside = [&](uint64_t lo, uint64_t hi) { return a >= lo && end <= hi; };
        if (phase == 0)
            return inside(link_base, bss_end);
        return inside(kernel_entry_address, kernel_area_end) || inside(bss_start, argument_area) ||
               inside(stack_top, workspace_end);
    }

    uint32_t lsr_next()
    {
        static constexpr uint32_t busy[] = {0x00, 0x40, 0x9f, 0xdf};
        static constexpr uint32_t ready[] = {0x60, 0x20, 0x61};
        uint64_t period = uint64_t(cfg.lsr_busy) + 1, k = lsr_reads++;
        uint64_t pos = k % period, round = k / period;
        if (pos < cfg.lsr_busy)
            return busy[(round + pos) % 4];
        return ready[round % 3];
    }

    void uart_error(uint32_t pc, std::string why)
    {
        finish(run_outcome::uart_error, pc, std::move(why), counted);
    }

    // --- set-up -----------------------------------------------------------

    void open_engine()
    {
        uc_engine* e = nullptr;
        check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &e), "open");
        uc.reset(e);
        check(uc_ctl_set_cpu_model(e, UC_CPU_MIPS32_24KC), "CPU model");

        if (cfg.ram_size < 0x10000 || cfg.ram_size > max_ram_size || cfg.ram_size % 0x1000)
            throw option_error("--ram " + hex(cfg.ram_size) + ": must be a multiple of 4 KiB from 64 KiB up to 384 MiB");
        if (cfg.max_instructions == 0)
            throw option_error("--max-insns 0: the limit must allow at least one instruction");
        ram_size = cfg.ram_size;
        ram.reset(static_cast<uint8_t*>(std::aligned_alloc(0x1000, ram_size)));
        if (!ram)
            throw error("cannot allocate " + std::to_string(ram_size) + " bytes of RAM");
        if (cfg.ram_fill) {
            std::memset(ram.get(), *cfg.ram_fill, ram_size);
        } else {
            // Real RAM holds garbage; every byte here is non-zero so that a
            // missing clear or copy shows.
            for (uint32_t i = 0; i < ram_size; ++i)
                ram.get()[i] = uint8_t(0x80 | ((i * 37u + (i >> 8) * 11u + (i >> 16)) & 0x7f));
        }
        check(uc_mem_map_ptr(e, 0, ram_size, UC_PROT_ALL, ram.get()), "map RAM");
        check(uc_mem_map(e, physical(rom_base), rom_size, UC_PROT_ALL), "map boot ROM");
        check(uc_mmio_map(e, uart_base_physical, uart_block_size, &impl::uart_read, this,
                          &impl::uart_write, this), "map UART");
    }

    void load_image()
    {
        const auto& segs = image.segments();
        if (segs.empty())
            throw error(cfg.image.string() + ": no loadable segment");
        uint32_t base = segs.front().vaddr;
        load = cfg.load_address.value_or(base);
        if (cfg.load_address && (load % 4 || !in_kseg01(load)))
            throw option_error("--load-addr " + hex(load) + ": must be a multiple of 4 in KSEG0 or KSEG1 "
                               "(0x80000000 up to 0xbfffffff)");
        uint32_t offset = load - base;
        bool entry_loaded = false;
        for (auto& s : segs) {
            uint32_t at = s.vaddr + offset;
            uint8_t* h = host(at, s.memsz);
            if (!h) {
                std::string where = "the segment at " + hex(at) + " (" + std::to_string(s.memsz) + " bytes)";
                if (cfg.load_address)
                    throw option_error("--load-addr " + hex(load) + ": " + where + " would not lie in RAM" + ram_hint());
                if (in_kseg01(at) && in_kseg01(at + s.memsz - 1))
                    throw option_error(cfg.image.string() + ": " + where + " lies past the end of RAM" + ram_hint());
                throw error(cfg.image.string() + ": " + where + " does not lie in RAM through KSEG0 or KSEG1");
            }
            uint32_t entry_at = image.entry() + offset;
            entry_loaded |= entry_at - at < std::max<uint32_t>(s.memsz, 1);
            std::memcpy(h, s.bytes.data(), s.bytes.size());
            std::memset(h + s.bytes.size(), 0, s.memsz - s.bytes.size());
            image_bytes = std::max(image_bytes, s.vaddr - base + s.memsz);
        }
        entry_pc = image.entry() + offset;
        if (!entry_loaded)
            throw error(cfg.image.string() + ": the entry " + hex(image.entry()) +
                        " lies outside its loadable segments");
    }

    // For an image that needs more RAM than the board has.
    std::string ram_hint() const
    {
        std::string size = ram_size % (1u << 20) ? std::to_string(ram_size >> 10) + " KiB"
                                                 : std::to_string(ram_size >> 20) + " MiB";
        return "; the board has " + size + " of RAM (--ram " + hex(ram_size) +
               "): an image needs the RAM size that its build was made for: --ram SIZE (make run RAM_SIZE=SIZE)";
    }

    void read_symbols()
    {
        std::filesystem::path p = cfg.symbols ? *cfg.symbols : cfg.image.parent_path() / "loader-link.elf";
        std::error_code ec;
        if (!cfg.symbols && !std::filesystem::is_regular_file(p, ec)) {
            if (cfg.expect_kernel)
                throw option_error("--expect-kernel needs the loader's symbols, to know the kernel's size: no " +
                                   p.string() + " (give it with --symbols FILE)");
            r.notes.push_back("no " + p.string() + ": no watches, traces or symbols");
            return;
        }
        link.emplace(p);
        auto need = [&](const char* name) {
            auto v = link->symbol(name);
            if (!v)
                throw error(p.string() + ": no symbol " + name);
            return *v;
        };
        link_base = need("link_base");
        code_end = need("code_end");
        run_loader = need("run_loader");
        bss_start = need("bss_start");
        bss_end = need("bss_end");
        stack_top = need("stack_top");
        payload_start = need("payload_start");
        argument_area = stack_top - 16;
        workspace_end = stack_top; // sized at run_loader's entry, from the payload that is there
        have_symbols = true;

        // The link range, BSS and stack must be in RAM whatever the payload.
        if (uint64_t(physical(stack_top)) > ram_size)
            throw option_error(cfg.image.string() + ": needs RAM up to physical " + hex(physical(stack_top)) +
                               " (its stack's top)" + ram_hint());
    }

    // run_loader is about to read the payload header: the properties byte
    // sizes the workspace that the decoder may write, and the size tells
    // how large the kernel is.
    void read_payload_header()
    {
        const uint8_t* h = host(payload_start, 13);
        if (!h)
            return;
        r.payload_properties = h[0];
        r.header_kernel_size = uint32_t(h[5]) | uint32_t(h[6]) << 8 | uint32_t(h[7]) << 16 | uint32_t(h[8]) << 24;
        if (h[0] < lzma_props_limit) {
            uint32_t lc = h[0] % 9, lp = (h[0] % 45) / 9;
            workspace_end = stack_top + 4 * lzma_workspace_words(lc, lp);
        }
    }

    void add_action(uint32_t address, action a)
    {
        auto [it, fresh] = sites.try_emplace(address, site{this, address, {}});
        it->second.actions.push_back(a);
    }

    void plan_hooks()
    {
        add_action(kernel_entry_address, {action::kind::kernel_entry});
        if (cfg.stop_at) {
            uint32_t at;
            if (auto n = parse_number(*cfg.stop_at); n && *n <= UINT32_MAX)
                at = uint32_t(*n);
            else if (auto s = link ? link->symbol(*cfg.stop_at) : std::nullopt)
                at = *s;
            else
                throw option_error("--stop-at " + *cfg.stop_at + ": neither an address nor a symbol of " +
                                   (link ? "the link ELF" : "a link ELF (there is none)"));
            if (at % 4)
                throw option_error("--stop-at " + *cfg.stop_at + ": " + hex(at) + " is not a multiple of 4");
            add_action(at, {action::kind::stop});
        }
        if (!have_symbols)
            return;
        add_action(run_loader, {action::kind::run_loader});

        uint32_t text_addr = 0;
        auto text = link->section_bytes(".text", &text_addr);
        const bool moved = load != link_base;
        for (uint32_t a = link_base; a + 4 <= code_end; a += 4) {
            if (a < text_addr || a - text_addr + 4 > text.size())
                continue;
            size_t k = a - text_addr;
            uint32_t w = uint32_t(text[k]) << 24 | uint32_t(text[k + 1]) << 16 | uint32_t(text[k + 2]) << 8 | text[k + 3];
            auto both = [&](action act, bool next = false) {
                uint32_t off = (a - link_base) + (next ? 4 : 0);
                add_action(link_base + off, act);
                if (moved) {
                    act.early_only = true;
                    add_action(load + off, act);
                }
            };
            if (mips::is_mtc0(w))
                both({action::kind::mtc0, false, w});
            if (mips::is_mfc0(w) && mips::cp0_sel(w) == 0) {
                std::optional<uint32_t> v;
                if (mips::rd(w) == 12)
                    v = cfg.cp0_read_status;
                if (mips::rd(w) == 16)
                    v = cfg.cp0_read_config;
                if (v) {
                    both({action::kind::mfc0, false, w, *v});
                    both({action::kind::mfc0_apply, false, w, *v}, true);
                }
            }
            if (mips::is_cache(w) && cfg.trace_cache)
                both({action::kind::cache, false, w});
            if (mips::is_ehb(w) || mips::is_sync(w))
                both({action::kind::barrier, false, w});
            if (mips::is_call(w) && a + 8 <= code_end && k + 8 <= text.size()) {
                // The delay slot runs before the callee: its sp change counts.
                uint32_t slot = uint32_t(text[k + 4]) << 24 | uint32_t(text[k + 5]) << 16 |
                                uint32_t(text[k + 6]) << 8 | text[k + 7];
                both({action::kind::call, false, w, uint32_t(mips::sp_adjustment(slot).value_or(0))});
            }
            if (auto n = mips::frame_allocation(w))
                both({action::kind::frame, false, w, *n});
        }
    }

    void install_hooks()
    {
        uc_engine* e = uc.get();
        uc_hook h;
        check(uc_hook_add(e, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&impl::on_block), this, 1, 0), "block hook");
        check(uc_hook_add(e, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&impl::on_interrupt), this, 1, 0), "interrupt hook");
        check(uc_hook_add(e, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&impl::on_unmapped), this, 1, 0), "unmapped hook");
        check(uc_hook_add(e, &write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&impl::on_write), this, 1, 0),
              "write hook");
        for (auto& [address, s] : sites)
            check(uc_hook_add(e, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&impl::on_code), &s, address, address),
                  "code hook");
    }

    // The boot ROM: Status and Config as asked, every register but zero
    // and t9, then a jump through t9 to the entry.
    void write_rom()
    {
        std::vector<uint32_t> w;
        auto li = [&](unsigned reg, uint32_t v) {
            w.push_back(0x3c000000u | reg << 16 | v >> 16);              // lui
            w.push_back(0x34000000u | reg << 21 | reg << 16 | (v & 0xffff)); // ori
        };
        auto mtc0 = [&](unsigned reg, unsigned cp0) { w.push_back(0x40800000u | reg << 16 | cp0 << 11); };
        const uint32_t ehb = 0x000000c0, nop = 0;
        if (cfg.status) {
            li(mips::reg_t9, *cfg.status);
            mtc0(mips::reg_t9, 12);
            w.push_back(ehb);
        }
        if (cfg.config0) {
            li(mips::reg_t9, *cfg.config0);
            mtc0(mips::reg_t9, 16);
            w.push_back(ehb);
        }
        std::array<uint32_t, 32> values{};
        for (unsigned i = 1; i < 32; ++i)
            values[i] = default_register_value(i);
        for (unsigned i = 0; i < 4; ++i)
            values[4 + i] = cfg.args[i];
        for (auto& [name, v] : cfg.regs) {
            auto n = register_number(name);
            if (!n || *n == 0 || *n == mips::reg_t9)
                throw option_error("--regs: " + name + (n ? " cannot be set (zero is zero; t9 carries the entry address)"
                                                          : " is not a register name"));
            values[*n] = v;
        }
        for (unsigned i = 1; i < 32; ++i)
            if (i != mips::reg_t9)
                li(i, values[i]);
        li(mips::reg_t9, entry_pc);
        w.push_back(0x03200008u); // jr t9
        w.push_back(nop);
        rom_program_end = rom_base + uint32_t(w.size()) * 4;

        // The probe: coprocessor 0 read back into t0-t6, after a nop that
        // is the delay slot of a branch that the run may have left pending.
        std::vector<uint32_t> probe{nop};
        for (unsigned k = 0; unsigned cp0 : {12u, 13u, 16u, 9u, 11u, 18u, 19u})
            probe.push_back(0x40000000u | (8 + k++) << 16 | cp0 << 11);
        probe.push_back(nop);
        if (w.size() * 4 > probe_offset)
            throw error("boot ROM program too long");
        auto put = [&](uint32_t at, const std::vector<uint32_t>& words) {
            std::vector<uint8_t> b;
            for (uint32_t x : words)
                b.insert(b.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
            check(uc_mem_write(uc.get(), physical(at), b.data(), b.size()), "write boot ROM");
        };
        put(rom_base, w);
        put(rom_base + probe_offset, probe);
        probe_end = rom_base + probe_offset + uint32_t(probe.size() - 1) * 4;
    }
    uint32_t probe_end = 0;

    // --- hooks ------------------------------------------------------------

    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user)
    {
        auto* m = static_cast<impl*>(user);
        uint32_t a = uint32_t(address);
        if (m->probing && (a < rom_base + probe_offset || a > m->probe_end)) {
            m->probe_left = true; // to a pending branch's target: stopped before it runs
            uc_emu_stop(m->uc.get());
            return;
        }
        if (m->finished)
            return;
        if (m->rom_next < m->rom_program_end && a == m->rom_next) {
            m->rom_next = a + size; // the boot ROM's program, in its one pass
            return;
        }
        m->rom_next = m->rom_program_end;
        uint64_t n = size / 4;
        if (mips::is_self_branch(m->word_at(a), a)) {
            // Reached again: when it ran first inside the block just run,
            // that pass and its delay slot are not counted.
            m->finish(run_outcome::halt, a, "halt: branch to itself at " + hex(a));
            return;
        }
        m->block_start = m->block_end = a; // not yet entered
        m->stores_in_block = 0;
        if (m->counted + n > m->cfg.max_instructions) {
            if (m->counted < m->cfg.max_instructions && !m->limit_block) {
                m->limit_block = a; // run() runs the rest of the way
                uc_emu_stop(m->uc.get());
            } else if (m->counted < m->cfg.max_instructions) // run() could not cut it at the limit
                m->finish(run_outcome::exception, a, "emulation error: the block at " + hex(a) +
                          " was not cut at the instruction limit inside it");
            else if (m->sites.count(a))
                m->limit_at = a; // the site may end the run first (a kernel entry, a stop)
            else
                m->finish(run_outcome::limit, a, m->limit_why());
            return;
        }
        m->counted += n;
        m->block_end = a + size;
        if (m->profile)
            m->profile->count(a, size, m->phase);
    }

    static void on_code(uc_engine*, uint64_t, uint32_t, void* user)
    {
        auto* s = static_cast<site*>(user);
        impl* m = s->owner;
        if (m->finished)
            return;
        const uint32_t a = s->address;
        for (auto& act : s->actions)
            if (!m->finished && !(act.early_only && m->phase != 0))
                m->control(act, a);
        if (!m->finished && m->limit_at == a)
            m->finish(run_outcome::limit, a, m->limit_why());
        m->limit_at.reset();
        if (m->finished || m->phase == 2)
            return;
        const uint32_t running = m->word_at(a);
        for (auto& act : s->actions)
            if (!(act.early_only && m->phase != 0) && (act.what == action::kind::mfc0_apply || act.word == running))
                m->trace(act, a);
    }

    std::string limit_why() const
    {
        return "instruction limit " + std::to_string(cfg.max_instructions) + " reached";
    }

    // The actions that may end the run, before anything is recorded.
    void control(const action& act, uint32_t a)
    {
        impl* m = this;
        {
            switch (act.what) {
            case action::kind::run_loader:
                if (m->phase == 0) {
                    m->phase = 1;
                    m->loader_sp = m->gpr(mips::reg_sp);
                    m->read_payload_header();
                }
                break;
            case action::kind::kernel_entry:
                ++m->kernel_entry_hits;
                if (m->phase == 1 || (!m->have_symbols && (m->load != kernel_entry_address || m->kernel_entry_hits > 1))) {
                    m->phase = 2;
                    m->r.kernel_entry_seen = true;
                    m->r.kernel_entry_instructions = m->count_at(a);
                    m->r.kernel_args = {m->gpr(4), m->gpr(5), m->gpr(6), m->gpr(7)};
                    if (m->write_hook) {
                        uc_hook_del(m->uc.get(), m->write_hook); // watches end here
                        m->write_hook = 0;
                    }
                    if (!m->cfg.run_kernel)
                        m->finish(run_outcome::kernel_entry, a, "kernel entry: jump to " + hex(a));
                }
                break;
            case action::kind::stop:
                m->finish(run_outcome::stop, a, "stop address " + (m->cfg.stop_at ? *m->cfg.stop_at : hex(a)));
                break;
            default:
                break;
            }
        }
    }

    void trace(const action& act, uint32_t a)
    {
        const uint32_t w = act.word;
        switch (act.what) {
        case action::kind::mtc0:
            r.mtc0_trace.push_back({mips::rd(w), mips::cp0_sel(w), gpr(mips::rt(w)), a, count_at(a)});
            break;
        case action::kind::barrier:
            r.barrier_trace.push_back(
                {mips::is_ehb(w) ? barrier_record::kind::ehb : barrier_record::kind::sync, a, count_at(a)});
            break;
        case action::kind::call: {
            // o32 keeps sp 8-byte aligned at calls; the loader's memory map
            // may start it at 4 mod 8, so what is checked is that no frame
            // has lost the alignment that start-up gave.
            uint32_t sp = gpr(mips::reg_sp) + act.value;
            if (loader_sp && (sp - *loader_sp) % 8 && r.misaligned_calls.size() < result::findings_kept)
                r.misaligned_calls.push_back({a, sp});
            break;
        }
        case action::kind::mfc0:
            pending_read = {true, a + 4, mips::rt(w), act.value};
            break;
        case action::kind::mfc0_apply:
            if (pending_read.armed && pending_read.at == a)
                set_gpr(pending_read.reg, pending_read.value);
            pending_read.armed = false;
            break;
        case action::kind::cache:
            r.cache_trace.push_back({mips::rt(w), gpr(mips::rs(w)) + uint32_t(mips::simm16(w)), a, count_at(a)});
            break;
        case action::kind::frame: {
            uint32_t sp = gpr(mips::reg_sp) - act.value;
            if (!r.lowest_sp || sp < *r.lowest_sp)
                r.lowest_sp = sp;
            break;
        }
        default: break;
        }
    }

    static void on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user)
    {
        auto* m = static_cast<impl*>(user);
        uint32_t a = uint32_t(address);
        ++m->stores_in_block;
        if (m->phase == 2 || m->finished || !m->have_symbols)
            return;
        uint32_t p = physical(a);
        if (in_kseg01(a) && p >= uart_base_physical && p < uart_base_physical + uart_block_size)
            return; // the UART checks its own accesses
        if (m->phase == 1) {
            uint64_t c = canonical(a);
            if (c >= kernel_entry_address && c < kernel_area_end)
                m->kernel_written = std::max(m->kernel_written, uint32_t(std::min<uint64_t>(
                    c + uint32_t(size), kernel_area_end) - kernel_entry_address));
        }
        if (m->store_allowed(a, uint32_t(size)))
            return;
        if (m->r.findings.size() >= result::findings_kept) {
            ++m->r.findings_dropped;
            return;
        }
        m->r.findings.push_back({a, uint32_t(size), uint32_t(value), m->locate_store(a)});
    }

    static uint64_t uart_read(uc_engine*, uint64_t offset, unsigned size, void* user)
    {
        auto* m = static_cast<impl*>(user);
        uint32_t a = 0xa0000000u + uart_base_physical + uint32_t(offset);
        if (offset != uart_lsr_offset || size != 4) {
            m->uart_error(m->locate_access(a, false), std::to_string(size * 8) + "-bit load of UART offset " +
                          hex(offset) + ": only the line status register (+0x14) is read, 32 bits wide");
            return 0;
        }
        uint32_t v = m->lsr_next();
        m->thr_empty = (v & 0x20) != 0;
        m->r.uart_log.push_back({uart_event::kind::lsr_read, v});
        return v;
    }

    static void uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
    {
        auto* m = static_cast<impl*>(user);
        uint32_t a = 0xa0000000u + uart_base_physical + uint32_t(offset);
        if (offset != uart_thr_offset || size != 4) {
            m->uart_error(m->locate_store(a), std::to_string(size * 8) + "-bit store to UART offset " +
                          hex(offset) + ": only the transmit holding register (+0x00) is written, 32 bits wide");
            return;
        }
        uint32_t w = uint32_t(value);
        m->r.uart_log.push_back({uart_event::kind::thr_write, w});
        m->r.uart_words.push_back(w);
        m->r.line.push_back(char(w & 0xff));
        if (m->cfg.uart_echo) {
            std::fputc(int(w & 0xff), m->cfg.uart_echo);
            std::fflush(m->cfg.uart_echo);
        }
        if (!m->thr_empty)
            m->uart_error(m->locate_store(a),
                          "store to the transmit holding register while it is not empty (no LSR read with THRE since)");
        m->thr_empty = false;
    }

    static void on_interrupt(uc_engine*, uint32_t intno, void* user)
    {
        auto* m = static_cast<impl*>(user);
        if (m->probing) {
            m->probing = false; // the probe's own mfc0 trapped: give up on it
            uc_emu_stop(m->uc.get());
            return;
        }
        uint32_t pc = m->locate_exception(intno);
        m->finish(run_outcome::exception, pc,
                  "exception " + std::to_string(intno) + " (" + std::string(exception_name(intno)) + ") at " + hex(pc));
    }

    static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
    {
        auto* m = static_cast<impl*>(user);
        m->unmapped_type = type;
        m->unmapped_address = uint32_t(address);
        m->unmapped_size = size;
        return false;
    }

    // --- the run ------------------------------------------------------------

    void after_unmapped()
    {
        uint32_t a = unmapped_address;
        std::string kind;
        uint32_t pc;
        switch (*unmapped_type) {
        case UC_MEM_FETCH_UNMAPPED: kind = "fetch from"; pc = a; break;
        case UC_MEM_WRITE_UNMAPPED: kind = "store to"; pc = locate_store(a); break;
        default: kind = "load from"; pc = locate_access(a, false); break;
        }
        std::string why = kind + " " + hex(a) + " (" + std::to_string(unmapped_size) + " bytes), where no memory is, at " +
                          hex(pc);
        if (in_kseg01(a) && physical(a) >= ram_size && physical(a) < max_ram_size)
            why += ram_hint();
        finish(run_outcome::unmapped, pc, why);
    }

    // Coprocessor 0 as the run left it, read by the ROM's probe. Status is
    // read directly and the probe runs in kernel mode with CU0 set and
    // interrupts off, whatever the kernel made of it; it is bounded by its
    // length, and an exception only ends it.
    void probe_cp0()
    {
        uc_engine* e = uc.get();
        std::array<uint32_t, 32> saved = r.gpr;
        uint32_t pc = 0, status = 0;
        uc_reg_read(e, UC_MIPS_REG_PC, &pc);
        uc_reg_read(e, UC_MIPS_REG_CP0_STATUS, &status);
        const uint32_t probe_status = (status & ~0x1fu) | 0x10000004u; // CU0, ERL: kernel mode, no interrupt
        uc_reg_write(e, UC_MIPS_REG_CP0_STATUS, &probe_status);
        finished = true; // keep the hooks quiet
        probing = true;
        // The count is a bound only: the probe ends at probe_end.
        const size_t length = (probe_end - (rom_base + probe_offset)) / 4 + 2;
        uc_err err = uc_emu_start(e, rom_base + probe_offset, probe_end, 0, length);
        if (err == UC_ERR_OK && probe_left) { // the pending branch is done with now
            probe_left = false;
            err = uc_emu_start(e, rom_base + probe_offset, probe_end, 0, length);
        }
        if (err == UC_ERR_OK && probing && !probe_left) {
            r.cp0 = {status, gpr(9), gpr(10), gpr(11), gpr(12), gpr(13), gpr(14)};
        } else {
            r.cp0.status = status;
            r.notes.push_back(std::string("coprocessor 0 probe failed: ") +
                              (err != UC_ERR_OK ? uc_strerror(err) : probe_left ? "it ran off the probe" : "an exception"));
        }
        probing = false;
        uc_reg_write(e, UC_MIPS_REG_CP0_STATUS, &status);
        for (unsigned i = 1; i < 32; ++i)
            set_gpr(i, saved[i]);
        uc_reg_write(e, UC_MIPS_REG_PC, &pc);
    }

    // The kernel is as long as its header says; a header of the all-ones
    // size states none, and then the loader's output is what it wrote.
    void size_kernel()
    {
        if (r.header_kernel_size)
            r.kernel_size = *r.header_kernel_size == 0xffffffffu ? kernel_written : *r.header_kernel_size;
    }

    void compare_kernel()
    {
        const auto& want = *cfg.expect_kernel;
        const uint64_t have = r.kernel_size.value_or(0);
        const uint32_t base = physical(kernel_entry_address);
        const uint64_t common = std::min<uint64_t>(want.size(), have);
        for (uint64_t i = 0; i < common; ++i) {
            if (base + i >= ram_size) {
                r.kernel_mismatch = kernel_difference{uint32_t(i), want[i], std::nullopt};
                return;
            }
            if (ram.get()[base + i] != want[i]) {
                r.kernel_mismatch = kernel_difference{uint32_t(i), want[i], ram.get()[base + i]};
                return;
            }
        }
        if (want.size() > have)
            r.kernel_mismatch = kernel_difference{uint32_t(common), want[common], std::nullopt};
        else if (have > want.size())
            r.kernel_mismatch = kernel_difference{
                uint32_t(common), std::nullopt,
                base + common < ram_size ? std::optional<uint8_t>(ram.get()[base + common]) : std::nullopt};
    }

    result run()
    {
        if (cfg.profile)
            profile = std::make_unique<block_profile>();
        uc_engine* e = uc.get();
        uc_err err = uc_emu_start(e, rom_base, 0, 0, 0);
        if (!finished && err == UC_ERR_OK && limit_block) {
            // The block hook stopped before the block that the limit falls
            // inside. The PC register is no guide to it: Unicorn writes it
            // only when a block exits unchained. A block is straight-line
            // code up to its last branch and delay slot, so its first rest
            // instructions are those before the word rest into it: run to
            // that word as the exit address. (Counting instructions would
            // let a delay slot run past the limit: Unicorn stops a count,
            // as any code hook's stop, only after the slot.)
            const uint32_t at = *limit_block + uint32_t(cfg.max_instructions - counted) * 4;
            // The exit is looked for as blocks are translated: translate this one again.
            check(uc_ctl_remove_cache(e, uint64_t(*limit_block), uint64_t(at) + 4), "drop a translation");
            err = uc_emu_start(e, *limit_block, at, 0, 0);
            if (!finished && err == UC_ERR_OK)
                finish(run_outcome::limit, at, limit_why(), cfg.max_instructions);
        }
        if (!finished && unmapped_type)
            after_unmapped();
        if (!finished) {
            uint32_t pc = 0;
            uc_reg_read(e, UC_MIPS_REG_PC, &pc);
            finish(err == UC_ERR_OK ? run_outcome::limit : run_outcome::exception, pc,
                   err == UC_ERR_OK ? limit_why()
                                    : std::string("emulation error: ") + uc_strerror(err));
        }
        for (unsigned i = 0; i < 32; ++i)
            r.gpr[i] = gpr(i);
        uc_reg_read(e, UC_MIPS_REG_HI, &r.hi);
        uc_reg_read(e, UC_MIPS_REG_LO, &r.lo);
        probe_cp0();
        size_kernel();
        // Before the kernel's entry there is no kernel to compare yet.
        if (cfg.expect_kernel && r.kernel_entry_seen)
            compare_kernel();
        if (profile)
            r.profile = profile->report(r.instructions, {link ? &*link : nullptr, load, link_base, code_end});
        return r;
    }
};

machine::machine(const config& cfg) : p_(std::make_unique<impl>(cfg))
{
    p_->open_engine();
    p_->load_image();
    p_->read_symbols();
    p_->plan_hooks();
    p_->write_rom();
    p_->install_hooks();
}

machine::~machine() = default;

result machine::run()
{
    if (p_->ran)
        throw error("a machine runs once");
    p_->ran = true;
    return p_->run();
}

std::vector<uint8_t> machine::read(uint32_t address, uint32_t length) const
{
    const uint8_t* h = p_->host(address, length);
    if (!h)
        throw error("read of " + std::to_string(length) + " bytes at " + hex(address) + ": not in RAM");
    return {h, h + length};
}

void machine::write(uint32_t address, const std::vector<uint8_t>& bytes)
{
    uint8_t* h = p_->host(address, uint32_t(bytes.size()));
    if (!h || p_->ran)
        throw error("write of " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ": not in RAM, or after the run");
    std::memcpy(h, bytes.data(), bytes.size());
}

std::optional<uint32_t> machine::symbol(std::string_view name) const
{
    if (!p_->link)
        return std::nullopt;
    return p_->link->symbol(std::string(name));
}

uint32_t machine::load_address() const { return p_->load; }
uint32_t machine::entry() const { return p_->entry_pc; }

} // namespace board
