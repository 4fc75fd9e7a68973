// The driver's I/O control codes and the packed request record that starts
// every control request and endpoint transfer sent to it.
#pragma once

#include <cstdint>

namespace usb {

constexpr std::uint32_t DriverCode(std::uint32_t function, std::uint32_t method) {
  // Device type FILE_DEVICE_UNKNOWN (0x22), access FILE_ANY_ACCESS (0).
  return (0x22u << 16) | (0u << 14) | (function << 2) | method;
}

enum DriverIoCode : std::uint32_t {
  DriverVersion = DriverCode(0, 0),
  StackVersion = DriverCode(1, 0),
  AlternateSetting = DriverCode(2, 0),
  DeviceAddress = DriverCode(4, 0),
  ControlRequest = DriverCode(8, 0),
  BufferedTransfer = DriverCode(9, 0),
  ResetDevice = DriverCode(12, 0),
  DeviceName = DriverCode(15, 0),
  FriendlyName = DriverCode(16, 0),
  AbortEndpoint = DriverCode(17, 0),
  DirectTransfer = DriverCode(18, 3),
  DeviceSpeed = DriverCode(19, 0),
};

constexpr std::uint32_t kDriverRequestSize = 38;
constexpr std::uint32_t kPacketRecordSize = 8;

// The 38-byte record as values; WriteTo and ReadFrom give its little-endian,
// gap-free byte layout.
struct DriverRequest {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
  std::uint32_t timeoutSeconds = 0;
  std::uint8_t reserved = 0;
  std::uint8_t endpointAddress = 0;
  std::uint32_t requestStatus = 0;
  std::uint32_t transferStatus = 0;
  std::uint32_t packetInfoOffset = 0;
  std::uint32_t packetInfoLength = 0;
  std::uint32_t bufferOffset = 0;
  std::uint32_t bufferLength = 0;

  void WriteTo(std::uint8_t* record) const;
  static DriverRequest ReadFrom(const std::uint8_t* record);
};

// One request as sent: the record, then the packet records (isochronous
// transfers), then the data area (buffered shapes), in one zero-filled block.
// The block always holds at least a whole record.
class RequestBlock {
 public:
  explicit RequestBlock(std::uint32_t size);
  ~RequestBlock();
  RequestBlock(const RequestBlock&) = delete;
  RequestBlock& operator=(const RequestBlock&) = delete;

  std::uint8_t* bytes() { return bytes_; }
  const std::uint8_t* bytes() const { return bytes_; }
  std::uint32_t size() const { return size_; }

  // The record as the block holds it now: after completion, the driver's answer.
  DriverRequest record() const { return DriverRequest::ReadFrom(bytes_); }
  // Single fields of it, read without decoding the rest.
  std::uint32_t requestStatus() const;
  std::uint32_t transferStatus() const;
  std::uint32_t bufferOffset() const;
  // Writes the record and remembers it as the one sent.
  // (The bytes first: a record just built field by field is read back in
  // small pieces at once, and copied whole only after.)
  void setRecord(const DriverRequest& request) {
    request.WriteTo(bytes_);
    sent_ = request;
  }
  // The record last written by setRecord, whatever the driver wrote over it:
  // the layout the block and the caller's buffers were sized for.
  const DriverRequest& sent() const { return sent_; }

 private:
  // A block this small lives inside the object: one allocation, not two,
  // for every request but the long buffered transfers.
  static constexpr std::uint32_t kInlineBytes = kDriverRequestSize + 256;

  std::uint32_t size_;
  std::uint8_t* bytes_;
  DriverRequest sent_;
  std::uint8_t inline_[kInlineBytes];
};

// The six shapes. `data` may be null when `length` is 0. A shape whose block
// would not fit a 32-bit size gives null.
RequestBlock* BuildDescriptorRead(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                                  std::uint16_t length);
// The same descriptor read written into a zero-filled block of its own
// (kDriverRequestSize + length bytes), wherever that lives.
void WriteDescriptorRead(RequestBlock& block, std::uint8_t type, std::uint8_t index,
                         std::uint16_t languageId, std::uint16_t length);
RequestBlock* BuildControlRequest(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                  std::uint16_t wValue, std::uint16_t wIndex,
                                  std::uint32_t timeoutSeconds, const void* data,
                                  std::uint32_t length);
RequestBlock* BuildBufferedTransfer(std::uint8_t endpointAddress, const void* data,
                                    std::uint32_t length);
RequestBlock* BuildDirectTransfer(std::uint8_t endpointAddress);
RequestBlock* BuildBufferedIsochronous(std::uint8_t endpointAddress, std::uint32_t packets,
                                       const void* data, std::uint32_t length);
RequestBlock* BuildDirectIsochronous(std::uint8_t endpointAddress, std::uint32_t packets);

// The data count of an answer: 0 when the driver reported 0 bytes, else the
// reported count less the bufferOffset found in the returned record (negative
// when a nonzero count falls short of it; saturated to the 32-bit range).
std::int32_t DataCount(std::uint32_t reportedBytes, const RequestBlock& answer);

}  // namespace usb
