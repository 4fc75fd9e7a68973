// One call of sim::Control over the control channel: the 4-byte operation
// id, then each argument's byte form in the order the call names them
// (records.h); its reply is an outcome and the result's byte form. The ids
// and the forms come from the list of operations (sim/operations.h).
#pragma once

#include <cstdint>

#include "sim/channel/codec.h"
#include "sim/control.h"

namespace channel {

enum class Operation : std::uint32_t {
  Version = 1,
#define CHANNEL_OPERATION_ID(name, result, params, args) name,
  TRAMEURSIM_OPERATIONS(CHANNEL_OPERATION_ID)
#undef CHANNEL_OPERATION_ID
};

// The reply's outcome: 0, or what the call threw (the answer is then the
// exception's text).
enum Outcome : std::uint32_t {
  kAnswered = 0,
  kInvalidArgument = 1,
  kRuntimeError = 2,
  // A sim::Refused: its text, then its code's words (a count, then each).
  kRefused = 3,
};

struct Reply {
  std::uint32_t outcome = kAnswered;
  Bytes answer;
};

// The answer of a reply that answered; otherwise throws again what the call
// threw at the serving end, with its text.
Bytes Unwrap(const Reply& reply);

}  // namespace channel
