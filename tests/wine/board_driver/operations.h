// The operations of the control channel: one per call of sim::Control, with
// the call's arguments in the payload and its result in the answer, in the
// order the call names them (control_codec.h gives the records' forms).
#pragma once

#include <cstdint>

namespace channel {

enum Operation : std::uint32_t {
  kVersion = 1,
  kReset,
  kAttach,
  kDetach,
  kDetachAll,
  kBoards,
  kSummary,
  kRegister,
  kSetRegister,
  kBoardVersion,
  kSetBoardVersion,
  kQueueIn,
  kFrames,
  kImage,
  kRequests,
  kClearLogs,
  kAddRequestFault,
  kFailCalls,
  kFailEnumeration,
  kFailDetail,
  kClearFaults,
  // Not in sim::Control: what the fixture's own tests read.
  kOpenFiles,
  kPendingRequests,
};

// The answer's error field: 0, or what the call threw (the answer is then
// the exception's text).
enum Outcome : std::uint32_t {
  kAnswered = 0,
  kInvalidArgument = 1,
  kRuntimeError = 2,
  // A sim::Refused: its text, then its code's words (a count, then each).
  kRefused = 3,
};

}  // namespace channel
