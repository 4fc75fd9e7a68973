// A modelled clock of the bus time a real board would cost: each request the
// emulator serves advances it by what that request takes on a USB 2.0 bus.
// It runs on no timer and reads no clock, so its figures never move from run
// to run; it says how long the same requests would take on hardware, not how
// long the emulator took.
//
// Where a figure is an assumption rather than a fact of the bus, its comment
// says so ("USB 2.0 timing assumption": the central value of a stated range).
#pragma once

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
// 64-byte bulk packets that fit one full-speed frame (the standard's
// table of full-speed bulk transaction limits).
constexpr unsigned kFullSpeedBulkPacketsPerFrame = 19;
// 64-byte bulk packets that fit one high-speed microframe: USB 2.0 timing
// assumption (about 63).
constexpr unsigned kHighSpeedBulkPacketsPerMicroframe = 63;
// The packets-per-(micro)frame figures are for packets of up to this many
// bytes; a larger packet takes as many of their places as 64-byte pieces it
// holds (an assumption: overheads per packet are ignored).
constexpr std::size_t kSlotBytes = 64;
// An interrupt or isochronous endpoint has one transaction per (micro)frame
// (its interval is taken as 1), or up to 3 for a high-bandwidth one at high
// speed (the additional transactions of its wMaxPacketSize).

// USB 2.0 timing assumptions (central values of the stated ranges).
// A control transfer, setup to status: 1-3 ms at full speed, 0.25-0.5 ms at
// high speed.
constexpr std::uint64_t kFullSpeedControlNs = 2000000;
constexpr std::uint64_t kHighSpeedControlNs = 375000;
// An enumeration of the board's interface, and an open of it: 0.5-1 ms each.
constexpr std::uint64_t kEnumerationNs = 750000;
constexpr std::uint64_t kOpenNs = 750000;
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
  // is one) of at most `packetSize` bytes. It waits for the next (micro)frame
  // to start, its packets go back to back, as many per (micro)frame as fit,
  // and it completes at the end of the (micro)frame of its last packet.
  // `transactions`: per (micro)frame on an interrupt or isochronous pipe.
  // `beside`: the host sent it while the transfer clocked before it was
  // still pending, so it does not wait for a (micro)frame: its packets
  // follow that transfer's in the (micro)frame of its last packet, as far as
  // room is left there (the board being taken to answer within the
  // (micro)frame: an assumption).
  void Transfer(PipeKind kind, std::size_t packets, std::size_t packetSize,
                unsigned transactions = 1, bool beside = false);
  // The same on one of a board's pipes (an endpoint of packet size 0 takes
  // the transfer as one packet of `bytes`).
  void Transfer(const EndpointInfo& endpoint, std::size_t packets, std::size_t bytes,
                bool beside = false);

  const BusFigures& figures() const { return figures_; }
  // Back to 0, at the start of a (micro)frame, the speed kept.
  void Reset() { *this = BusClock(figures_.speed); }

 private:
  BusFigures figures_;
  // The (micro)frame of the last transfer's last packet, and how full it is:
  // `lastUsed_` packets of a transfer that fits `lastPerFrame_` in one.
  std::uint64_t lastFrame_ = 0;
  std::uint64_t lastUsed_ = 0;
  std::uint64_t lastPerFrame_ = 1;
};

// The packets of an IN transfer that asked for `length` bytes and got
// `moved`: a short packet, or a zero-length one after full ones, ends it
// early.
std::size_t InPackets(std::size_t moved, std::size_t length, std::size_t packetSize);

}  // namespace sim
