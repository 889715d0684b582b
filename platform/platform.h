// The platform layer: the few things the loader's logic needs from the
// machine it runs on. The target build reaches the board's registers and
// caches; the host build (tests, tools) reaches stand-ins that record what
// the logic did. Each build puts its own directory on the include path.
//
//   uint32_t uart_read_lsr();              32-bit load of the line status register
//   void     uart_write_thr(uint32_t w);   32-bit store to the transmit holding register
//   void     platform_note_sink_call(const char* buf, int32_t len);
//                                          each call of console_write (nothing on the board;
//                                          the host records it for tests)
//   void     cache_writeback_inv_d(uint32_t address);   Hit_Writeback_Inv_D on a line
//   void     cache_invalidate_i(uint32_t address);      Hit_Invalidate_I on a line
//   [[noreturn]] void spin_forever();      the halt: a branch to itself, for ever
//   uint8_t*  kernel_area();               where the kernel is unpacked (its load address)
//   uint32_t  kernel_area_limit();         bytes available there
//   uint32_t* lzma_workspace();            the decoder's probability words (stack_top)
//   uint32_t  lzma_workspace_address();    their address on the board, for the RAM bound
//   const uint8_t* payload_start_ptr();    the payload: header, then LZMA stream
//   const uint8_t* payload_end_ptr();      one past its last byte
#pragma once

#include "platform_impl.h"
