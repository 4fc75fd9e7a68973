// A configuration stream's claim on its board, held across processes. Two
// processes streaming to one board would interleave their frames into one
// image; the board lock keeps out only the process's own threads, and on
// Windows the device is opened shared. The claim is a named mutex per board,
// taken with the board lock's bounded wait.
//
// Use, with the board lock held:
//   board::ProcessClaim claim(index);  // waits at most BoardWait()
//   if (!claim.owns()) return busy;    // act as when the board lock's bound passes
//
// A claim left by a process that ended mid-stream goes to the next stream at
// once. A thread may claim a board it holds again. Released on the thread
// that took it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "board/board_lock.h"
#include "winapi/winapi.h"

namespace board {

class ProcessClaim {
 public:
  explicit ProcessClaim(std::uint8_t index) : ProcessClaim(index, BoardWait()) {}
  // Board `index` of the default interface class, as the boards are counted now.
  ProcessClaim(std::uint8_t index, std::chrono::milliseconds wait);
  ~ProcessClaim();
  ProcessClaim(const ProcessClaim&) = delete;
  ProcessClaim& operator=(const ProcessClaim&) = delete;

  bool owns() const { return owns_; }

 private:
  HANDLE mutex_ = nullptr;
  bool owns_ = false;
};

// The name of the mutex that claims board `index`, in the login session's
// namespace.
std::string ProcessClaimName(std::uint8_t index);

}  // namespace board
