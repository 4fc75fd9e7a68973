#include "board/stream.h"

#include <algorithm>
#include <vector>

#include "board/frame_reader.h"
#include "board/stream_claim.h"

namespace board {

namespace {

constexpr std::int32_t kFrameLength = static_cast<std::int32_t>(ConfigurationFrameLength);
// Frames written one after another are the transfer's bytes.
static_assert(sizeof(ConfigurationFrame) == ConfigurationFrameLength, "frames are packed");

}  // namespace

ProgressPace::ProgressPace(std::uint64_t total, std::chrono::steady_clock::duration interval)
    : step_(total / 100), interval_(interval), lastTime_(std::chrono::steady_clock::now()) {}

bool ProgressPace::Reaches(std::uint64_t sent, bool last) const {
  if (reported_ && sent == lastSent_) return false;
  return !reported_ || last || sent - lastSent_ + ConfigurationPayload > step_;
}

bool ProgressPace::Due(std::uint64_t sent, bool last) {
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
                                  unsigned frames) {
  StreamOutcome outcome;
  FrameReader reader(source);
  auto end = [&](StreamOutcome::Status status) {
    outcome.status = status;
    outcome.total = reader.total();
    return outcome;
  };
  StreamClaim claim(session.device().devicePath);
  if (!claim.held()) return end(StreamOutcome::Nested);

  ProgressPace pace(reader.announced(), std::chrono::milliseconds(100));
  std::uint64_t toldTotal = 0;
  auto tell = [&](bool last) {
    if (!hooks.progress) return true;
    // The last report has the total, even when only the total changed.
    if (!pace.Due(outcome.sent, last) && !(last && reader.total() != toldTotal)) return true;
    pace.Reported(outcome.sent);
    toldTotal = reader.total();
    return hooks.progress(outcome.sent, toldTotal);
  };

  std::vector<ConfigurationFrame> batch(FramesPerTransfer(session, frames));
  for (bool first = true;; first = false) {
    // Only ever between transfers: a stop leaves no frame half told.
    if (!first && hooks.interrupted && hooks.interrupted()) return end(StreamOutcome::Interrupted);
    std::size_t count = 0;
    std::uint64_t carried = 0;
    bool readFailed = false;
    while (count < batch.size() && !reader.ended()) {
      FrameReader::Step step = reader.Next(batch[count]);
      if (step == FrameReader::Failed) {
        readFailed = true;
        break;
      }
      ++count;
      carried += reader.carried();
      // A report due by count ends the transfer, so that it comes on time.
      if (hooks.progress && pace.Reaches(outcome.sent + carried, reader.ended())) break;
    }
    if (count > 0) {
      outcome.frame = outcome.frames + 1;
      outcome.lastFrame = outcome.frames + count;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(batch.data());
      if (!session.Send(bytes, static_cast<std::int32_t>(count) * kFrameLength))
        return end(StreamOutcome::FrameFailed);
      outcome.frames += count;
      outcome.sent += carried;
      if (hooks.carried) hooks.carried(outcome.sent, reader.total());
    }
    if (readFailed) {
      outcome.error = reader.error();
      return end(StreamOutcome::ReadFailed);
    }
    if (reader.ended()) break;
    if (!tell(false)) return end(StreamOutcome::Stopped);
  }
  if (!tell(true)) return end(StreamOutcome::Stopped);
  return end(StreamOutcome::Sent);
}

}  // namespace board
