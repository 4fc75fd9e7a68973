#include "board/stream.h"

#include "board/frame_reader.h"
#include "board/stream_claim.h"

namespace board {

namespace {

constexpr std::int32_t kFrameLength = static_cast<std::int32_t>(ConfigurationFrameLength);

}  // namespace

ProgressPace::ProgressPace(std::uint64_t total, std::chrono::steady_clock::duration interval)
    : step_(total / 100), interval_(interval), lastTime_(std::chrono::steady_clock::now()) {}

bool ProgressPace::Due(std::uint64_t sent, bool last) {
  if (reported_ && sent == lastSent_) return false;
  if (!reported_ || last) return true;
  if (sent - lastSent_ + ConfigurationPayload > step_) return true;
  return std::chrono::steady_clock::now() - lastTime_ >= interval_;
}

void ProgressPace::Reported(std::uint64_t sent) {
  reported_ = true;
  lastSent_ = sent;
  lastTime_ = std::chrono::steady_clock::now();
}

StreamOutcome StreamConfiguration(Session& session, ByteSource& source, const StreamHooks& hooks) {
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

  ConfigurationFrame frame;
  for (bool first = true;; first = false) {
    // Only ever between frames: a stop leaves no frame half told.
    if (!first && !reader.ended() && hooks.interrupted && hooks.interrupted())
      return end(StreamOutcome::Interrupted);
    FrameReader::Step step = reader.Next(frame);
    if (step == FrameReader::End) break;
    if (step == FrameReader::Failed) {
      outcome.error = reader.error();
      return end(StreamOutcome::ReadFailed);
    }
    outcome.frame = outcome.frames + 1;
    if (!session.Send(frame.data(), kFrameLength)) return end(StreamOutcome::FrameFailed);
    ++outcome.frames;
    outcome.sent += reader.carried();
    if (!reader.ended() && !tell(false)) return end(StreamOutcome::Stopped);
  }
  if (!tell(true)) return end(StreamOutcome::Stopped);
  return end(StreamOutcome::Sent);
}

}  // namespace board
