// A modelled clock of the bus time a real board would cost: each request the
// emulator serves advances it by what that request takes on a USB 2.0 bus.
// It runs on no timer and reads no clock, so its figures never move from run
// to run; it says how long the same requests would take on hardware, not how
// long the emulator took.
//
// Where a figure is an assumption rather than a fact of the bus, its comment
// says so ("USB 2.0 timing assumption": the central value of a stated range).
//
// The host: between two data transfers the bus waits for the host only if
// the host waited. A host that tells what it has heard (the stand-in, through
// Driver::Heard) keeps a time on the clock, the end of the (micro)frame of
// the latest completion it heard or the end of the latest request it waited
// for whole; each data transfer it sends starts at the later of the
// (micro)frame at that time (kIdleNextStart) and right after the board's last
// clocked transfer (kQueuedNextStart). A host that waits for each completion
// thus pays what it paid when every transfer started at the (micro)frame
// after the last, and one that keeps transfers in flight fills the
// (micro)frames. The figures depend only on the order of the host's calls.
// A host that cannot tell (the Wine fixture) has a transfer go beside
// another only while that one is pending in the driver (Transfer's `beside`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sim {

struct EndpointInfo;

enum class BusSpeed { Full, High };

// The speed a board is modelled at: the driver's speed answer 2 is high
// speed; any other (full, or low, which this board never is) is modelled as
// full speed.
inline BusSpeed ModelledSpeed(std::uint32_t driverSpeed) {
  return driverSpeed == 2 ? BusSpeed::High : BusSpeed::Full;
}

