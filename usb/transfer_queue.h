// Several transfers in flight on one endpoint: each sent with a request of
// its own as soon as there is room, and taken back in the order they were
// sent, so that the bus never waits for the host between two of them.
//
// The driver carries an endpoint's requests in the order they reach it; a
// queue only keeps the host from waiting for each completion before it sends
// the next. When one fails, those behind it are withdrawn (Withdraw): the
// endpoint aborted once, every request settled within the bounds of
// overlapped_io.h, and each one's outcome kept, so that the caller can tell
// what reached the board, what may have and what did not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "usb/usb_endpoint.h"

namespace usb {

// The most transfers a queue keeps in flight.
constexpr unsigned kMostQueued = 1024;

// How far a transfer's bytes got, as far as the driver's report tells.
enum class Reach {
  // It succeeded: every byte is with the device (an IN transfer may end
  // short, as the device decides).
  Reached,
  // Anything else once it was sent: it failed, an OUT transfer ended short,
  // it was withdrawn with bytes reported, or the driver still holds it.
  // `count` bytes reached, the rest may have.
  MayHave,
  // Nothing of it went out: never issued (out of time, no memory or event,
  // or held back behind one that could not go out), or it completed
  // cancelled (aborted or CancelIoEx) with 0 bytes reported, which a
  // driver gives a request it had not begun to carry.
  NotSent,
};

// One transfer taken back from a queue.
struct Taken {
  std::uint64_t tag = 0;    // what Send was given
  std::int32_t length = 0;  // the bytes asked
  TransferOutcome outcome;  // as UsbEndpoint::Finish gives it; outcome.count the bytes carried
  Reach reach = Reach::NotSent;
};

class TransferQueue {
 public:
  // Up to `depth` transfers (clamped to 1 to kMostQueued) in flight on `endpoint`,
  // which the queue has to itself until it is destroyed.
  TransferQueue(UsbEndpoint& endpoint, unsigned depth);
  // Withdraws whatever is still in flight; their outcomes are dropped.
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  unsigned depth() const { return depth_; }
  std::size_t inFlight() const { return flight_.size(); }
  bool Full() const { return flight_.size() >= depth_; }
  bool Empty() const { return flight_.empty(); }

  // Sends a transfer behind those in flight; the queue must not be Full().
  // `data` stays the caller's until its Take or Withdraw returns. A transfer
  // that cannot go out (the deadlines in force leave no time for it, no
  // memory, no handle) is queued all the same, and its Take gives the
  // failure (Reach::NotSent); so is every one sent behind it until the
  // queue is empty, so that the device never gets a transfer past a gap.
  void Send(void* data, std::int32_t length, std::uint64_t tag = 0);

  // Waits for the oldest transfer in flight, as UsbEndpoint::Finish does: up
  // to the endpoint's timeoutMs from the moment it became the oldest (counted
  // in the waits, as deadline.h counts: the caller's own work between two
  // Takes is not), within the deadlines in force; past that the endpoint is aborted, which also
  // ends those behind it in the driver (Withdraw then collects them). On an
  // Empty() queue it gives a transfer of nothing, not sent.
  Taken Take();

  // Ends every transfer still in flight at once and gives their outcomes,
  // oldest first: the endpoint aborted once, then the requests share one
  // kAbortWaitMs to complete, those still held are cancelled and share one
  // kCancelWaitMs, and any the driver keeps after that is parked
  // (overlapped_io.h). Nothing is aborted when none is with the driver.
  std::vector<Taken> Withdraw();

 private:
  struct Flight;
  // Ends the flight's request (`completed`: it left the driver of itself)
  // and frees the flight.
  Taken Finish(Flight& flight, bool completed);
  Reach ReachOf(const TransferOutcome& outcome, std::int32_t length, bool issued, bool held) const;

  UsbEndpoint& endpoint_;
  unsigned depth_;
  std::deque<Flight*> flight_;
  // Set once a transfer could not go out: those sent behind it until the
  // queue is empty stay back with its outcome, so that none passes a gap.
  bool blocked_ = false;
  TransferOutcome blockedOutcome_;
};

}  // namespace usb
