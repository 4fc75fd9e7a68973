#include "board/stream.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace board {

namespace {

constexpr std::int32_t kFrameLength = static_cast<std::int32_t>(ConfigurationFrameLength);

}  // namespace

ConfigurationFile OpenConfigurationFile(const char* path) {
  ConfigurationFile opened;
  errno = 0;
  opened.file.reset(std::fopen(path, "rb"));
  if (!opened.file) {
    opened.error = errno != 0 ? errno : ENOENT;
    return opened;
  }
  std::error_code failure;
  if (std::filesystem::is_directory(path, failure)) {
    opened.file.reset();
    opened.error = EISDIR;
    return opened;
  }
  std::uintmax_t size = std::filesystem::file_size(path, failure);
  if (failure) {
    opened.file.reset();
    // The portable condition: on Windows the code itself is a Win32 error.
    int error = failure.default_error_condition().value();
    opened.error = error != 0 ? error : EIO;
    return opened;
  }
  opened.size = size;
  return opened;
}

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

StreamOutcome StreamConfiguration(Session& session, ConfigurationFile& file,
                                  const Progress& progress) {
  StreamOutcome outcome;
  ProgressPace pace(file.size, std::chrono::milliseconds(100));
  auto tell = [&](bool last) {
    if (!progress || !pace.Due(outcome.sent, last)) return true;
    pace.Reported(outcome.sent);
    return progress(outcome.sent, file.size);
  };
  auto send = [&](ConfigurationFrame& frame, std::size_t bytes) {
    outcome.frame = outcome.frames + 1;
    if (!session.Send(frame.data(), kFrameLength)) {
      outcome.status = StreamOutcome::FrameFailed;
      return false;
    }
    ++outcome.frames;
    outcome.sent += bytes;
    return true;
  };

  ConfigurationFrame frame = StartFrame();
  if (!send(frame, 0)) return outcome;
  frame[0] = DataMarker;
  for (;;) {
    // Only ever before a frame: a stop leaves no frame half told.
    if (!tell(false)) {
      outcome.status = StreamOutcome::Stopped;
      return outcome;
    }
    errno = 0;
    std::size_t read = std::fread(Payload(frame), 1, ConfigurationPayload, file.file.get());
    if (std::ferror(file.file.get())) {
      outcome.status = StreamOutcome::ReadFailed;
      outcome.error = errno != 0 ? errno : EIO;
      return outcome;
    }
    PadPayload(frame, read);
    if (!send(frame, read)) return outcome;
    if (std::feof(file.file.get())) break;
  }
  if (!tell(true)) outcome.status = StreamOutcome::Stopped;
  return outcome;
}

}  // namespace board
