/*
 * Keeps a running count of modelled nanoseconds for one board and places data transfers into the
 * bus's (micro)frames. Enumerations, opens, queries and control transfers add a fixed cost and
 * bring the host's time up to the clock. Data transfers first pick a starting position, either a
 * fresh (micro)frame or the place where the last transfer ended, and then go through Schedule,
 * which packs the packets, moves the clock and remembers the new end position. The next queued
 * transfer continues from that position, so results depend on the order of calls.
 */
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

// Takes the maximum because Heard may already have put the host's time further on, and that time
// must not go back.
void BusClock::Waited() {
  hostNs_ = std::max(hostNs_, figures_.nanoseconds);
}

void BusClock::Enumeration() {
  ++figures_.enumerations;
  figures_.nanoseconds += bus::kEnumerationNs;
  Waited();
}

void BusClock::Open() {
  ++figures_.opens;
  figures_.nanoseconds += bus::kOpenNs;
  Waited();
}

void BusClock::Query() {
  ++figures_.queries;
  figures_.nanoseconds += bus::kQueryNs;
  Waited();
}

void BusClock::Control() {
  ++figures_.controls;
  figures_.nanoseconds += ModelledSpeed(figures_.speed) == BusSpeed::High
                              ? bus::kHighSpeedControlNs
                              : bus::kFullSpeedControlNs;
  Waited();
}

// Rounds up to a (micro)frame boundary, and a time already on one stays put: at high speed 125000
// gives 125000, while 125001 gives 250000.
BusClock::Start BusClock::IdleStart(std::uint64_t ns) const {
  const std::uint64_t frame = figures_.frameNanoseconds;
  return {(ns + frame - 1) / frame * frame, 0};
}

void BusClock::Transfer(PipeKind kind, std::size_t packets, std::size_t packetSize,
                        unsigned transactions, bool beside, std::size_t bytes) {
  const bus::NextStart next = beside ? bus::kQueuedNextStart : bus::kIdleNextStart;
  Start start = IdleStart(figures_.nanoseconds);
  // Before the first transfer the remembered position is still 0, which would ignore the time
  // already spent on opens and queries; the count guards against that.
  if (next == bus::NextStart::SameFrame && figures_.transfers > 0) start = {lastFrame_, lastUsed_};
  Schedule(kind, packets, packetSize, transactions, bytes, start);
}

std::uint64_t BusClock::TransferAt(PipeKind kind, std::size_t packets, std::size_t packetSize,
                                   unsigned transactions, std::uint64_t hostNs, std::size_t bytes) {
  Start start = IdleStart(hostNs);
  // Within the same (micro)frame the last transfer still wins if it has taken bytes there, as
  // those bytes cannot be given out twice.
  const bool behindLast = lastFrame_ > start.frame || (lastFrame_ == start.frame && lastUsed_ > 0);
  if (figures_.transfers > 0 && behindLast) start = {lastFrame_, lastUsed_};
  return Schedule(kind, packets, packetSize, transactions, bytes, start);
}

std::uint64_t BusClock::Schedule(PipeKind kind, std::size_t packets, std::size_t packetSize,
                                 unsigned transactions, std::size_t bytes, Start begin) {
  packets = std::max<std::size_t>(packets, 1);
  const bool high = ModelledSpeed(figures_.speed) == BusSpeed::High;
  const std::uint64_t frame = figures_.frameNanoseconds;
  const std::uint64_t room = bus::FrameBytes(high);
  // What a packet takes of its (micro)frame: a transaction on a periodic
  // pipe its share of the (micro)frame, a bulk packet its bytes on the wire.
  std::uint64_t full = room / std::max(transactions, 1u);
  std::uint64_t last = full;
  if (kind == PipeKind::Bulk) {
    const std::uint64_t overhead = bus::BulkOverheadBytes(high);
    const std::uint64_t whole = std::uint64_t{packets} * packetSize;
    const std::uint64_t moved =
        bytes == kFullPackets ? whole : std::min<std::uint64_t>(bytes, whole);
    const std::uint64_t before = std::uint64_t{packets - 1} * packetSize;
    // Capping at the room keeps perFrame below at least 1, so the divisions by it hold even for an
    // oversized packet.
    full = std::min(room, overhead + packetSize);
    // Three 512-byte packets carrying 1100 bytes leave 76 for the last, which takes 55 + 76 = 131
    // bytes at high speed.
    last = std::min(room, overhead + (moved > before ? moved - before : 0));
  }
  const std::uint64_t start = begin.frame;
  std::uint64_t used = begin.used;  // bytes of `start` already taken
  // The full packets: those that fit what is left of the first (micro)frame,
  // then whole (micro)frames of them; the last packet after them.
  std::uint64_t at = start;
  std::uint64_t rest = packets - 1;
  const std::uint64_t perFrame = room / full;
  // The subtraction cannot wrap: a (micro)frame is never filled past its room, here or in the
  // position carried over.
  const std::uint64_t first = std::min(rest, (room - used) / full);
  used += first * full;
  rest -= first;
  if (rest > 0) {
    // With 20 full 512-byte packets from an empty microframe, each takes 567 bytes: 13 go in the
    // first, 6 in the next, and the last joins those, leaving 3969 used.
    const std::uint64_t frames = (rest + perFrame - 1) / perFrame;
    at += frames * frame;
    used = (rest - (frames - 1) * perFrame) * full;
  }
  // Tested apart from the full packets because a short one may fit where they don't: after 13 of
  // 512 bytes, 129 bytes remain, enough for a payload of up to 74.
  if (used + last > room) {
    at += frame;
    used = 0;
  }
  used += last;
  const std::uint64_t end = at + frame;
  // A transfer sent at an earlier host time can end within time already counted; it then adds
  // nothing. The wait is worked out before the clock moves, since it needs the old value.
  if (end > figures_.nanoseconds) {
    if (start > figures_.nanoseconds) figures_.waitedNanoseconds += start - figures_.nanoseconds;
    figures_.nanoseconds = end;
  }
  lastFrame_ = at;
  lastUsed_ = used;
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
  return end;
}

void BusClock::Transfer(const EndpointInfo& endpoint, std::size_t packets, std::size_t bytes,
                        bool beside) {
  const std::size_t size = endpoint.packetSize() > 0 ? endpoint.packetSize() : bytes;
  const auto transactions = static_cast<unsigned>(((endpoint.wMaxPacketSize >> 11) & 3) + 1);
  Transfer(static_cast<PipeKind>(endpoint.type), packets, size, transactions, beside, bytes);
}

std::uint64_t BusClock::TransferAt(const EndpointInfo& endpoint, std::size_t packets,
                                   std::size_t bytes, std::uint64_t hostNs) {
  const std::size_t size = endpoint.packetSize() > 0 ? endpoint.packetSize() : bytes;
  // Bits 12-11 hold the additional transactions: 0x1400 gives 2 + 1 = 3, of 1024 bytes each.
  const auto transactions = static_cast<unsigned>(((endpoint.wMaxPacketSize >> 11) & 3) + 1);
  return TransferAt(static_cast<PipeKind>(endpoint.type), packets, size, transactions, hostNs,
                    bytes);
}

std::size_t InPackets(std::size_t moved, std::size_t length, std::size_t packetSize) {
  if (packetSize == 0) return 1;
  const std::size_t full = moved / packetSize;
  // For 512-byte packets, 512 bytes of 512 asked is 1 packet, 512 of 1024 is 2 (an empty one ends
  // it), 600 is 2, and 0 is 1.
  return moved % packetSize != 0 || moved < length || moved == 0 ? full + 1 : full;
}

}  // namespace sim
