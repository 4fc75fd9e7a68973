/*
 * Repeats an attempt at a fixed period until it succeeds or a clamped time bound runs out.
 */
#include "board/board_retry.h"

#include <algorithm>
#include <thread>

#include "board/board_lock.h"

namespace board {

bool RetryWithin(std::chrono::milliseconds bound, const std::function<bool()>& attempt) {
  using Clock = std::chrono::steady_clock;
  bound =
      std::clamp(bound, std::chrono::milliseconds(0), std::chrono::milliseconds(kMaxBoardWaitMs));
  const Clock::time_point end = Clock::now() + bound;
  for (;;) {
    if (attempt()) return true;
    const Clock::time_point now = Clock::now();
    // Tested after the attempt, so one try follows the last, shortened sleep: 50 ms gives tries
    // near 0, 20, 40 and 50.
    if (now >= end) return false;
    // A plain sleep: nothing but the bound ends the wait.
    std::this_thread::sleep_for(std::min<Clock::duration>(kBoardRetryPeriod, end - now));
  }
}

}  // namespace board
