// Endpoint objects: one endpoint of the open device, or its default control
// pipe, carrying overlapped transfers with a time-out and an abort.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/driver_request.h"
#include "usb/overlapped_io.h"
#include "winapi/winapi.h"

namespace usb {

enum TransferMode : std::uint32_t {
  Buffered = 0,
  Direct = 1,
};

// How one transfer ended: a value that its Finish (or Transfer) returns.
struct TransferOutcome {
  bool done = false;       // every step succeeded and the driver's figures fit
  std::int32_t count = 0;  // the bytes carried, as far as they fit the buffer
  // What issuing the request left: ERROR_SUCCESS when it completed at once,
  // ERROR_IO_PENDING when it went pending, kOutOfTime when the deadlines left
  // no time to send it.
  std::uint32_t issueError = 0;
  // How the request ended, as GetOverlappedResult said (ERROR_SUCCESS when it
  // did not get that far).
  std::uint32_t resultError = 0;
  std::uint32_t requestStatus = 0;
  std::uint32_t transferStatus = 0;
  // The data count the driver reported before it was cut to the buffer.
  std::int64_t reportedCount = 0;
  // The wait ended before the request did (it was then aborted, and cancelled
  // or left to the driver), or no time was left to send it.
  bool timedOut = false;

  explicit operator bool() const { return done; }
};

class UsbEndpoint {
 public:
  // `descriptor` is a standard 7-byte endpoint descriptor, or null.
  UsbEndpoint(HANDLE handle, const std::uint8_t* descriptor);
  virtual ~UsbEndpoint() = default;
  UsbEndpoint(const UsbEndpoint&) = delete;
  UsbEndpoint& operator=(const UsbEndpoint&) = delete;

  virtual RequestBlock* BeginDirect(void* data, std::int32_t length, OVERLAPPED* overlapped);
  virtual RequestBlock* BeginBuffered(void* data, std::int32_t length, OVERLAPPED* overlapped);
  virtual RequestBlock* BeginTransfer(void* data, std::int32_t length, OVERLAPPED* overlapped) = 0;
  virtual bool FinishTransfer(void* data, std::int32_t& length, OVERLAPPED* overlapped,
                              RequestBlock* request, void* packetRecords);

  // Waits up to timeoutMs, within the deadlines in force (deadline.h); past
  // it the endpoint is aborted and the request settled within kAbortWaitMs,
  // then cancelled (overlapped_io.h). Sends nothing when the deadlines leave
  // no time for it.
  TransferOutcome Transfer(void* data, std::int32_t& length, void* packetRecords = nullptr);
  // The same in two steps, so that another endpoint's request can go out
  // while this one is with the driver. Start sends the request; every Start
  // is followed by its Finish, which waits up to `waitMs` (timeoutMs when
  // kEndpointTimeout) as Transfer does and gives the outcome and the count.
  // One started transfer per endpoint (several in flight go through
  // StartRequest, or a TransferQueue); `data` stays the caller's until Finish
  // returns.
  static constexpr std::uint32_t kEndpointTimeout = 0xFFFFFFFF;
  void Start(void* data, std::int32_t length, void* packetRecords = nullptr);
  TransferOutcome Finish(std::int32_t& length, std::uint32_t waitMs = kEndpointTimeout);
  // Whether the started request went pending, rather than completing or
  // failing at once.
  bool Pending() const { return started_.Pending(); }

  // One transfer with a request and an outcome of its own, so that several
  // can be with the driver at once (transfer_queue.h). Start and Finish are
  // StartRequest, WaitRequest and EndRequest on a request of the endpoint's.
  struct Request {
    PendingRequest* pending = nullptr;
    RequestBlock* request = nullptr;  // null when nothing went out
    void* data = nullptr;
    void* buffer = nullptr;  // what the driver writes: `data` or the pending request's copy
    std::int32_t length = 0;
    void* packetRecords = nullptr;
    TransferOutcome outcome;  // filled in by its steps

