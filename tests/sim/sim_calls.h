// Requests handed straight to the emulated driver, with records written out
// byte by byte here so that the driver's own decoding is checked, not reused.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "sim/emulated_driver.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// In a Windows control code the low two bits pick the transfer method. Only kDirectTransfer sets
// them (0x4B ends in binary 11, method neither); the rest end in 00, buffered.
constexpr DWORD kDriverVersion = 0x220000;
constexpr DWORD kStackVersion = 0x220004;
constexpr DWORD kAlternateSetting = 0x220008;
constexpr DWORD kDeviceAddress = 0x220010;
constexpr DWORD kControlRequest = 0x220020;
constexpr DWORD kBufferedTransfer = 0x220024;
constexpr DWORD kResetDevice = 0x220030;
constexpr DWORD kDeviceName = 0x22003C;
constexpr DWORD kFriendlyName = 0x220040;
constexpr DWORD kAbortEndpoint = 0x220044;
constexpr DWORD kDirectTransfer = 0x22004B;
constexpr DWORD kDeviceSpeed = 0x22004C;

// Low byte first: Put(b, 2, 0x0123, 2) stores 0x23 at 2 and 0x01 at 3. Indexing is unchecked, so b
// must already reach at + width.
inline void Put(Bytes& b, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t Get(const Bytes& b, std::size_t at, int width) {
  std::uint32_t value = 0;
  // The cast comes before the shift because a promoted int would overflow for a top byte of 0x80
  // or more.
  for (int i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return value;
}

// Block writes each value at its packed offset, so this struct's own padding never reaches the
// driver.
struct Fields {
  std::uint8_t bmRequestType = 0, bRequest = 0;
  std::uint16_t wValue = 0, wIndex = 0, wLength = 0;
  std::uint32_t timeoutSeconds = 0;
  std::uint8_t endpointAddress = 0;
  std::uint32_t packetInfoOffset = 0, packetInfoLength = 0, bufferOffset = 0, bufferLength = 0;
};

// A zero-filled block of `size` bytes starting with the record.
inline Bytes Block(const Fields& f, std::size_t size) {
  // At least 38 bytes, so that the writes below stay in range; the resize at the end cuts a
  // shorter record, say 20 bytes, back to size.
  Bytes b(size < 38 ? 38 : size, 0);
  b[0] = f.bmRequestType;
  b[1] = f.bRequest;
  Put(b, 2, f.wValue, 2);
  Put(b, 4, f.wIndex, 2);
  Put(b, 6, f.wLength, 2);
  Put(b, 8, f.timeoutSeconds, 4);
  // Byte 12 and bytes 14 to 21 stay zero; Call reads its two status words from 14 and 18.
  b[13] = f.endpointAddress;
  Put(b, 22, f.packetInfoOffset, 4);
  Put(b, 26, f.packetInfoLength, 4);
  Put(b, 30, f.bufferOffset, 4);
  Put(b, 34, f.bufferLength, 4);
  b.resize(size);
  return b;
}

// GET_DESCRIPTOR of `type`/`index`, n bytes, as a descriptor read sends it.
inline Bytes DescriptorRead(std::uint8_t type, std::uint8_t index, std::uint16_t n,
                            std::uint16_t language = 0) {
  Fields f;
  f.bmRequestType = 0x80;
  f.bRequest = 6;
  f.wValue = static_cast<std::uint16_t>((type << 8) | index);
  f.wIndex = language;
  f.wLength = n;
  f.timeoutSeconds = 5;
  f.bufferOffset = 38;
  f.bufferLength = n;
  return Block(f, 38u + n);
}

// The data follows the record directly: 4 bytes of data make a 42-byte block.
inline Bytes BufferedBulk(std::uint8_t endpoint, const Bytes& data) {
  Fields f;
  f.endpointAddress = endpoint;
  f.bufferOffset = 38;
  f.bufferLength = static_cast<std::uint32_t>(data.size());
  Bytes b = Block(f, 38 + data.size());
  std::copy(data.begin(), data.end(), b.begin() + 38);
  return b;
}

// Holds no transfer data, which a direct call passes apart. Two packets give packetInfoLength 16
// and a 54-byte block; with none, both packet fields stay zero.
inline Bytes DirectRecord(std::uint8_t endpoint, std::uint32_t packets = 0) {
  Fields f;
  f.endpointAddress = endpoint;
  if (packets > 0) {
    f.packetInfoOffset = 38;
    f.packetInfoLength = 8 * packets;
  }
  return Block(f, 38 + 8 * packets);
}

// done is atomic and set last, so a thread that sees it true also sees the error and byte count.
struct Result {
  std::atomic<bool> done{false};
  DWORD error = 0;
  DWORD bytes = 0;
};

// One pending request. Buffered: `block` is both input and output;
// direct: `block` is the record and `data` the caller's buffer.
class Call {
 public:
  Call(DWORD code, Bytes block, Bytes data = {}, bool direct = false)
      : block_(std::move(block)), data_(std::move(data)), result_(std::make_shared<Result>()) {
    // The completion holds its own reference to the result, not to this, so one that arrives after
    // the Call is gone still writes to live memory.
    auto result = result_;
    auto done = [result](DWORD error, DWORD bytes) {
      result->error = error;
      result->bytes = bytes;
      result->done = true;
    };
    // Taken from the members, after the moves: the request points into block_ and data_, which
    // must not be resized afterwards.
    void* in = block_.empty() ? nullptr : block_.data();
    const auto inSize = static_cast<DWORD>(block_.size());
    if (direct) {
      request_ = std::make_shared<winapi::IoRequest>(code, in, inSize,
                                                     data_.empty() ? nullptr : data_.data(),
                                                     static_cast<DWORD>(data_.size()), true, done);
    } else {
      request_ = std::make_shared<winapi::IoRequest>(code, in, inSize, in, inSize, true, done);
    }
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Call& On(sim::EmulatedDriver& driver, winapi::FileId file) {
    driver.IoControl(file, request_);
    return *this;
  }
  bool done() const { return result_->done; }
  // Means something only once done() is true; before that it is 0, which reads as success.
  DWORD error() const { return result_->error; }
  DWORD bytes() const { return result_->bytes; }
  const Bytes& block() const { return block_; }
  const winapi::IoRequestPtr& request() const { return request_; }
  const Bytes& data() const { return data_; }
  std::uint32_t requestStatus() const { return Get(block_, 14, 4); }
  std::uint32_t transferStatus() const { return Get(block_, 18, 4); }
  // Waits a little for a completion from the driver's timer thread.
  bool WaitDone(int ms = 1000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked again so that a completion during the last sleep counts even when the time is up.
    return done();
  }

 private:
  Bytes block_;
  Bytes data_;
  std::shared_ptr<Result> result_;
  winapi::IoRequestPtr request_;
};

// With no interface it records a failure and returns 0. It uses EXPECT because a fatal ASSERT
// cannot stand in a function that returns a value.
inline winapi::FileId OpenFirst(sim::EmulatedDriver& driver,
                                const GUID& guid = driverside::kDefaultClassGuid) {
  winapi::InterfaceSet set = driver.Interfaces(guid);
  winapi::FileId file = 0;
  EXPECT_FALSE(set.entries.empty());
  if (set.entries.empty()) return 0;
  EXPECT_EQ(driver.Open(set.entries[0].path, &file), 0u);
  return file;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace simtest
