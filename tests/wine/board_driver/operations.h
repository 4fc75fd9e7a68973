// The operations of the control channel: each is a call of the hosted
// emulator (sim::EmulatedDriver) with its arguments in the payload, in order.
#pragma once

#include <cstdint>

namespace channel {

enum Operation : std::uint32_t {
  kReset = 1,          // -> nothing
  kAttach,             // u32 driver version, blob configuration set 0 (empty: default) -> u32 board
  kDetach,             // u32 board (0: every board) -> u8 whether one was detached
  kAddRequestFault,    // u32 code, board, ordinal, count, outcome, error, request status,
                       // transfer status, delay ms -> nothing
  kFailOpen,           // u32 error, u32 times -> nothing
  kClearFaults,        // -> nothing
  kRequests,           // -> u32 n, then per request: u32 code, u8 pending, u32 error, u32 bytes,
                       //    blob input
  kClearLogs,          // -> nothing
  kPendingRequests,    // -> u32
  kOpenFiles,          // -> u32
  kRegister,           // u32 board, u32 address -> u8 value
  kSetRegister,        // u32 board, u32 address, u8 value -> nothing
  kQueueIn,            // u32 board, u8 endpoint, blob bytes -> nothing
};

}  // namespace channel
