#include "tests/support/test_bytes.h"

#include <algorithm>
#include <utility>

#include "board/frames.h"

namespace support {

Bytes Pattern(std::size_t size, unsigned step, unsigned start) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * step + start);
  return bytes;
}

std::vector<Bytes> StreamOf(const Bytes& content) {
  std::vector<Bytes> frames{Bytes(board::ConfigurationFrameLength, 0x00)};
  for (std::size_t offset = 0; offset <= content.size(); offset += board::ConfigurationPayload) {
    Bytes frame(board::ConfigurationFrameLength, 0x00);
    frame[0] = board::DataMarker;
    const std::size_t n = std::min(board::ConfigurationPayload, content.size() - offset);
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
