/*
 * Steps through a byte source one frame per call, keeping its place in started_, ended_ and read_.
 */
#include "board/frame_reader.h"

#include <algorithm>

namespace board {

FrameReader::Step FrameReader::Next(ConfigurationFrame& frame) {
  carried_ = 0;
  if (!started_) {
    started_ = true;
    frame = StartFrame();
    return Frame;
  }
  if (ended_) return End;
  frame[0] = DataMarker;
  std::size_t got = source_.Read(Payload(frame), ConfigurationPayload);
  // A failed read comes up short too: checked before ended_ is set, it is not taken for the end.
  if (source_.error() != 0) return Failed;
  PadPayload(frame, got);
  carried_ = got;
  read_ += got;
  ended_ = got < ConfigurationPayload;
  return Frame;
}

std::uint64_t FrameReader::total() const {
  if (ended_ || announced() == UnknownSize) return read_;
  return std::max(announced(), read_);
}

}  // namespace board
