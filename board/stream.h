// A configuration stream in one session: the frames of a frame reader
// (frame_reader.h), the same frames in the same order as EnvoyerFichierPS
// sends, with the device opened once for all of them, several frames to a
// bulk transfer when the endpoint's packets are frames, and several
// transfers in flight (usb/transfer_queue.h) so that the bus does not wait
// for the host between two of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "board/byte_source.h"
#include "board/session.h"
#include "usb/transfer_queue.h"

namespace board {

// Told the source bytes sent so far and the total (FrameReader::total(),
// never less than the bytes sent); returns false to stop the stream before
// its next frame.
using Progress = std::function<bool(std::uint64_t sent, std::uint64_t total)>;

struct StreamHooks;
struct StreamOutcome;

// Where a stream keeps its transfers in flight when its caller must be able
// to end them itself: a thread that ends inside a hook (a progress
// command's thread::exit) runs its caller's release before the session's
// device is closed, and unwinds the stream, if at all, only after that.
class StreamTransfers {
 public:
  // Withdraws what is in flight, the outcomes dropped; the stream that
  // keeps its transfers here must not go on.
  void Abandon() { queue_.reset(); }

 private:
  friend StreamOutcome StreamConfiguration(Session&, ByteSource&, const StreamHooks&, unsigned,
                                           unsigned);
  std::optional<usb::TransferQueue> queue_;
};

struct StreamHooks {
  Progress progress;                  // may be empty
  std::function<bool()> interrupted;  // asked before each transfer but the first; may be empty
  // Told the bytes sent and the total after each transfer that went; may be
  // empty. Unlike progress, it shapes no transfer.
  std::function<void(std::uint64_t sent, std::uint64_t total)> carried;
  StreamTransfers* transfers = nullptr;  // may be null: the stream keeps its own
};

// Frames per bulk transfer: 1 to kMostFramesPerTransfer.
constexpr unsigned kDefaultFramesPerTransfer = 64;
constexpr unsigned kMostFramesPerTransfer = 1024;

// Enough transfers in flight to keep this many frames queued: a host hears of
// a completion only at the end of a (micro)frame, and 128 frames are two
// microframes of 64-byte bulk packets at high speed (63 a microframe, USB
// 2.0's Table 5-10), so the queue does not run dry while the host catches up.
constexpr unsigned kFramesKeptInFlight = 128;

// The transfers a stream keeps in flight: `asked` (clamped to 1 to
// usb::kMostQueued), or with 0 the default, enough for kFramesKeptInFlight
// frames and never fewer than 2: max(2, ceil(128 / framesPerTransfer)).
unsigned QueueDepth(unsigned framesPerTransfer, unsigned asked);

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
  // FrameFailed with transfers queued behind the failed one, withdrawn: the
  // frames from lastFrame + 1 on, in three runs, each possibly empty: those
  // that reached the board, then those that may have, then those that did
  // not. A frame is told as reached or not sent only when the driver said so.
  std::uint64_t reachedBehind = 0;
  std::uint64_t mayHaveBehind = 0;
  std::uint64_t notSentBehind = 0;
  int error = 0;  // errno of ReadFailed

  std::uint64_t queuedBehind() const { return reachedBehind + mayHaveBehind + notSentBehind; }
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
// kMostFramesPerTransfer) to a transfer as FramesPerTransfer allows, up to
// QueueDepth(..., `queue`) transfers in flight. Whatever the depth, the
// frames, their order and their transfers are those of depth 1 (but for
// the reports that only the time rule brings), and progress and `carried`
// are told as each transfer is taken back, at the counts of depth 1. A stop
// (progress or `interrupted`) sends nothing more: what is in flight is
// taken, told to `carried` only, and counted. The frames of a source that
// fails to read are sent before ReadFailed. Nested, with nothing sent, when
// this thread streams to the same board already (stream_claim.h).
StreamOutcome StreamConfiguration(Session& session, ByteSource& source, const StreamHooks& hooks,
                                  unsigned frames = 1, unsigned queue = 1);

}  // namespace board
