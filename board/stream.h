// A configuration stream in one session: the frames of a frame reader
// (frame_reader.h), the same frames in the same order as EnvoyerFichierPS
// sends, with the device opened once for all of them, several frames to a
// bulk transfer when the endpoint's packets are frames.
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
  std::function<bool()> interrupted;  // asked before each transfer but the first; may be empty
  // Told the bytes sent and the total after each transfer that went; may be
  // empty. Unlike progress, it shapes no transfer.
  std::function<void(std::uint64_t sent, std::uint64_t total)> carried;
};

// Frames per bulk transfer: 1 to kMostFramesPerTransfer.
constexpr unsigned kDefaultFramesPerTransfer = 64;
constexpr unsigned kMostFramesPerTransfer = 1024;

struct StreamOutcome {
  enum Status { Sent, FrameFailed, ReadFailed, Stopped, Interrupted, Nested };
  Status status = Sent;
  std::uint64_t frames = 0;  // frames sent whole
  std::uint64_t sent = 0;    // source bytes in them
  std::uint64_t total = 0;   // the total last known (FrameReader::total())
  // FrameFailed: the first and last frame of the transfer that failed,
  // counted from 1 (the start frame); the session's failure has its bytes.
  std::uint64_t frame = 0;
  std::uint64_t lastFrame = 0;
  int error = 0;  // errno of ReadFailed
};

// When progress is told: after the start frame (0 bytes), whenever the next
// frame would carry the count more than 1 % of `total` past the last report
// or `interval` has passed since it, and after the last frame (the total);
// never twice with the same count. A total of UnknownSize is told on time
// only. (The stream tells the last count once more when only its total changed.)
// A stream tells progress between transfers only: a transfer ends at the
// frame after which a report falls due by count (Reaches), so the 1 % rule
// and the report after the start frame hold whatever the batch; the time
// rule is looked at after each transfer, so one transfer can delay it.
class ProgressPace {
 public:
  ProgressPace(std::uint64_t total, std::chrono::steady_clock::duration interval);
  bool Due(std::uint64_t sent, bool last);
  // Due at `sent` by the first, the last or the 1 % rule, whatever the time.
  bool Reaches(std::uint64_t sent, bool last) const;
  void Reported(std::uint64_t sent);

 private:
  std::uint64_t step_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point lastTime_;
  std::uint64_t lastSent_ = 0;
  bool reported_ = false;
};

// The frames a transfer carries: `asked` when the bulk OUT endpoint's max
// packet size is a frame's length, so that each packet is one frame; 1
// otherwise (a 512-byte high-speed endpoint would merge frames into packets).
unsigned FramesPerTransfer(const Session& session, unsigned asked);

// Streams `source` on the open session, `frames` frames (clamped to 1 to
// kMostFramesPerTransfer) to a transfer as FramesPerTransfer allows. The
// frames of a source that fails to read are sent before ReadFailed. Nested,
// with nothing sent, when this thread streams to the same board already
// (stream_claim.h).
StreamOutcome StreamConfiguration(Session& session, ByteSource& source, const StreamHooks& hooks,
                                  unsigned frames = 1);

}  // namespace board
