#include "tests/support/test_bytes.h"

#include <algorithm>
#include <utility>

namespace support {

Bytes Pattern(std::size_t size, unsigned step, unsigned start) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * step + start);
  return bytes;
}

// The layout is written out here rather than taken from board/frames.h, so
// that a wrong constant there shows: 64-byte frames, a data marker of 0x01
// and 63 bytes of content in each.
std::vector<Bytes> StreamOf(const Bytes& content) {
  std::vector<Bytes> frames{Bytes(64, 0x00)};
  for (std::size_t offset = 0; offset <= content.size(); offset += 63) {
    Bytes frame(64, 0x00);
    frame[0] = 0x01;
    const std::size_t n = std::min<std::size_t>(63, content.size() - offset);
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), n, frame.begin() + 1);
    frames.push_back(frame);
  }
  return frames;
}

MemorySource::MemorySource(Bytes bytes) : bytes_(std::move(bytes)), announced_(bytes_.size()) {}

MemorySource::MemorySource(Bytes bytes, std::uint64_t announced)
    : bytes_(std::move(bytes)), announced_(announced) {}

std::size_t MemorySource::Read(std::uint8_t* into, std::size_t length) {
  const std::size_t n = std::min(length, bytes_.size() - at_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into);
  at_ += n;
  return n;
}

}  // namespace support
