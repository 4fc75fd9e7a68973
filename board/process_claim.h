// A configuration stream's claim on its board, held across processes. Two
// processes streaming to one board would interleave their frames into one
// image; the board lock keeps out only the process's own threads, and on
// Windows the device is opened shared. The claim is a named mutex per board,
// named by the board's interface path (so that a board keeps its claim
// whatever place it has among the boards), taken with the board lock's
// bounded wait.
//
// Use, with the board lock held:
//   board::ProcessClaim claim(path);   // waits at most BoardWait()
//   if (!claim.owns()) return busy;    // act as when the board lock's bound passes
//
// A claim left by a process that ended mid-stream goes to the next stream at
// once. A thread may claim a board it holds again. Released on the thread
// that took it.
#pragma once

#include <chrono>
#include <string>

#include "board/board_lock.h"
#include "winapi/winapi.h"

namespace board {

class ProcessClaim {
 public:
  explicit ProcessClaim(const std::string& path) : ProcessClaim(path, BoardWait()) {}
  // The board whose interface path is `path`, compared without regard to case.
  ProcessClaim(const std::string& path, std::chrono::milliseconds wait);
  ~ProcessClaim();
  ProcessClaim(const ProcessClaim&) = delete;
  ProcessClaim& operator=(const ProcessClaim&) = delete;

  bool owns() const { return owns_; }

 private:
  HANDLE mutex_ = nullptr;
  bool owns_ = false;
};

// The name of the mutex that claims the board at `path`, in the login
// session's namespace: the interface class, then a hash of the lower-cased
// path in hexadecimal, which keeps it short and free of backslashes.
std::string ProcessClaimName(const std::string& path);

}  // namespace board
