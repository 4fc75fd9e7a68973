// Bounded waits for requests on a handle opened for overlapped I/O, and the
// place where requests that the driver never gives back are kept.
//
// No wait for the driver is unbounded: past its bound, or the deadline of
// the exchange it belongs to (deadline.h), a request is
// cancelled (CancelIoEx) and waited for kCancelWaitMs more. A request still
// pending then is abandoned: its OVERLAPPED and every buffer the driver may
// still write stay allocated for the life of the process (parked), and the
// call that sent it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/deadline.h"
#include "winapi/winapi.h"

namespace usb {

class RequestBlock;

// How long a cancelled request may take to complete.
constexpr DWORD kCancelWaitMs = 1000;
// How long an AbortEndpoint may take, and then the request it aborted.
constexpr DWORD kAbortWaitMs = 1000;

// The copy of a caller's buffer that the driver writes: inside the pending request
// for the short buffers of queries and register transfers (one allocation
// per request, not two), on the heap beyond.
class PendingBuffer {
 public:
  void assign(const std::uint8_t* first, const std::uint8_t* last);
  std::uint8_t* data() { return heap_.empty() ? local_ : heap_.data(); }

 private:
  static constexpr std::size_t kLocalBytes = 300;  // a descriptor read of 255 bytes and its record
  std::uint8_t local_[kLocalBytes];
  std::vector<std::uint8_t> heap_;
};

// One request's OVERLAPPED with its own auto-reset event, and a copy of the
// caller's buffer for the driver to write, all on the heap so that they can
// outlive the call.
struct PendingRequest {
  OVERLAPPED overlapped{};
  PendingBuffer buffer;

  // Null when no event can be made.
  static PendingRequest* Make();
  // Closes the event and frees the pending request, or parks it with `block` when the
  // driver still holds the request.
  static void End(PendingRequest* pending, HANDLE handle, RequestBlock* block = nullptr);
};

// Whether the request of `overlapped` is still with the driver.
bool StillPending(HANDLE handle, OVERLAPPED* overlapped);

// Waits for the request up to `boundMs`, then cancels it and waits
// kCancelWaitMs more, all within the deadlines in force (deadline.h). True
// once it completed, whatever its outcome. A wait that fails is replaced by
// polling within the same bounds.
bool Settle(HANDLE handle, OVERLAPPED* overlapped, DWORD boundMs,
            WaitKind kind = WaitKind::Request);

// A request whose buffers the driver may still hold, kept for good.
void ParkBlock(RequestBlock* block);

// One request sent and waited for within `boundMs`: the driver reads
// `inSize` bytes of `buffer` and writes up to `outSize` bytes back, through
// a copy that reaches `buffer` only once the request completed. Returns
// whether it succeeded; `bytes` gets the count the completion reported (0
// for a request abandoned to the driver). A request is not sent once the
// deadlines in force leave no time for it (kOutOfTime); a follow-up is.
bool BoundedRequest(HANDLE handle, DWORD code, void* buffer, DWORD inSize, DWORD outSize,
                    DWORD boundMs, DWORD* bytes, WaitKind kind = WaitKind::Request);

// Requests kept because the driver still held them (blocks and pending requests).
std::size_t ParkedRequests();

}  // namespace usb
