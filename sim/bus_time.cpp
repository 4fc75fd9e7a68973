#include "sim/bus_time.h"

#include <algorithm>

#include "sim/board.h"

namespace sim {

BusClock::BusClock(std::uint32_t driverSpeed) {
  const bool high = ModelledSpeed(driverSpeed) == BusSpeed::High;
  figures_.speed = driverSpeed;
  figures_.frameNanoseconds = high ? bus::kMicroframeNs : bus::kFrameNs;
  figures_.bulkPacketsPerFrame =
      high ? bus::kHighSpeedBulkPacketsPerMicroframe : bus::kFullSpeedBulkPacketsPerFrame;
}

void BusClock::Enumeration() {
  ++figures_.enumerations;
  figures_.nanoseconds += bus::kEnumerationNs;
}

void BusClock::Open() {
  ++figures_.opens;
  figures_.nanoseconds += bus::kOpenNs;
}

void BusClock::Query() {
  ++figures_.queries;
  figures_.nanoseconds += bus::kQueryNs;
}

void BusClock::Control() {
  ++figures_.controls;
  figures_.nanoseconds += ModelledSpeed(figures_.speed) == BusSpeed::High
                              ? bus::kHighSpeedControlNs
                              : bus::kFullSpeedControlNs;
}

void BusClock::Transfer(PipeKind kind, std::size_t packets, std::size_t packetSize,
                        unsigned transactions, bool beside) {
  packets = std::max<std::size_t>(packets, 1);
  const std::uint64_t frame = figures_.frameNanoseconds;
  std::uint64_t perFrame = std::max(transactions, 1u);
  if (kind == PipeKind::Bulk) {
    const std::uint64_t slots =
        std::max<std::uint64_t>((packetSize + bus::kSlotBytes - 1) / bus::kSlotBytes, 1);
    perFrame = std::max<std::uint64_t>(figures_.bulkPacketsPerFrame / slots, 1);
  }
  std::uint64_t start = (figures_.nanoseconds + frame - 1) / frame * frame;
  std::uint64_t used = 0;  // places of this transfer's size already taken in `start`
  if (beside && figures_.transfers > 0) {
    start = lastFrame_;
    used = (lastUsed_ * perFrame + lastPerFrame_ - 1) / lastPerFrame_;
  }
  const std::uint64_t frames = (used + packets + perFrame - 1) / perFrame;
  const std::uint64_t end = start + frames * frame;
  if (end > figures_.nanoseconds) {
    if (start > figures_.nanoseconds) figures_.waitedNanoseconds += start - figures_.nanoseconds;
    figures_.nanoseconds = end;
  }
  lastFrame_ = end - frame;
  lastUsed_ = (used + packets - 1) % perFrame + 1;
  lastPerFrame_ = perFrame;
  ++figures_.transfers;
  switch (kind) {
    case PipeKind::Bulk:
      figures_.bulkPackets += packets;
      break;
    case PipeKind::Interrupt:
      figures_.interruptPackets += packets;
      break;
    case PipeKind::Isochronous:
      figures_.isochronousPackets += packets;
      break;
  }
}

void BusClock::Transfer(const EndpointInfo& endpoint, std::size_t packets, std::size_t bytes,
                        bool beside) {
  const std::size_t size = endpoint.packetSize() > 0 ? endpoint.packetSize() : bytes;
  const auto transactions = static_cast<unsigned>(((endpoint.wMaxPacketSize >> 11) & 3) + 1);
  Transfer(static_cast<PipeKind>(endpoint.type), packets, size, transactions, beside);
}

std::size_t InPackets(std::size_t moved, std::size_t length, std::size_t packetSize) {
  if (packetSize == 0) return 1;
  const std::size_t full = moved / packetSize;
  return moved % packetSize != 0 || moved < length || moved == 0 ? full + 1 : full;
}

}  // namespace sim
