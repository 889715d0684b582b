// The end of the board's RAM, a build setting: the loader refuses
// properties whose probability table would not fit below it.
#pragma once

#include <stdint.h>

#include "boot/memory_map.h"

#ifndef RAM_SIZE
#error "RAM_SIZE is a build setting (bytes of RAM from physical 0)"
#endif

// The board's RAM as seen through KSEG0.
constexpr uint64_t ram_end_address = uint64_t(kseg0_base) + uint64_t(RAM_SIZE);
