// The ::trameur commands against the hostile driver, through an interpreter
// of the Tcl library linked into the target: a command, its arguments and,
// for a stream, what its progress command does, picked by the input's head.
#pragma once

#include <cstdint>

#include "fuzz/script.h"

namespace fuzzcheck {

// Whether the head picks a ::trameur command rather than one of the six.
bool PicksTrameurCommand(const std::uint8_t* head);

// Runs the command the head picks with the driver's choices in `script`,
// and checks what it ended in.
void RunTrameurCommand(const std::uint8_t* head, hostile::Script script);

}  // namespace fuzzcheck
