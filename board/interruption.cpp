#include "board/interruption.h"

#include <atomic>

#include "winapi/sigint.h"

namespace board {

namespace {

// Lock-free, so that the handler may set it (on Windows it runs on a thread of its own).
std::atomic<bool> raised{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag must be lock-free");

void NoteSigint() {
  raised.store(true);
}

}  // namespace

SigintWatch::SigintWatch() : wasRaised_(raised.exchange(false)) {
  catching_ = winapi::CatchSigint(NoteSigint);
}

SigintWatch::~SigintWatch() {
  if (catching_) winapi::ReleaseSigint();
  // A watch around another leaves the outer one's flag as it found it.
  if (wasRaised_) raised.store(true);
}

bool SigintWatch::Raised() {
  return raised.load();
}

}  // namespace board
