// Isochronous endpoints: the transfer carries one packet record per packet of
// maxPacketSize bytes, ahead of the data area in the buffered shape.
#include "usb/usb_endpoint.h"

namespace usb {

namespace {

// The packets that `length` bytes take, rounded up; 0 when nothing can go.
std::uint32_t PacketCount(std::int32_t length, std::uint16_t maxPacketSize) {
  if (length <= 0 || maxPacketSize == 0) return 0;
  auto bytes = static_cast<std::uint32_t>(length);
  return bytes / maxPacketSize + (bytes % maxPacketSize != 0 ? 1 : 0);
}

}  // namespace

IsochronousEndpoint::IsochronousEndpoint(HANDLE deviceHandle, const std::uint8_t* descriptor)
    : UsbEndpoint(deviceHandle, descriptor) {}

RequestBlock* IsochronousEndpoint::BeginDirect(void* data, std::int32_t length,
                                               OVERLAPPED* overlapped) {
  std::uint32_t packets = PacketCount(length, maxPacketSize);
  if (!CanSend(data, length) || packets == 0) return nullptr;
  return Issue(DirectTransfer, BuildDirectIsochronous(address, packets), data,
               static_cast<DWORD>(length), overlapped);
}

RequestBlock* IsochronousEndpoint::BeginBuffered(void* data, std::int32_t length,
                                                 OVERLAPPED* overlapped) {
  std::uint32_t packets = PacketCount(length, maxPacketSize);
  if (!CanSend(data, length) || packets == 0) return nullptr;
  return IssueInBlock(
      BufferedTransfer,
      BuildBufferedIsochronous(address, packets, data, static_cast<std::uint32_t>(length)),
      overlapped);
}

RequestBlock* IsochronousEndpoint::BeginTransfer(void* data, std::int32_t length,
                                                 OVERLAPPED* overlapped) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (transferMode == Direct) return BeginDirect(data, length, overlapped);
  return BeginBuffered(data, length, overlapped);
}

}  // namespace usb