    bool Issued() const { return request != nullptr; }
    bool Pending() const { return request != nullptr && outcome.issueError == ERROR_IO_PENDING; }
  };
  // Sends the transfer as Start does; `request` must be fresh.
  void StartRequest(Request& request, void* data, std::int32_t length,
                    void* packetRecords = nullptr);
  // Waits for it as Finish does (aborting the endpoint past the bound); true
  // once it completed of itself. Only for an issued request.
  bool WaitRequest(Request& request, std::uint32_t waitMs = kEndpointTimeout);
  // Reads its answer back (`completed`: as WaitRequest said), copies an IN
  // transfer's bytes to the caller, and frees the request, or parks it when
  // the driver still holds it. Gives the outcome; `length` the bytes carried.
  // The request is fresh again afterwards.
  TransferOutcome EndRequest(Request& request, bool completed, std::int32_t& length);
  // What issuing the last request left (see TransferOutcome), for the steps
  // that BeginTransfer, WaitForCompletion and FinishTransfer take one by one.
  std::uint32_t IssueError() const { return outcome_.issueError; }
  bool WaitForCompletion(OVERLAPPED* overlapped, std::uint32_t waitMs = kEndpointTimeout);
  // AbortEndpoint for this endpoint, waited for at most kAbortWaitMs.
  bool Abort();

  HANDLE handle;
  std::uint8_t descriptorLength = 0;
  std::uint8_t descriptorType = 0;
  std::uint8_t address = 0;
  std::uint8_t attributes = 0;
  std::uint16_t maxPacketSize = 0;
  std::uint16_t packetsPerFrame = 0;
  std::uint8_t interval = 0;
  std::uint32_t timeoutMs = 10000;
  bool isIn = false;
  TransferMode transferMode = Direct;

 protected:
  // Whether a request can go out: an open handle, and a buffer for the bytes.
  bool CanSend(const void* data, std::int32_t length) const;
  // Sends `request` overlapped, with `output` as the output buffer, and records
  // as the issue error what the call left: 0 when it completed at once. Returns the
  // block, or null (nothing sent) when there is none.
  RequestBlock* Issue(DWORD code, RequestBlock* request, void* output, DWORD outputSize,
                      OVERLAPPED* overlapped);
  // The same, with the block as both input and output.
  RequestBlock* IssueInBlock(DWORD code, RequestBlock* request, OVERLAPPED* overlapped);

 private:
  // Points the steps at a request's outcome for the life of the scope.
  class Filling;
  // The transfer between Start and Finish.
  Request started_;
  // The outcome of the last transfer, for the steps taken one by one.
  TransferOutcome outcome_;
  // Where the steps write: outcome_, or a request's own while its steps run.
  TransferOutcome* filling_ = &outcome_;
};

// The whole seconds a control request sends for a wait of `timeoutMs`.
std::uint32_t TimeoutSeconds(std::uint32_t timeoutMs);

class ControlEndpoint : public UsbEndpoint {
 public:
  ControlEndpoint(HANDLE handle, const std::uint8_t* descriptor);
  RequestBlock* BeginTransfer(void* data, std::int32_t length, OVERLAPPED* overlapped) override;

  std::int32_t recipient = 0;
  std::int32_t requestType = 2;
  std::int32_t direction = 0;
  std::uint8_t requestCode = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
};

// Serves interrupt endpoints as well as bulk ones: both move their data by
// the same driver requests.
class BulkEndpoint : public UsbEndpoint {
 public:
  BulkEndpoint(HANDLE handle, const std::uint8_t* descriptor);
  RequestBlock* BeginTransfer(void* data, std::int32_t length, OVERLAPPED* overlapped) override;
};

class IsochronousEndpoint : public UsbEndpoint {
 public:
  IsochronousEndpoint(HANDLE handle, const std::uint8_t* descriptor);
  RequestBlock* BeginDirect(void* data, std::int32_t length, OVERLAPPED* overlapped) override;
  RequestBlock* BeginBuffered(void* data, std::int32_t length, OVERLAPPED* overlapped) override;
  RequestBlock* BeginTransfer(void* data, std::int32_t length, OVERLAPPED* overlapped) override;
};

}  // namespace usb
