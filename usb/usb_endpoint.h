// Endpoint objects: one endpoint of the open device, or its default control
// pipe, carrying overlapped transfers with a time-out and an abort.
#pragma once

#include <cstdint>

#include "usb/driver_request.h"
#include "winapi/winapi.h"

namespace usb {

enum TransferMode : std::uint32_t {
  Buffered = 0,
  Direct = 1,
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

  bool Transfer(void* data, std::int32_t& length, void* packetRecords = nullptr);
  bool WaitForCompletion(OVERLAPPED* overlapped);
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
  std::uint32_t lastTransferStatus = 0;
  std::uint32_t lastRequestStatus = 0;
  std::int32_t bytesTransferred = 0;
  std::uint32_t lastError = 0;
  bool isIn = false;
  TransferMode transferMode = Direct;
};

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

// Bulk and interrupt endpoints alike.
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
