// Trying again until a board can be had: a board that has just arrived may
// be listed before it can be opened (not yet given to the user, not yet
// bound to its driver, its descriptors not yet readable).
#pragma once

#include <chrono>
#include <functional>

namespace board {

// The time between two tries: short beside the window in which a board is
// announced but refuses its open, long beside a try's own time.
constexpr std::chrono::milliseconds kBoardRetryPeriod{20};

// Calls `attempt` until it returns true or `bound` has passed since the
// first call, sleeping kBoardRetryPeriod (less before the last try) between
// two calls; whatever a call holds it gives back before the sleep. A bound
// of 0 is one call; past kMaxBoardWaitMs it is cut to that. Returns what
// the last call returned.
bool RetryWithin(std::chrono::milliseconds bound, const std::function<bool()>& attempt);

}  // namespace board
