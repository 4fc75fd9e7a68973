// The transfer queue: a request of its own for each transfer in flight, taken
// back oldest first, and withdrawn together against one shared bound.
//
// What a withdrawn transfer's Reach can rest on: the driver's own report. A
// request that completed cancelled (ERROR_OPERATION_ABORTED, or the driver's
// cancelled status words) with 0 bytes reported is taken as not sent: the
// driver gives the bytes it carried before the abort, and a request it still
// held behind another has carried none. Any other ending that is not a whole
// success (a failure, a short OUT transfer, a request the driver keeps) may
// have reached the device, as far as the count it reported and beyond.
#include "usb/transfer_queue.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "driverside/status_words.h"
#include "usb/deadline.h"
#include "usb/overlapped_io.h"

namespace usb {

namespace {

// How long one round of a settling wait lasts at most.
constexpr DWORD kSettleSliceMs = 50;

// Waits for the request within what is left of `budgetMs`, spending from it
// what the waits took; true once it left the driver.
bool AwaitWithin(HANDLE handle, OVERLAPPED* overlapped, DWORD& budgetMs) {
  for (;;) {
    if (!StillPending(handle, overlapped)) return true;
    if (budgetMs == 0) return false;
    const DWORD slice = std::min(budgetMs, kSettleSliceMs);
    const auto start = std::chrono::steady_clock::now();
    const DWORD waited = WaitWithin(overlapped->hEvent, slice, WaitKind::FollowUp);
    DWORD spent = slice;
    if (waited == WAIT_OBJECT_0) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      // At least a millisecond, so that a wait that returns at once without
      // the request ending still runs the budget down.
      spent = static_cast<DWORD>(std::clamp<long long>(took.count(), 1, slice));
    } else if (waited == WAIT_FAILED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    budgetMs -= std::min(spent, budgetMs);
  }
}

bool Cancelled(const TransferOutcome& outcome) {
  return outcome.resultError == ERROR_OPERATION_ABORTED ||
         outcome.requestStatus == driverside::kRequestStatusCancelled ||
         outcome.transferStatus == driverside::kTransferStatusCancelled;
}

}  // namespace

struct TransferQueue::Flight {
  UsbEndpoint::Request request;
  std::uint64_t tag = 0;
  std::int32_t length = 0;
};

TransferQueue::TransferQueue(UsbEndpoint& endpoint, unsigned depth)
    : endpoint_(endpoint), depth_(std::clamp(depth, 1u, kMostQueued)) {}

TransferQueue::~TransferQueue() {
  try {
    Withdraw();
  } catch (...) {
    // A queue ends inside unwinding as well: its outcomes are dropped anyway.
  }
}

void TransferQueue::Send(void* data, std::int32_t length, std::uint64_t tag) {
  auto* flight = new Flight;
  flight->tag = tag;
  flight->length = length;
  if (blocked_) {
    // One before it could not go out: this one is held back with it, so that
    // nothing reaches the device past a gap.
    flight->request.outcome = blockedOutcome_;
  } else {
    endpoint_.StartRequest(flight->request, data, length);
    if (!flight->request.Issued()) {
      blocked_ = true;
      blockedOutcome_ = flight->request.outcome;
    }
  }
  try {
    flight_.push_back(flight);
  } catch (...) {
    Finish(*flight, false);
    throw;
  }
}

Taken TransferQueue::Take() {
  // Nothing in flight: nothing went out.
  if (flight_.empty()) return Taken{};
  Flight* flight = flight_.front();
  flight_.pop_front();
  // The endpoint's time-out is counted in the waits, as every bound of the
  // device layer is: none is spent on this transfer before it is the oldest.
  const bool completed = endpoint_.WaitRequest(flight->request);
  Taken taken = Finish(*flight, completed);
  if (flight_.empty()) blocked_ = false;
  return taken;
}

std::vector<Taken> TransferQueue::Withdraw() {
  std::vector<Taken> taken;
  if (flight_.empty()) return taken;
  taken.reserve(flight_.size());
  const HANDLE handle = endpoint_.handle;
  bool pending = false;
  for (Flight* flight : flight_) pending = pending || flight->request.Pending();
  if (pending) {
    // One abort ends every request of the endpoint that the driver holds;
    // the requests then share the abort's bound, and those still held after
    // it are cancelled and share the cancel's.
    endpoint_.Abort();
    DWORD budget = kAbortWaitMs;
    bool held = false;
    for (Flight* flight : flight_) {
      if (!flight->request.Pending()) continue;
      if (!AwaitWithin(handle, &flight->request.pending->overlapped, budget)) held = true;
    }
    if (held) {
      for (Flight* flight : flight_) {
        if (flight->request.Pending() && StillPending(handle, &flight->request.pending->overlapped))
          CancelIoEx(handle, &flight->request.pending->overlapped);
      }
      budget = kCancelWaitMs;
      for (Flight* flight : flight_) {
        if (!flight->request.Pending()) continue;
        AwaitWithin(handle, &flight->request.pending->overlapped, budget);
      }
    }
  }
  while (!flight_.empty()) {
    Flight* flight = flight_.front();
    flight_.pop_front();
    const UsbEndpoint::Request& request = flight->request;
    const bool completed =
        request.Issued() &&
        (request.outcome.issueError == ERROR_SUCCESS ||
         (request.Pending() && !StillPending(handle, &request.pending->overlapped)));
    taken.push_back(Finish(*flight, completed));
  }
  blocked_ = false;
  return taken;
}

Taken TransferQueue::Finish(Flight& flight, bool completed) {
  Taken taken;
  taken.tag = flight.tag;
  taken.length = flight.length;
  const bool issued = flight.request.Issued();
  // Whether the driver still holds it, known only before it is ended.
  const bool held = flight.request.Pending() &&
                    StillPending(endpoint_.handle, &flight.request.pending->overlapped);
  std::int32_t length = 0;
  taken.outcome = endpoint_.EndRequest(flight.request, completed, length);
  delete &flight;
  taken.reach = ReachOf(taken.outcome, taken.length, issued, held);
  return taken;
}

Reach TransferQueue::ReachOf(const TransferOutcome& outcome, std::int32_t length, bool issued,
                             bool held) const {
  if (!issued) return Reach::NotSent;
  // A short IN transfer is whole: the device ends it with a short packet.
  if (outcome.done && (endpoint_.isIn || outcome.count == length)) return Reach::Reached;
  if (!held && Cancelled(outcome) && outcome.reportedCount == 0) return Reach::NotSent;
  return Reach::MayHave;
}

}  // namespace usb
