// What a command gives back should its thread end inside it (a progress
// command's thread::exit, a reflected channel's read): where the end
// unwinds no frame (Windows), only the release runs, while Tcl still does,
// before the thread's channels close and its open boards' devices.
//
// Use, after what it releases, each held in a std::optional:
//   std::optional<board::BoardLock> lock;
//   ...
//   OnThreadEnd end([&] { lock.reset(); });
// The release empties what it gives back, so that the unwinding that may
// follow it finds nothing left to release; a command that returns drops
// the release first, then its holds go in their own order. Handlers run
// latest first: an inner command's holds go before an outer one's.
#pragma once

#include <functional>

namespace trameur {

class OnThreadEnd {
 public:
  explicit OnThreadEnd(std::function<void()> release);
  ~OnThreadEnd();
  OnThreadEnd(const OnThreadEnd&) = delete;
  OnThreadEnd& operator=(const OnThreadEnd&) = delete;

 private:
  static void Run(void* data);

  std::function<void()> release_;
  bool ran_ = false;
};

}  // namespace trameur
