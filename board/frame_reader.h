// The frames of a configuration stream, read from a byte source: a start
// frame, then data frames of 63 source bytes each, the last one padded with
// zeros. The source ends with a read that comes up short, so a source whose
// size is a multiple of 63 bytes (0 included) ends with a data frame of
// zeros only. Each frame is written whole, its marker included: a driver that
// writes into a frame it was sent changes no later frame. Frames may be
// written one at a time or one after another into a larger buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/byte_source.h"
#include "board/frames.h"

namespace board {

class FrameReader {
 public:
  explicit FrameReader(ByteSource& source) : source_(source) {}

  enum Step { Frame, End, Failed };
  // Writes the next frame into `frame`: Frame, or End after the last one, or
  // Failed when the source could not be read (error()).
  Step Next(ConfigurationFrame& frame);

  // Source bytes in the last frame written.
  std::size_t carried() const { return carried_; }
  // Source bytes in every frame written.
  std::uint64_t read() const { return read_; }
  // Whether the last frame written was the last of the stream.
  bool ended() const { return ended_; }
  int error() const { return source_.error(); }
  // The source's size as it was opened (UnknownSize when it could not tell).
  std::uint64_t announced() const { return source_.size(); }
  // The total to report: the size announced, or the bytes read once more
  // came than it said, once the end came, or when it could not tell.
  std::uint64_t total() const;

 private:
  ByteSource& source_;
  bool started_ = false;
  bool ended_ = false;
  std::size_t carried_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace board
