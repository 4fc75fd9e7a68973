// The byte form of the control channel's payloads and answers: little-endian
// integers and length-prefixed byte strings, read with bounds checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace channel {

using Bytes = std::vector<std::uint8_t>;

// Values are written without type tags, so a Reader has to take them in the same order and widths.
// Calls can be chained, as each write returns the Writer.
class Writer {
 public:
  Writer& U8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Writer& U32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Writer& U64(std::uint64_t value) {
    U32(static_cast<std::uint32_t>(value));
    return U32(static_cast<std::uint32_t>(value >> 32));
  }
  Writer& Blob(const std::uint8_t* data, std::size_t size) {
    U32(static_cast<std::uint32_t>(size));
    bytes_.insert(bytes_.end(), data, data + size);
    return *this;
  }
  Writer& Blob(const Bytes& bytes) { return Blob(bytes.data(), bytes.size()); }
  Writer& Text(const std::string& text) {
    return Blob(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Throws std::out_of_range when the bytes end before a value does.
class Reader {
 public:
  // Borrows the bytes without copying, so they have to outlive the Reader.
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit Reader(const Bytes& bytes) : Reader(bytes.data(), bytes.size()) {}

  std::uint8_t U8() { return *Take(1); }
  std::uint32_t U32() {
    const std::uint8_t* p = Take(4);
    // The top byte is widened before its shift, since a value of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::uint64_t U64() {
    // The low half is read in its own statement because the operands of | have no fixed evaluation
    // order, and each U32 call moves the offset.
    std::uint64_t low = U32();
    return low | static_cast<std::uint64_t>(U32()) << 32;
  }
  Bytes Blob() {
    std::size_t size = U32();
    const std::uint8_t* p = Take(size);
    return Bytes(p, p + size);
  }
  std::string Text() {
    Bytes bytes = Blob();
    return std::string(bytes.begin(), bytes.end());
  }
  bool AtEnd() const { return offset_ == size_; }

 private:
  const std::uint8_t* Take(std::size_t count) {
    // Comparing with what remains, rather than adding to offset_, cannot wrap, as offset_ never
    // exceeds size_. A huge Blob length therefore throws before anything is copied, though its
    // 4-byte prefix is already consumed.
    if (count > size_ - offset_) throw std::out_of_range("channel payload too short");
    const std::uint8_t* p = data_ + offset_;
    offset_ += count;
    return p;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace channel
