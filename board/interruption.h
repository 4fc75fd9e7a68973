// Ctrl-C during a stream. While a SigintWatch lives, SIGINT only raises a
// flag, and the stream stops before its next frame; the handler that was
// there before comes back when the watch ends.
#pragma once

#include <csignal>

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
  using Handler = void (*)(int);
  Handler previous_;
  bool wasRaised_;
};

}  // namespace board
