// Bulk and interrupt endpoints: the shared shapes, chosen by transfer mode.
#include "usb/usb_endpoint.h"

namespace usb {

BulkEndpoint::BulkEndpoint(HANDLE deviceHandle, const std::uint8_t* descriptor)
    : UsbEndpoint(deviceHandle, descriptor) {}

RequestBlock* BulkEndpoint::BeginTransfer(void* data, std::int32_t length, OVERLAPPED* overlapped) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (transferMode == Direct) return BeginDirect(data, length, overlapped);
  return BeginBuffered(data, length, overlapped);
}

}  // namespace usb
