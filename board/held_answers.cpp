/*
 * Keeps one process-wide set of device paths behind a mutex, and empties an IN endpoint of
 * leftover bytes. Taking a mark clears it, so the caller that gets true has to do the drain.
 */
#include "board/held_answers.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace board {

namespace {

struct Marks {
  std::mutex mutex;
  std::set<std::string> paths;
};

Marks& HeldMarks() {
  // Never deleted, so the marks stay usable while static objects are destroyed at exit.
  static auto* marks = new Marks;
  return *marks;
}

}  // namespace

void MarkAnswerHeld(const std::string& path) {
  Marks& marks = HeldMarks();
  std::lock_guard<std::mutex> lock(marks.mutex);
  marks.paths.insert(path);
}

bool TakeAnswerHeld(const std::string& path) {
  Marks& marks = HeldMarks();
  std::lock_guard<std::mutex> lock(marks.mutex);
  return marks.paths.erase(path) != 0;
}

void ForgetAnswersHeld() {
  Marks& marks = HeldMarks();
  std::lock_guard<std::mutex> lock(marks.mutex);
  marks.paths.clear();
}

std::size_t DrainAnswers(usb::UsbEndpoint& in) {
  // A whole packet: a board that sends several answers in one is emptied too.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(in.maxPacketSize, 1));
  const std::uint32_t timeout = in.timeoutMs;
  // Only ever shortened: an endpoint set to 20 ms keeps 20, one set to 1000 waits 50.
  in.timeoutMs = std::min(timeout, kDrainTimeoutMs);
  std::size_t dropped = 0;
  for (int round = 0; round < kDrainRounds; ++round) {
    auto length = static_cast<std::int32_t>(buffer.size());
    if (!in.Transfer(buffer.data(), length) || length <= 0) break;
    dropped += static_cast<std::size_t>(length);
  }
  in.timeoutMs = timeout;
  return dropped;
}

}  // namespace board
