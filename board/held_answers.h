// Answers left on a board by reads whose IN transfer failed. A board answers
// every read frame it receives; when the IN transfer that should carry the
// answer fails, the byte stays queued on the board and the next IN transfer
// would bring it, to whichever read comes next. A read on a board marked
// here first takes away what the board still holds.
#pragma once

#include <cstddef>
#include <string>

#include "usb/usb_endpoint.h"

namespace board {

// How long one IN transfer of a drain waits: a queued answer comes at once.
constexpr std::uint32_t kDrainTimeoutMs = 50;
// At most this many IN transfers a drain, should a board hold several answers.
constexpr int kDrainRounds = 4;

// The board at `path` may hold an answer that no read took.
void MarkAnswerHeld(const std::string& path);
// Whether the board at `path` was marked; the mark is cleared.
bool TakeAnswerHeld(const std::string& path);

// Forgets every mark: for a new set of boards (a fuzz input's own driver).
void ForgetAnswersHeld();

// IN transfers on `in` with a short time-out until one brings nothing;
// returns the bytes thrown away. The endpoint's own time-out is kept.
std::size_t DrainAnswers(usb::UsbEndpoint& in);

}  // namespace board
