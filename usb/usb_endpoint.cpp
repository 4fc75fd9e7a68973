// What every endpoint shares: the descriptor fields, the synchronous transfer
// built on an overlapped request, its wait, the abort, the bulk shapes and the
// collection of the answer.
#include "usb/usb_endpoint.h"

#include <algorithm>
#include <cstring>

#include "usb/deadline.h"
#include "usb/overlapped_io.h"

namespace usb {

namespace {

constexpr std::uint8_t kInDirection = 0x80;
constexpr std::uint16_t kPacketSizeMask = 0x7FF;

// Whether `count` bytes at `offset` lie in the block, behind the record.
bool InsideBlock(std::uint32_t offset, std::uint32_t count, const RequestBlock& block) {
  return offset >= kDriverRequestSize && offset <= block.size() && count <= block.size() - offset;
}

}  // namespace

UsbEndpoint::UsbEndpoint(HANDLE deviceHandle, const std::uint8_t* descriptor)
    : handle(deviceHandle) {
  if (descriptor == nullptr) return;
  descriptorLength = descriptor[0];
  descriptorType = descriptor[1];
  address = descriptor[2];
  attributes = descriptor[3];
  auto wMaxPacketSize = static_cast<std::uint16_t>(descriptor[4] | descriptor[5] << 8);
  packetsPerFrame = static_cast<std::uint16_t>(((wMaxPacketSize >> 11) & 3) + 1);
  maxPacketSize = static_cast<std::uint16_t>((wMaxPacketSize & kPacketSizeMask) * packetsPerFrame);
  interval = descriptor[6];
  isIn = (address & kInDirection) != 0;
}

class UsbEndpoint::Filling {
 public:
  Filling(UsbEndpoint& endpoint, TransferOutcome& outcome)
      : endpoint_(endpoint), previous_(endpoint.filling_) {
    endpoint.filling_ = &outcome;
  }
  ~Filling() { endpoint_.filling_ = previous_; }
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;

 private:
  UsbEndpoint& endpoint_;
  TransferOutcome* previous_;
};

TransferOutcome UsbEndpoint::Transfer(void* data, std::int32_t& length, void* packetRecords) {
  Start(data, length, packetRecords);
  return Finish(length);
}

void UsbEndpoint::Start(void* data, std::int32_t length, void* packetRecords) {
  started_ = Request{};
  StartRequest(started_, data, length, packetRecords);
  outcome_ = started_.outcome;
}

TransferOutcome UsbEndpoint::Finish(std::int32_t& length, std::uint32_t waitMs) {
  Request& started = started_;
  if (!started.Issued()) {
    length = 0;
    outcome_ = started.outcome;
    started = Request{};
    return outcome_;
  }
  const bool completed = WaitRequest(started, waitMs);
  outcome_ = EndRequest(started, completed, length);
  return outcome_;
}

void UsbEndpoint::StartRequest(Request& request, void* data, std::int32_t length,
                               void* packetRecords) {
  Filling filling(*this, request.outcome);
  request.data = data;
  request.length = length;
  request.packetRecords = packetRecords;
  if (!TimeLeft()) {
    // The exchange's deadline leaves no time to wait for it: nothing goes out.
    request.outcome.timedOut = true;
    request.outcome.issueError = kOutOfTime;
    SetLastError(kOutOfTime);
    return;
  }
  PendingRequest* pending = PendingRequest::Make();
  if (pending == nullptr) return;
  // The driver writes a direct transfer's data in place: it gets a copy, so
  // that a request it never gives back holds nothing of the caller's.
  void* buffer = data;
  if (transferMode == Direct && data != nullptr && length > 0) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    pending->buffer.assign(bytes, bytes + length);
    buffer = pending->buffer.data();
  }
  RequestBlock* block = BeginTransfer(buffer, length, &pending->overlapped);
  if (block == nullptr) {
    PendingRequest::End(pending, handle);
    return;
  }
  request.pending = pending;
  request.request = block;
  request.buffer = buffer;
}

bool UsbEndpoint::WaitRequest(Request& request, std::uint32_t waitMs) {
  if (!request.Issued()) return false;
  Filling filling(*this, request.outcome);
  return WaitForCompletion(&request.pending->overlapped, waitMs);
}

TransferOutcome UsbEndpoint::EndRequest(Request& request, bool completed, std::int32_t& length) {
  Request ending = request;
  request = Request{};
  if (!ending.Issued()) {
    length = 0;
    return ending.outcome;
  }
  Filling filling(*this, ending.outcome);
  PendingRequest* pending = ending.pending;
  length = ending.length;
  bool finished = FinishTransfer(ending.buffer, length, &pending->overlapped, ending.request,
                                 ending.packetRecords);
  if (ending.buffer != ending.data && isIn && length > 0 &&
      !StillPending(handle, &pending->overlapped))
    std::memcpy(ending.data, ending.buffer, static_cast<std::size_t>(length));
  // FinishTransfer parked the block of a request still pending; the rest of
  // the pending request goes with it.
  PendingRequest::End(pending, handle);
  ending.outcome.done = completed && finished;
  ending.outcome.count = length;
  return ending.outcome;
}

