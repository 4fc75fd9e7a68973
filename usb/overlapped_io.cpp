#include "usb/overlapped_io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "usb/deadline.h"
#include "usb/driver_request.h"

namespace usb {

namespace {

struct ParkingLot {
  std::mutex mutex;
  std::vector<RequestBlock*> blocks;
  std::vector<PendingRequest*> pending;
};

ParkingLot& Lot() {
  static ParkingLot* lot = new ParkingLot;
  return *lot;
}

// Waits up to `ms` for the request to leave the driver, within the
// deadlines in force (deadline.h). The bound is counted in the waits
// themselves rather than read from a clock, so that it is exactly the time
// the system's waits gave the driver (a stand-in whose waits run under a
// wait-time divisor for tests shortens it alike).
bool AwaitCompletion(HANDLE handle, OVERLAPPED* overlapped, DWORD ms, WaitKind kind) {
  ms = Allowed(ms, kind);
  for (DWORD waited = 0;;) {
    if (!StillPending(handle, overlapped)) return true;
    if (waited >= ms) return false;
    // The event may have been signalled before this wait began; the state
    // is checked again each round, so a missed or failed wait costs a round.
    const DWORD slice = std::min<DWORD>(ms - waited, 50);
    if (WaitWithin(overlapped->hEvent, slice, kind) == WAIT_FAILED)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waited += slice;
  }
}

}  // namespace

void PendingBuffer::assign(const std::uint8_t* first, const std::uint8_t* last) {
  const auto size = static_cast<std::size_t>(last - first);
  if (size <= kLocalBytes) {
    heap_.clear();
    if (size > 0) std::memcpy(local_, first, size);
  } else {
    heap_.assign(first, last);
  }
}

PendingRequest* PendingRequest::Make() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return nullptr;
  auto* pending = new PendingRequest;
  pending->overlapped.hEvent = event;
  return pending;
}

void PendingRequest::End(PendingRequest* pending, HANDLE handle, RequestBlock* block) {
  // The driver signals the event object, not the handle value: closing the
  // handle is safe even while it still holds the request.
  CloseHandle(pending->overlapped.hEvent);
  if (!StillPending(handle, &pending->overlapped)) {
    delete block;
    delete pending;
    return;
  }
  std::lock_guard<std::mutex> lock(Lot().mutex);
  Lot().pending.push_back(pending);
  if (block != nullptr) Lot().blocks.push_back(block);
}

bool StillPending(HANDLE handle, OVERLAPPED* overlapped) {
  DWORD bytes = 0;
  return !GetOverlappedResult(handle, overlapped, &bytes, FALSE) &&
         GetLastError() == ERROR_IO_INCOMPLETE;
}

bool Settle(HANDLE handle, OVERLAPPED* overlapped, DWORD boundMs, WaitKind kind) {
  if (AwaitCompletion(handle, overlapped, boundMs, kind)) return true;
  CancelIoEx(handle, overlapped);
  return AwaitCompletion(handle, overlapped, kCancelWaitMs, WaitKind::FollowUp);
}

void ParkBlock(RequestBlock* block) {
  std::lock_guard<std::mutex> lock(Lot().mutex);
  Lot().blocks.push_back(block);
}

bool BoundedRequest(HANDLE handle, DWORD code, void* buffer, DWORD inSize, DWORD outSize,
                    DWORD boundMs, DWORD* bytes, WaitKind kind) {
  *bytes = 0;
  if (kind == WaitKind::Request && !TimeLeft()) {
    SetLastError(kOutOfTime);
    return false;
  }
  PendingRequest* pending = PendingRequest::Make();
  if (pending == nullptr) return false;
  const DWORD size = std::max(inSize, outSize);
  if (size > 0) {
    auto* caller = static_cast<std::uint8_t*>(buffer);
    pending->buffer.assign(caller, caller + size);
  }
  void* copy = size > 0 ? pending->buffer.data() : nullptr;

  DWORD reported = 0;
  BOOL done =
      DeviceIoControl(handle, code, inSize > 0 ? copy : nullptr, inSize,
                      outSize > 0 ? copy : nullptr, outSize, &reported, &pending->overlapped);
  bool complete = done != FALSE || GetLastError() != ERROR_IO_PENDING;
  if (!complete && Settle(handle, &pending->overlapped, boundMs, kind)) {
    complete = true;
    done = GetOverlappedResult(handle, &pending->overlapped, &reported, FALSE);
  }
  if (complete) {
    if (outSize > 0) std::memcpy(buffer, copy, outSize);
    *bytes = reported;
  }
  PendingRequest::End(pending, handle);
  return complete && done != FALSE;
}

std::size_t ParkedRequests() {
  std::lock_guard<std::mutex> lock(Lot().mutex);
  return Lot().blocks.size() + Lot().pending.size();
}

}  // namespace usb
