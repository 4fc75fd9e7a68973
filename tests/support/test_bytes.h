// Bytes that tests send and the frames they must become: a file's pattern,
// the configuration stream of some content built byte by byte, and content
// held in memory as a stream's source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/byte_source.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

// Byte i is i * step + start, modulo 256.
Bytes Pattern(std::size_t size, unsigned step = 7, unsigned start = 1);

// The start frame, then one data frame per 63 bytes of `content` and one
// more, padded, that meets its end.
std::vector<Bytes> StreamOf(const Bytes& content);

// Bytes in memory that say they are `announced` bytes, as a file that grows
// or shrinks after it was sized does.
class MemorySource : public board::ByteSource {
 public:
  explicit MemorySource(Bytes bytes);
  MemorySource(Bytes bytes, std::uint64_t announced);
  std::size_t Read(std::uint8_t* into, std::size_t length) override;
  int error() const override { return 0; }
  std::uint64_t size() const override { return announced_; }

 private:
  Bytes bytes_;
  std::uint64_t announced_;
  std::size_t at_ = 0;
};

}  // namespace support