namespace bus {

// Facts of the bus (USB 2.0 standard, the chapter on the bus's timing:
// full speed runs 1 ms frames, high speed 125 us microframes).
constexpr std::uint64_t kFrameNs = 1000000;
constexpr std::uint64_t kMicroframeNs = 125000;
// The bytes one (micro)frame carries, 12 Mb/s for 1 ms and 480 Mb/s for
// 125 us: the "max bandwidth" the transaction tables below divide.
constexpr std::uint64_t kFullSpeedFrameBytes = 1500;
constexpr std::uint64_t kHighSpeedMicroframeBytes = 7500;
// The protocol overhead of one bulk transaction, token, data and handshake
// packets with their sync, PIDs, CRCs and inter-packet delays (USB 2.0,
// 5.8.4, Table 5-9 "Full-speed Bulk Transaction Limits" and Table 5-10
// "High-speed Bulk Transaction Limits"). A packet of N bytes takes
// overhead + N bytes of its (micro)frame, a short packet by its length.
constexpr std::uint64_t kFullSpeedBulkOverheadBytes = 13;
constexpr std::uint64_t kHighSpeedBulkOverheadBytes = 55;
// The same for one control transfer, its setup, data and status stages
// (USB 2.0, 5.5.4, the tables "Full-speed Control Transaction Limits" and
// "High-speed Control Transaction Limits").
constexpr std::uint64_t kFullSpeedControlOverheadBytes = 45;
constexpr std::uint64_t kHighSpeedControlOverheadBytes = 173;

constexpr std::uint64_t FrameBytes(bool high) {
  return high ? kHighSpeedMicroframeBytes : kFullSpeedFrameBytes;
}
constexpr std::uint64_t BulkOverheadBytes(bool high) {
  return high ? kHighSpeedBulkOverheadBytes : kFullSpeedBulkOverheadBytes;
}
// Full bulk packets of `size` bytes that fit one (micro)frame, as the
// tables give them (at least one: a packet larger than a (micro)frame, which
// the standard does not allow, takes one whole).
constexpr std::uint64_t BulkPacketsPerFrame(bool high, std::uint64_t size) {
  const std::uint64_t n = FrameBytes(high) / (BulkOverheadBytes(high) + size);
  return n > 0 ? n : 1;
}
// The tables' figures: 19 packets of 64 bytes a frame at full speed; 13 of
// 512 bytes (and 63 of 64) a microframe at high speed.
constexpr std::uint64_t kFullSpeedBulkPacketsPerFrame = BulkPacketsPerFrame(false, 64);
constexpr std::uint64_t kHighSpeedBulkPacketsPerMicroframe = BulkPacketsPerFrame(true, 64);
static_assert(kFullSpeedBulkPacketsPerFrame == 19, "Table 5-9, 64-byte packets");
static_assert(BulkPacketsPerFrame(true, 512) == 13, "Table 5-10, 512-byte packets");
static_assert(kHighSpeedBulkPacketsPerMicroframe == 63, "Table 5-10, 64-byte packets");
// An interrupt or isochronous endpoint has one transaction per (micro)frame
// (its interval is taken as 1), or up to 3 for a high-bandwidth one at high
// speed (the additional transactions of its wMaxPacketSize).

// USB 2.0 timing assumptions (central values of the stated ranges).
// A control transfer, setup to status: 1-3 ms at full speed, 0.25-0.5 ms at
// high speed. The host's scheduling of its stages, not the wire, makes most
// of it: its bytes on the wire (the control tables above) take far less.
constexpr std::uint64_t kFullSpeedControlNs = 2000000;
constexpr std::uint64_t kHighSpeedControlNs = 375000;
static_assert(kFullSpeedControlNs >
                  kFrameNs * (kFullSpeedControlOverheadBytes + 64) / kFullSpeedFrameBytes,
              "a 64-byte control transfer's bytes fit its assumed time");
static_assert(kHighSpeedControlNs >
                  kMicroframeNs * (kHighSpeedControlOverheadBytes + 64) / kHighSpeedMicroframeBytes,
              "a 64-byte control transfer's bytes fit its assumed time");
// An enumeration of the board's interface, and an open of it: 0.5-1 ms each.
constexpr std::uint64_t kEnumerationNs = 750000;
constexpr std::uint64_t kOpenNs = 750000;
// What the host does between two data transfers of a board.
enum class NextStart {
  FrameStart,  // at the start of the (micro)frame after the last one's
  SameFrame,   // right after the last one's last packet, in its (micro)frame
};
// USB 2.0 timing assumption: with nothing queued, a host controller tells of
// a completion at the end of the (micro)frame it happened in (its interrupt
// comes at a (micro)frame boundary, at most once a (micro)frame), and the
// transfer sent then starts with the next (micro)frame: the gap between two
// transfers is the rest of the last one's (micro)frame.
constexpr NextStart kIdleNextStart = NextStart::FrameStart;
// USB 2.0 timing assumption: a transfer queued behind another (sent while it
// is still pending) is on the controller's list already, and its first
// packet follows the other's last in the same (micro)frame, as far as room
// is left there. The host is taken as infinitely fast between hearing of a
// completion and sending what follows it, and the board as answering an IN
// within the (micro)frame of the OUT that asked: what a host keeps in flight
// is always on the list in time.
constexpr NextStart kQueuedNextStart = NextStart::SameFrame;
// A synchronous one-packet bulk transfer: 1-2 ms at full speed, 0.125-0.25
// ms at high speed. The clock does not add these: they come out of its
// (micro)frame scheduling below, a one-packet transfer costing from one to
// two (micro)frames by the phase at which it starts, 1.5 on average.
constexpr std::uint64_t kFullSpeedOnePacketNs = 1500000;
constexpr std::uint64_t kHighSpeedOnePacketNs = 187500;
// A request the driver answers without the bus (its version, the speed, an
// abort of a pipe): an assumption of one system call's round trip, 10 us.
constexpr std::uint64_t kQueryNs = 10000;

}  // namespace bus

// The kinds of data pipe, as an endpoint's bmAttributes & 3 gives them.
enum class PipeKind { Isochronous = 1, Bulk = 2, Interrupt = 3 };

// What a board's clock has counted since it started or was last reset.
struct BusFigures {
  std::uint32_t speed = 2;  // as the driver answers: 2 high speed, else full
  // The bus at that speed: its (micro)frame and the 64-byte bulk packets in one.
  std::uint64_t frameNanoseconds = 0;
  std::uint64_t bulkPacketsPerFrame = 0;
  std::uint64_t nanoseconds = 0;
  std::uint64_t waitedNanoseconds = 0;  // of those, waiting for a (micro)frame to start
  std::uint64_t enumerations = 0;
  std::uint64_t opens = 0;
  std::uint64_t queries = 0;
  std::uint64_t controls = 0;
  std::uint64_t transfers = 0;  // bulk, interrupt and isochronous
  std::uint64_t bulkPackets = 0;
  std::uint64_t interruptPackets = 0;
  std::uint64_t isochronousPackets = 0;
};

