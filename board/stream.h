// A configuration stream in one session: the start frame and the data
// frames of a file, the same frames in the same order as EnvoyerFichierPS
// sends, with the device opened once for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "board/session.h"

namespace board {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An open configuration file and its size. `error` is the errno of a file
// that could not be opened or sized (a directory gives EISDIR).
struct ConfigurationFile {
  File file;
  std::uint64_t size = 0;
  int error = 0;
};
ConfigurationFile OpenConfigurationFile(const char* path);

// Told the file bytes sent so far and the file's size; returns false to stop
// the stream before its next frame.
using Progress = std::function<bool(std::uint64_t sent, std::uint64_t total)>;

struct StreamOutcome {
  enum Status { Sent, FrameFailed, ReadFailed, Stopped };
  Status status = Sent;
  std::uint64_t frames = 0;  // frames sent whole
  std::uint64_t sent = 0;    // file bytes in them
  std::uint64_t frame = 0;   // the frame that failed, counted from 1 (the start frame)
  int error = 0;             // errno of ReadFailed
};

// When progress is told: after the start frame (0 bytes), whenever the next
// frame would carry the count more than 1 % of the total past the last
// report or `interval` has passed since it, and after the last frame (the
// total); never twice with the same count.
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

// Streams `file` on the open session. `progress` may be empty.
StreamOutcome StreamConfiguration(Session& session, ConfigurationFile& file,
                                  const Progress& progress);

}  // namespace board