bool UsbEndpoint::WaitForCompletion(OVERLAPPED* overlapped, std::uint32_t waitMs) {
  // What issuing left: 0 when the call itself completed.
  const DWORD issued = filling_->issueError;
  if (issued == ERROR_SUCCESS) return true;
  if (issued != ERROR_IO_PENDING) return false;

  const DWORD bound = waitMs == kEndpointTimeout ? timeoutMs : waitMs;
  const DWORD waited = WaitWithin(overlapped->hEvent, bound, WaitKind::Request);
  if (waited == WAIT_OBJECT_0) return true;
  // Past the time-out or the deadline, or a wait that says nothing of the
  // request: the endpoint is aborted, and the request given the abort's own
  // bound, then cancelled, before anyone frees what the driver writes.
  filling_->timedOut = waited == WAIT_TIMEOUT;
  Abort();
  Settle(handle, overlapped, kAbortWaitMs, WaitKind::FollowUp);
  return false;
}

bool UsbEndpoint::Abort() {
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Sent overlapped with an event of its own, as the handle requires.
  std::uint8_t target = address;
  DWORD returned = 0;
  return BoundedRequest(handle, AbortEndpoint, &target, sizeof target, 0, kAbortWaitMs, &returned,
                        WaitKind::FollowUp);
}

bool UsbEndpoint::CanSend(const void* data, std::int32_t length) const {
  return handle != INVALID_HANDLE_VALUE && length >= 0 && (data != nullptr || length == 0);
}

RequestBlock* UsbEndpoint::Issue(DWORD code, RequestBlock* request, void* output, DWORD outputSize,
                                 OVERLAPPED* overlapped) {
  if (request == nullptr) return nullptr;
  DWORD returned = 0;
  // A call that succeeds leaves the thread's last error as it was.
  BOOL completed = DeviceIoControl(handle, code, request->bytes(), request->size(), output,
                                   outputSize, &returned, overlapped);
  filling_->issueError = completed ? ERROR_SUCCESS : GetLastError();
  return request;
}

RequestBlock* UsbEndpoint::IssueInBlock(DWORD code, RequestBlock* request, OVERLAPPED* overlapped) {
  if (request == nullptr) return nullptr;
  return Issue(code, request, request->bytes(), request->size(), overlapped);
}

RequestBlock* UsbEndpoint::BeginDirect(void* data, std::int32_t length, OVERLAPPED* overlapped) {
  if (!CanSend(data, length)) return nullptr;
  return Issue(DirectTransfer, BuildDirectTransfer(address), data, static_cast<DWORD>(length),
               overlapped);
}

RequestBlock* UsbEndpoint::BeginBuffered(void* data, std::int32_t length, OVERLAPPED* overlapped) {
  if (!CanSend(data, length)) return nullptr;
  return IssueInBlock(BufferedTransfer,
                      BuildBufferedTransfer(address, data, static_cast<std::uint32_t>(length)),
                      overlapped);
}

bool UsbEndpoint::FinishTransfer(void* data, std::int32_t& length, OVERLAPPED* overlapped,
                                 RequestBlock* request, void* packetRecords) {
  if (request == nullptr) {
    length = 0;
    return false;
  }
  DWORD reported = 0;
  bool succeeded = GetOverlappedResult(handle, overlapped, &reported, FALSE) != FALSE;
  filling_->resultError = succeeded ? ERROR_SUCCESS : GetLastError();
  if (!succeeded && filling_->resultError == ERROR_IO_INCOMPLETE) {
    // The driver still owns the block: it is kept, and nothing of it is read.
    ParkBlock(request);
    length = 0;
    return false;
  }
  DriverRequest answer = request->record();

  // The driver's figures are taken only as far as they fit the block and the
  // caller's buffers; an answer that does not fit fails.
  std::int32_t requested = std::max(length, 0);
  std::int32_t count = DataCount(reported, *request);
  filling_->reportedCount = count;
  bool fits = count >= 0 && count <= requested;
  count = std::min(std::max(count, 0), requested);
  if (isIn && transferMode == Buffered && count > 0 && data != nullptr) {
    auto bytes = static_cast<std::uint32_t>(count);
    if (InsideBlock(answer.bufferOffset, bytes, *request)) {
      std::memcpy(data, request->bytes() + answer.bufferOffset, bytes);
    } else {
      count = 0;
      fits = false;
    }
  }
  length = count;
  filling_->transferStatus = answer.transferStatus;
  filling_->requestStatus = answer.requestStatus;

  if (packetRecords != nullptr && count > 0) {
    // The caller's buffer holds the packet records that were sent.
    std::uint32_t room = request->sent().packetInfoLength;
    std::uint32_t records = answer.packetInfoLength;
    if (records > 0 && records <= room && InsideBlock(answer.packetInfoOffset, records, *request)) {
      std::memcpy(packetRecords, request->bytes() + answer.packetInfoOffset, records);
    } else if (records > 0) {
      std::memset(packetRecords, 0, room);
      fits = false;
    }
  }

  delete request;
  return succeeded && fits && answer.requestStatus == 0 && answer.transferStatus == 0;
}

}  // namespace usb
