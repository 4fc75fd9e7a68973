// Ctrl-C during a stream. While a SigintWatch lives, SIGINT only raises a
// flag, and the stream stops before its next frame; the process's SIGINT
// disposition comes back whole when the last watch ends. Where the process
// ignores SIGINT, it stays ignored and the watch never sees one.
#pragma once

namespace board {

class SigintWatch {
 public:
  SigintWatch();
  ~SigintWatch();
  SigintWatch(const SigintWatch&) = delete;
  SigintWatch& operator=(const SigintWatch&) = delete;

  // Whether SIGINT came since the watch began.
  static bool Raised();

 private:
  bool catching_;
  bool wasRaised_;
};

}  // namespace board
