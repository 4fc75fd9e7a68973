// The default control pipe: a control request built from the endpoint's own
// setup fields, always in the buffered shape.
#include "usb/usb_endpoint.h"

namespace usb {

namespace {

// wLength is 16 bits wide.
constexpr std::int32_t kMaxControlData = 0xFFFF;

}  // namespace

std::uint32_t TimeoutSeconds(std::uint32_t timeoutMs) {
  // Any wait short of a second still gives the driver one second.
  if (timeoutMs > 0 && timeoutMs < 1000) return 1;
  return timeoutMs / 1000;
}

ControlEndpoint::ControlEndpoint(HANDLE deviceHandle, const std::uint8_t* descriptor)
    : UsbEndpoint(deviceHandle, descriptor) {
  transferMode = Buffered;
}

RequestBlock* ControlEndpoint::BeginTransfer(void* data, std::int32_t length,
                                             OVERLAPPED* overlapped) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto bmRequestType =
      static_cast<std::uint8_t>((direction & 1) << 7 | (requestType & 3) << 5 | (recipient & 0x1F));
  isIn = direction == 1;
  // A longer data stage than wLength can carry would send a setup packet that
  // disagrees with the block.
  if (!CanSend(data, length) || length > kMaxControlData) return nullptr;

  return IssueInBlock(
      ControlRequest,
      BuildControlRequest(bmRequestType, requestCode, value, index, TimeoutSeconds(timeoutMs), data,
                          static_cast<std::uint32_t>(length)),
      overlapped);
}

}  // namespace usb
