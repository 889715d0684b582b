// A guest for the board emulator that runs the console's target build: the
// loader's own console objects, linked here without the rest of the loader.
// The boot ROM's a0 picks one case of format_cases.h; any larger value runs
// every case in order, up to the first fatal one.
#include "console/console.h"
#include "tests/console/format_cases.h"

// Entry: a stack, the call, then the halt that the emulator recognises (a
// branch to itself). The 16 bytes left above sp are the o32 argument slots
// that guest_main may store a0 to a3 into.
asm(R"(
	.pushsection .text.entry, "ax", @progbits
	.set	push
	.set	noreorder
	.globl	guest_entry
guest_entry:
	la	$sp, guest_stack_top - 16
	jal	guest_main
	 nop
	.globl	guest_halt
guest_halt:
	b	guest_halt
	 nop
	.set	pop
	.popsection
)");

namespace {

uint32_t word_of(const format_arg& a)
{
    return a.text ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.text)) : a.word;
}

// Always all eight words: a1 to a3 take the first three, the caller's
// argument area the other five.
void print_case(const line_case& c)
{
    const format_arg* a = c.args;
    static_assert(max_case_args == 8);
    console_printf(c.format, word_of(a[0]), word_of(a[1]), word_of(a[2]), word_of(a[3]),
                   word_of(a[4]), word_of(a[5]), word_of(a[6]), word_of(a[7]));
}

} // namespace

extern "C" void guest_main(uint32_t which)
{
    constexpr uint32_t count = sizeof(line_cases) / sizeof(line_cases[0]);
    if (which < count) {
        print_case(line_cases[which]);
        return;
    }
    for (const line_case& c : line_cases)
        print_case(c);
}
