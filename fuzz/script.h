// The fuzzer's input read front to back as a driver's choices. Past its end
// every choice reads 0, which the driver takes as its well-behaved answer,
// so that a short input already runs a whole command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostile {

using Bytes = std::vector<std::uint8_t>;

class Script {
 public:
  Script() = default;
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t Long() { return Word() | static_cast<std::uint32_t>(Word()) << 16; }
  // Up to `count` bytes: fewer when the input ends first.
  Bytes Take(std::size_t count) {
    std::size_t n = count < size_ - at_ ? count : size_ - at_;
    Bytes bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
};

}  // namespace hostile
