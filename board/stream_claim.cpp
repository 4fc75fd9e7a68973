#include "board/stream_claim.h"

namespace board {

namespace {

// The thread's claims are the StreamClaim objects on its stack, the innermost
// first. Only a plain pointer is thread-local: under mingw-w64 a
// thread-local object with a destructor is destroyed after its storage was
// given back when the thread ends, which frees garbage from the heap.
thread_local const StreamClaim* innermost = nullptr;

}  // namespace

StreamClaim::StreamClaim(const char* path) : path_(path) {
  if (Claimed(path)) return;
  outer_ = innermost;
  innermost = this;
  held_ = true;
}

StreamClaim::~StreamClaim() {
  if (held_) innermost = outer_;
}

bool StreamClaim::Claimed(const char* path) {
  for (const StreamClaim* claim = innermost; claim != nullptr; claim = claim->outer_)
    if (claim->path_ == path) return true;
  return false;
}

}  // namespace board
