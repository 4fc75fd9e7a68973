/*
 * Sizes a configuration stream and paces its progress reports. StreamConfiguration fixes the
 * frames per transfer first, because the default queue depth derives from them, then leaves the
 * sending to a StreamRun. ProgressPace only answers whether a report is due; until Reported is
 * called, it measures from the previous one.
 */
#include "board/stream.h"

#include <algorithm>

#include "board/frame_reader.h"
#include "board/stream_claim.h"
#include "board/stream_run.h"

namespace board {

unsigned QueueDepth(unsigned framesPerTransfer, unsigned asked) {
  if (asked == 0) {
    // Keeps the division defined for 0 frames; 50 frames give (128 + 49) / 50 = 3 transfers.
    const unsigned per = std::max(framesPerTransfer, 1u);
    asked = std::max(2u, (kFramesKeptInFlight + per - 1) / per);
  }
  return std::min(std::max(asked, 1u), usb::kMostQueued);
}

ProgressPace::ProgressPace(std::uint64_t total, std::chrono::steady_clock::duration interval)
    : step_(total / 100), interval_(interval), lastTime_(std::chrono::steady_clock::now()) {}

bool ProgressPace::Reaches(std::uint64_t sent, bool last) const {
  if (reported_ && sent == lastSent_) return false;
  // A total under 100 makes step_ 0, so each new count is due.
  return !reported_ || last || sent - lastSent_ + ConfigurationPayload > step_;
}

bool ProgressPace::Due(std::uint64_t sent, bool last) {
  // Reaches is false for an unchanged count too, which the time rule below would otherwise report
  // again.
  if (reported_ && sent == lastSent_) return false;
  if (Reaches(sent, last)) return true;
  return std::chrono::steady_clock::now() - lastTime_ >= interval_;
}

void ProgressPace::Reported(std::uint64_t sent) {
  reported_ = true;
  lastSent_ = sent;
  lastTime_ = std::chrono::steady_clock::now();
}

unsigned FramesPerTransfer(const Session& session, unsigned asked) {
  const usb::UsbEndpoint* out = session.device().bulkOutEndpoint;
  if (out == nullptr || out->maxPacketSize != ConfigurationFrameLength) return 1;
  return std::min(std::max(asked, 1u), kMostFramesPerTransfer);
}

StreamOutcome StreamConfiguration(Session& session, ByteSource& source, const StreamHooks& hooks,
                                  unsigned frames, unsigned queue) {
  FrameReader reader(source);
  // Declared before the run, so the claim outlasts it.
  StreamClaim claim(session.device().devicePath);
  if (!claim.held()) {
    StreamOutcome nested;
    nested.status = StreamOutcome::Nested;
    nested.total = reader.total();
    return nested;
  }
  const unsigned perTransfer = FramesPerTransfer(session, frames);
  StreamRun run(session, reader, hooks, perTransfer, QueueDepth(perTransfer, queue),
                hooks.transfers != nullptr ? &hooks.transfers->queue_ : nullptr);
  return run.Run();
}

}  // namespace board