class BusClock {
 public:
  explicit BusClock(std::uint32_t driverSpeed = 2);

  void Enumeration();
  void Open();
  void Query();
  void Control();
  // A synchronous data transfer of `packets` packets (a zero-length transfer
  // is one) of at most `packetSize` bytes, `bytes` in all: each but the last
  // full, the last holding the rest (kFullPackets: every one full). Sent with
  // nothing queued it starts as kIdleNextStart says; its packets go back to
  // back, a bulk packet taking its bytes and the transaction's overhead of
  // the (micro)frame, and it completes at the end of the (micro)frame of its
  // last packet. `transactions`: per (micro)frame on an interrupt or
  // isochronous pipe, whatever their bytes. `beside`: the host sent it while
  // the transfer clocked before it was still pending, so it starts as
  // kQueuedNextStart says (the board being taken to answer within the
  // (micro)frame: an assumption).
  static constexpr std::size_t kFullPackets = static_cast<std::size_t>(-1);
  void Transfer(PipeKind kind, std::size_t packets, std::size_t packetSize,
                unsigned transactions = 1, bool beside = false, std::size_t bytes = kFullPackets);
  // The same, sent when the host's time was `hostNs` (TransferAt).
  std::uint64_t TransferAt(PipeKind kind, std::size_t packets, std::size_t packetSize,
                           unsigned transactions, std::uint64_t hostNs,
                           std::size_t bytes = kFullPackets);
  // The same on one of a board's pipes (an endpoint of packet size 0 takes
  // the transfer as one packet of `bytes`).
  void Transfer(const EndpointInfo& endpoint, std::size_t packets, std::size_t bytes,
                bool beside = false);

  // The host's time: when it heard the latest completion it has heard, or
  // finished the latest request it waits for whole (an enumeration, an open,
  // a query, a control transfer). The host is taken as infinitely fast
  // between hearing a completion and sending what follows it.
  std::uint64_t hostNanoseconds() const { return hostNs_; }
  // The host heard of a transfer that completed at `endNs` (as TransferAt
  // gave it).
  void Heard(std::uint64_t endNs) { hostNs_ = std::max(hostNs_, endNs); }
  // A data transfer the host sent when its time was `hostNs`: it starts at
  // the later of the start of the (micro)frame at that time (kIdleNextStart:
  // the host had heard all it waited for) and right after the last transfer
  // clocked (kQueuedNextStart: it was queued behind that one). Returns the
  // end of the (micro)frame of its last packet, when the host can hear of it.
  std::uint64_t TransferAt(const EndpointInfo& endpoint, std::size_t packets, std::size_t bytes,
                           std::uint64_t hostNs);

  const BusFigures& figures() const { return figures_; }
  // Back to 0, at the start of a (micro)frame, the speed kept.
  void Reset() { *this = BusClock(figures_.speed); }

 private:
  BusFigures figures_;
  // The start of the (micro)frame of the last transfer's last packet, and
  // the bytes of it taken (transactions, on an interrupt or isochronous
  // pipe, count as the whole (micro)frame).
  std::uint64_t lastFrame_ = 0;
  std::uint64_t lastUsed_ = 0;
  std::uint64_t hostNs_ = 0;

  // Where a transfer starts: the (micro)frame and the bytes of it already taken.
  struct Start {
    std::uint64_t frame = 0;
    std::uint64_t used = 0;
  };
  std::uint64_t Schedule(PipeKind kind, std::size_t packets, std::size_t packetSize,
                         unsigned transactions, std::size_t bytes, Start start);
  Start IdleStart(std::uint64_t ns) const;
  void Waited();  // a request the host waits for whole has ended: its time is the clock's
};

// The packets of an IN transfer that asked for `length` bytes and got
// `moved`: a short packet, or a zero-length one after full ones, ends it
// early.
std::size_t InPackets(std::size_t moved, std::size_t length, std::size_t packetSize);

}  // namespace sim
