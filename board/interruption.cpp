#include "board/interruption.h"

#include <atomic>

namespace board {

namespace {

// Lock-free, so that the handler may set it (on Windows it runs on a thread of its own).
std::atomic<bool> raised{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag must be lock-free");

void NoteSigint(int) {
  raised.store(true);
  // Where a handler is reset on delivery, a second Ctrl-C is noted as well.
  std::signal(SIGINT, NoteSigint);
}

}  // namespace

SigintWatch::SigintWatch() : wasRaised_(raised.exchange(false)) {
  previous_ = std::signal(SIGINT, NoteSigint);
}

SigintWatch::~SigintWatch() {
  if (previous_ != SIG_ERR) std::signal(SIGINT, previous_);
  // A watch around another leaves the outer one's flag as it found it.
  if (wasRaised_) raised.store(true);
}

bool SigintWatch::Raised() {
  return raised.load();
}

}  // namespace board
