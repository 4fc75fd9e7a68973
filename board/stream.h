// A configuration stream in one session: the frames of a frame reader
// (frame_reader.h), the same frames in the same order as EnvoyerFichierPS
// sends, with the device opened once for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "board/byte_source.h"
#include "board/session.h"

namespace board {

// Told the source bytes sent so far and the total (FrameReader::total(),
// never less than the bytes sent); returns false to stop the stream before
// its next frame.
using Progress = std::function<bool(std::uint64_t sent, std::uint64_t total)>;

struct StreamHooks {
  Progress progress;                  // may be empty
  std::function<bool()> interrupted;  // asked before each data frame; may be empty
};

struct StreamOutcome {
  enum Status { Sent, FrameFailed, ReadFailed, Stopped, Interrupted, Nested };
  Status status = Sent;
  std::uint64_t frames = 0;  // frames sent whole
  std::uint64_t sent = 0;    // source bytes in them
  std::uint64_t total = 0;   // the total last known (FrameReader::total())
  std::uint64_t frame = 0;   // the frame that failed, counted from 1 (the start frame)
  int error = 0;             // errno of ReadFailed
};

// When progress is told: after the start frame (0 bytes), whenever the next
// frame would carry the count more than 1 % of `total` past the last report
// or `interval` has passed since it, and after the last frame (the total);
// never twice with the same count. A total of UnknownSize is told on time
// only. (The stream tells the last count once more when only its total changed.)
class ProgressPace {
 public:
  ProgressPace(std::uint64_t total, std::chrono::steady_clock::duration interval);
  bool Due(std::uint64_t sent, bool last);
  void Reported(std::uint64_t sent);

 private:
  std::uint64_t step_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point lastTime_;
  std::uint64_t lastSent_ = 0;
  bool reported_ = false;
};

// Streams `source` on the open session. Nested, with nothing sent, when this
// thread streams to the same board already (stream_claim.h).
StreamOutcome StreamConfiguration(Session& session, ByteSource& source, const StreamHooks& hooks);

}  // namespace board
