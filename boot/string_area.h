// The string area: every text the loader prints lies in the image right
// after the code, each on a 4-byte boundary, in the order of the numbers
// given here (boot/loader.ld sorts the sections by name).
#pragma once

#define LOADER_STRING(order, name, text)                                       \
    extern "C" const char name[];                                              \
    alignas(4) __attribute__((section(".rodata.strings." #order), used))       \
    const char name[] = text
