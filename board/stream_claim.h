// The boards a thread is streaming a configuration to. The board lock is
// recursive per thread, so a stream started from inside another one (its
// progress command) would get the board at once, and its start frame would
// restart the image under the outer stream: a claim refuses it. A claim
// lives on its thread's stack and claims end in the reverse order.
#pragma once

#include <string>

namespace board {

class StreamClaim {
 public:
  // Claims the board at `path` (its device path) for this thread, unless
  // this thread streams to it already.
  explicit StreamClaim(const char* path);
  ~StreamClaim();
  StreamClaim(const StreamClaim&) = delete;
  StreamClaim& operator=(const StreamClaim&) = delete;

  bool held() const { return held_; }

  // Whether this thread streams to the board at `path`.
  static bool Claimed(const char* path);

 private:
  std::string path_;
  bool held_ = false;
  const StreamClaim* outer_ = nullptr;  // this thread's claim made before it
};

}  // namespace board
