// The boot sequence proper: everything between start-up and the jump into
// the kernel, apart from keeping the boot ROM's registers (run_loader.S).
#include "boot/boot_sequence.h"

#include "boot/board_ram.h"
#include "boot/bss.h"
#include "boot/lzma_decode.h"
#include "boot/memory_map.h"
#include "boot/payload_rules.h"
#include "boot/string_area.h"
#include "console/console.h"
#include "platform/platform.h"

// The messages, in the order in which the string area keeps them.
LOADER_STRING(03, msg_banner, "\n\nVandrel kernel loader for AR7XXX/AR9XXX\n");
LOADER_STRING(04, msg_banner_about, "Self-relocating LZMA boot stage for big-endian MIPS32\n");
LOADER_STRING(05, msg_bad_props, "Incorrect LZMA stream properties!\n");
LOADER_STRING(06, msg_halted, "\nSystem halted!\n");
LOADER_STRING(07, msg_decompressing, "Decompressing kernel... ");
LOADER_STRING(08, msg_done, "done!\n");
LOADER_STRING(09, msg_failed, "failed, ");
LOADER_STRING(10, msg_data_error, "data error!\n");
LOADER_STRING(11, msg_starting, "Starting kernel at %08x...\n\n");
LOADER_STRING(12, msg_bad_size, "Incorrect kernel size!\n");
LOADER_STRING(13, msg_too_large, "kernel too large!\n");

namespace {

// The header: properties byte, 32-bit dictionary size, 64-bit size.
constexpr unsigned header_props_and_dict = 5;
constexpr unsigned header_size_low = 4;  // becomes kernel_size
constexpr unsigned header_size_high = 4; // read and dropped

// pb = props / 45, lp = (props % 45) / 9, lc = props % 9.
constexpr uint32_t props_pb_step = 9 * 5;
constexpr uint32_t props_lp_step = 9;

[[noreturn]] void halt_with(const char* reason)
{
    console_printf(msg_failed);
    console_printf(reason);
    halt_system();
}

} // namespace

extern "C" {

__attribute__((noinline)) uint32_t payload_get_byte()
{
    --payload_remaining;
    uint32_t byte = *payload_cursor;
    ++payload_cursor;
    return byte;
}

__attribute__((noinline)) void lzma_decode_props(uint32_t props)
{
    if (props >= lzma_props_limit) {
        console_printf(msg_bad_props);
        halt_system();
    }
    // Repeated subtraction: at most four steps each, cheaper than a divide.
    uint32_t pb = 0;
    while (props >= props_pb_step) {
        props -= props_pb_step;
        ++pb;
    }
    uint32_t lp = 0;
    while (props >= props_lp_step) {
        props -= props_lp_step;
        ++lp;
    }
    uint32_t lc = props;
    // Refused like an invalid byte, before the decoder writes a word of it.
    if (!lzma_workspace_fits(lzma_workspace_address(), lc, lp, ram_end_address)) {
        console_printf(msg_bad_props);
        halt_system();
    }
    lzma_state.pb = pb;
    lzma_state.lp = lp;
    lzma_state.lc = lc;
}

__attribute__((noinline)) void flush_cache_range(uint32_t address, uint32_t size)
{
    uint32_t line = address & ~(cache_line_size - 1);
    uint32_t last = (address + size - 1) & ~(cache_line_size - 1);
    // Write the data back before the instruction cache drops the line, so
    // that a refetch sees the kernel. No barrier after the last line: the
    // start message goes to the uncached UART and the jump follows.
    for (;;) {
        cache_writeback_inv_d(line);
        cache_invalidate_i(line);
        if (line == last)
            break;
        line += cache_line_size;
    }
}

void halt_system()
{
    console_printf(msg_halted);
    spin_forever();
}

uint32_t boot_sequence()
{
    console_printf(msg_banner);
    console_printf(msg_banner_about);

    kernel_load_addr = kernel_load_address;
    payload_cursor = payload_start_ptr();
    payload_remaining = static_cast<uint32_t>(payload_end_ptr() - payload_start_ptr());

    // Every header byte is read before any of them is looked at.
    uint8_t props_and_dict[header_props_and_dict];
    for (auto& byte : props_and_dict)
        byte = static_cast<uint8_t>(payload_get_byte());
    uint32_t size = 0;
    for (unsigned i = 0; i < header_size_low; ++i)
        size |= payload_get_byte() << (8 * i);
    kernel_size = size;
    asm volatile("" ::: "memory"); // stored before the high half is read
    for (unsigned i = 0; i < header_size_high; ++i)
        payload_get_byte();

    lzma_decode_props(props_and_dict[0]);
    if (!kernel_size_acceptable(size, kernel_area_limit())) {
        console_printf(msg_bad_size);
        halt_system();
    }

    console_printf(msg_decompressing);
    uint32_t decoded = 0;
    lzma_result result = lzma_decode(&decoded);
    if (result == lzma_too_large)
        halt_with(msg_too_large);
    if (result != lzma_ok)
        halt_with(msg_data_error);

    // A stated size is the kernel's size; an unknown one is what the end
    // marker left, and that must not be empty.
    uint32_t flush_size = kernel_size;
    if (flush_size == lzma_size_unknown) {
        if (!kernel_decoded_acceptable(decoded))
            halt_with(msg_bad_size);
        flush_size = decoded;
    }
    console_printf(msg_done);

    uint32_t entry = kernel_load_addr;
    flush_cache_range(entry, flush_size);
    console_printf(msg_starting, entry);
    return entry;
}

} // extern "C"
