// One deadline for a whole exchange with the driver, however many requests
// it makes: while a scope holds a deadline on a thread, every wait of the
// device layer on that thread ends by it.
//
// A deadline is a budget of waiting time, counted in the waits themselves as
// every bound of the device layer is (overlapped_io.h): a wait that runs out
// spends its whole length, one that the driver ends early the time it took.
// Time spent outside the waits (the caller's own work between two frames)
// does not count. A request's own wait stops kFollowUpReserveMs short of the
// deadline, so that its abort and cancel still fit; once only that reserve
// is left, no new request goes out: it fails at once with kOutOfTime.
#pragma once

#include <cstdint>

#include "winapi/winapi.h"

namespace usb {

// What one exchange may wait in all: longer than a transfer's own time-out
// and the follow-ups of one that runs out (kFollowUpReserveMs).
constexpr std::uint32_t kExchangeDeadlineMs = 20000;
// Kept back from a request's own wait for its abort and cancel (an abort and
// its cancel, then the request's settling and its cancel).
constexpr std::uint32_t kFollowUpReserveMs = 4000;

// The error of a request that the deadline left no time for: Win32's
// ERROR_TIMEOUT.
constexpr DWORD kOutOfTime = 1460;

class Deadline {
 public:
  explicit Deadline(std::uint32_t ms) : full_(ms), left_(ms) {}

  std::uint32_t left() const { return left_; }
  void Spend(std::uint32_t ms) { left_ = left_ > ms ? left_ - ms : 0; }
  // The deadline of the next frame of a session: the first frame shares the
  // budget with what came before it (the open), every later one starts
  // afresh. A frame inside a frame of the same deadline (a register frame's
  // answer) stays in its frame.
  Deadline& ForFrame();

 private:
  friend class DeadlineScope;
  std::uint32_t full_;
  std::uint32_t left_;
  unsigned held_ = 0;  // scopes that hold it now
  bool framed_ = false;
};

// Puts a deadline in force on this thread for the life of the scope. Scopes
// nest: every deadline in force is spent by each wait, and the one with the
// least left bounds it. A deadline already in force stays as it is.
class DeadlineScope {
 public:
  // A deadline of its own, of `ms`.
  explicit DeadlineScope(std::uint32_t ms);
  explicit DeadlineScope(Deadline& deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  // The least left of the deadlines in force on this thread; false when
  // none is.
  static bool Least(std::uint32_t* left);
  // Spends `ms` of every deadline in force on this thread.
  static void SpendAll(std::uint32_t ms);

 private:
  void Enter(Deadline& deadline);

  Deadline own_{0};
  Deadline* deadline_ = nullptr;  // null when it was already in force
  DeadlineScope* outer_ = nullptr;
};

// Which waits a deadline cuts: a request's own, or a follow-up's (the abort
// of a transfer that ran out, a cancel), which may use the reserve.
enum class WaitKind { Request, FollowUp };

// What is left of `ms` under the deadlines in force.
DWORD Allowed(DWORD ms, WaitKind kind);
// Whether a new request may still be sent: more than the reserve is left.
bool TimeLeft();
// Waits on `event` for at most `ms` (cut by the deadlines in force) and
// spends the wait on them. Returns what WaitForSingleObject returned.
DWORD WaitWithin(HANDLE event, DWORD ms, WaitKind kind);

}  // namespace usb
