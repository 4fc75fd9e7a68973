// What a fault sweep does at a transfer, and what it takes to be late: a
// completion late within the endpoint's time-out, or past it under a wait
// divisor that shortens the time-out, or none until the transfer is aborted.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "sim/emulated_driver.h"

namespace faults {

// Late within the endpoint's time-out, on the real clock.
constexpr unsigned kLateMs = 2;
// Past it: under the divisor the 10 s time-out is 40 ms, the command's
// deadline 80 ms (the open and the sends before the time-out have the
// other 40 on a loaded machine), and a late completion comes after both.
constexpr unsigned kPastTimeOutDivisor = 250;
constexpr unsigned kPastTimeOutMs = 100;

// What a fault does at a transfer; LatePast is Late past the time-out.
enum class Fault { Fail, Status, ZeroBytes, Late, LatePast, Pend };

inline const char* Name(Fault fault) {
  static const char* const names[] = {"Fail", "Status", "ZeroBytes", "Late", "LatePast", "Pend"};
  return names[static_cast<int>(fault)];
}

inline constexpr Fault kFaults[] = {Fault::Fail, Fault::Status,   Fault::ZeroBytes,
                                    Fault::Late, Fault::LatePast, Fault::Pend};

// The faults that wait out the time-out.
inline bool WaitsOutTimeOut(Fault fault) {
  return fault == Fault::LatePast || fault == Fault::Pend;
}

// The fault at the driver's request of that place in the log.
inline sim::RequestFault FaultAt(std::size_t request, Fault fault) {
  sim::RequestFault made;
  made.ordinal = static_cast<unsigned>(request + 1);
  switch (fault) {
    case Fault::Fail:
      made.outcome = sim::FaultOutcome::Fail;
      break;
    case Fault::Status:
      made.outcome = sim::FaultOutcome::Status;
      break;
    case Fault::ZeroBytes:
      made.outcome = sim::FaultOutcome::ZeroBytes;
      break;
    case Fault::Late:
      made.outcome = sim::FaultOutcome::Late;
      made.delayMs = kLateMs;
      break;
    case Fault::LatePast:
      made.outcome = sim::FaultOutcome::Late;
      made.delayMs = kPastTimeOutMs;
      break;
    case Fault::Pend:
      made.outcome = sim::FaultOutcome::PendUntilAbort;
      break;
  }
  return made;
}

// A completion past the time-out still comes: let it, so that the log is whole.
inline void LetLateCompletionsCome(sim::EmulatedDriver& driver) {
  for (int wait = 0; wait < 100 && driver.PendingRequests() > 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace faults
