// The request record's byte layout, the blocks it travels in, and the six
// shapes in which the library sends it.
#include "usb/driver_request.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace usb {

namespace {

constexpr std::uint8_t kDeviceToHostStandardDevice = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint32_t kDescriptorTimeoutSeconds = 5;
// Byte offsets within the record. These four-byte fields do not start at multiples of four, so
// they are read and written byte by byte, not through a uint32_t pointer.
constexpr std::uint32_t kRequestStatusAt = 14;
constexpr std::uint32_t kTransferStatusAt = 18;
constexpr std::uint32_t kBufferOffsetAt = 30;

// Shifts fix the little-endian order whatever the host's own order: 0x1234 is stored as 34 12.
void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

std::uint32_t Get32(const std::uint8_t* at) {
  // Each byte is widened to unsigned before its shift; a plain at[3] << 24 would be done in signed
  // int and could reach the sign bit.
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The size of a record followed by `packets` packet records and `dataBytes`
// bytes, or 0 when that does not fit a 32-bit size.
std::uint32_t BlockSize(std::uint64_t packets, std::uint64_t dataBytes) {
  // The 64-bit parameters keep this sum from wrapping for 32-bit inputs, so the check below sees
  // the true size. Two packets and 100 data bytes give 38 + 16 + 100 = 154.
  std::uint64_t size = kDriverRequestSize + kPacketRecordSize * packets + dataBytes;
  if (size > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(size);
}

// A zero-filled block holding `request`, with `length` bytes of `data` copied
// to its data area when the shape has one.
RequestBlock* MakeBlock(std::uint32_t size, const DriverRequest& request, const void* data,
                        std::uint32_t length) {
  // Here 0 is BlockSize's sign that the request cannot fit, and the null passes on to the
  // builder's caller. Otherwise the caller owns the new block.
  if (size == 0) return nullptr;
  auto* block = new RequestBlock(size);
  block->setRecord(request);
  // Null data with a nonzero length leaves the data area zeroed. The copy stays in bounds only if
  // size was computed from the same length and packet count as bufferOffset.
  if (length > 0 && data != nullptr)
    std::memcpy(block->bytes() + request.bufferOffset, data, length);
  return block;
}

}  // namespace

// The offsets must match ReadFrom field for field. The last field ends at 34 + 4 = 38,
// kDriverRequestSize, so `record` needs at least that many bytes.
void DriverRequest::WriteTo(std::uint8_t* record) const {
  record[0] = bmRequestType;
  record[1] = bRequest;
  Put16(record + 2, wValue);
  Put16(record + 4, wIndex);
  Put16(record + 6, wLength);
  Put32(record + 8, timeoutSeconds);
  record[12] = reserved;
  record[13] = endpointAddress;
  Put32(record + kRequestStatusAt, requestStatus);
  Put32(record + kTransferStatusAt, transferStatus);
  Put32(record + 22, packetInfoOffset);
  Put32(record + 26, packetInfoLength);
  Put32(record + kBufferOffsetAt, bufferOffset);
  Put32(record + 34, bufferLength);
}

DriverRequest DriverRequest::ReadFrom(const std::uint8_t* record) {
  DriverRequest request;
  request.bmRequestType = record[0];
  request.bRequest = record[1];
  request.wValue = Get16(record + 2);
  request.wIndex = Get16(record + 4);
  request.wLength = Get16(record + 6);
  request.timeoutSeconds = Get32(record + 8);
  request.reserved = record[12];
  request.endpointAddress = record[13];
  request.requestStatus = Get32(record + kRequestStatusAt);
  request.transferStatus = Get32(record + kTransferStatusAt);
  request.packetInfoOffset = Get32(record + 22);
  request.packetInfoLength = Get32(record + 26);
  request.bufferOffset = Get32(record + kBufferOffsetAt);
  request.bufferLength = Get32(record + 34);
  return request;
}

// Smaller sizes are raised to 38, so setRecord and the field readers stay in bounds. size_ must
// stay declared before bytes_, because the choice of storage reads it: up to 294 bytes use
// inline_, 295 take a heap array.
RequestBlock::RequestBlock(std::uint32_t size)
    : size_(std::max(size, kDriverRequestSize)),
      bytes_(size_ <= kInlineBytes ? inline_ : new std::uint8_t[size_]) {
  std::memset(bytes_, 0, size_);
}

std::uint32_t RequestBlock::requestStatus() const {
  return Get32(bytes_ + kRequestStatusAt);
}

std::uint32_t RequestBlock::transferStatus() const {
  return Get32(bytes_ + kTransferStatusAt);
}

std::uint32_t RequestBlock::bufferOffset() const {
  return Get32(bytes_ + kBufferOffsetAt);
}

RequestBlock::~RequestBlock() {
  if (bytes_ != inline_) delete[] bytes_;
}

RequestBlock* BuildDescriptorRead(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                                  std::uint16_t length) {
  // A 16-bit length cannot make BlockSize return 0: the largest block is 38 + 65535 = 65573 bytes.
  auto* block = new RequestBlock(BlockSize(0, length));
  WriteDescriptorRead(*block, type, index, languageId, length);
  return block;
}

void WriteDescriptorRead(RequestBlock& block, std::uint8_t type, std::uint8_t index,
                         std::uint16_t languageId, std::uint16_t length) {
  DriverRequest request;
  request.bmRequestType = kDeviceToHostStandardDevice;
  request.bRequest = kGetDescriptor;
  // The type goes in the high byte and the index in the low one: type 3, index 2 gives 0x0302.
  request.wValue = static_cast<std::uint16_t>(type << 8 | index);
  request.wIndex = languageId;
  request.wLength = length;
  request.timeoutSeconds = kDescriptorTimeoutSeconds;
  request.bufferOffset = kDriverRequestSize;
  request.bufferLength = length;
  // The data area goes out zero-filled, as the block was made.
  block.setRecord(request);
}

RequestBlock* BuildControlRequest(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                  std::uint16_t wValue, std::uint16_t wIndex,
                                  std::uint32_t timeoutSeconds, const void* data,
                                  std::uint32_t length) {
  DriverRequest request;
  request.bmRequestType = bmRequestType;
  request.bRequest = bRequest;
  request.wValue = wValue;
  request.wIndex = wIndex;
  // wLength keeps the low 16 bits while bufferLength keeps all 32, so the two agree only up to
  // 0xFFFF; ControlEndpoint refuses longer data before it calls this.
  request.wLength = static_cast<std::uint16_t>(length);
  request.timeoutSeconds = timeoutSeconds;
  request.bufferOffset = kDriverRequestSize;
  request.bufferLength = length;
  return MakeBlock(BlockSize(0, length), request, data, length);
}

RequestBlock* BuildBufferedTransfer(std::uint8_t endpointAddress, const void* data,
                                    std::uint32_t length) {
  DriverRequest request;
  request.endpointAddress = endpointAddress;
  request.bufferOffset = kDriverRequestSize;
  request.bufferLength = length;
  return MakeBlock(BlockSize(0, length), request, data, length);
}

// bufferOffset and bufferLength stay 0 because the data travels in the caller's buffer, outside
// the block. DataCount then subtracts nothing, as long as the answer still holds that 0.
RequestBlock* BuildDirectTransfer(std::uint8_t endpointAddress) {
  DriverRequest request;
  request.endpointAddress = endpointAddress;
  return MakeBlock(BlockSize(0, 0), request, nullptr, 0);
}

RequestBlock* BuildBufferedIsochronous(std::uint8_t endpointAddress, std::uint32_t packets,
                                       const void* data, std::uint32_t length) {
  std::uint32_t size = BlockSize(packets, length);
  // This check must precede the 32-bit arithmetic below: once the total fits, the packet area's
  // length and the data offset fit too.
  if (size == 0) return nullptr;
  DriverRequest request;
  request.endpointAddress = endpointAddress;
  request.packetInfoOffset = kDriverRequestSize;
  request.packetInfoLength = kPacketRecordSize * packets;
  // The data follows the packet records: three packets take bytes 38 to 61, so the data starts at
  // 62.
  request.bufferOffset = kDriverRequestSize + request.packetInfoLength;
  request.bufferLength = length;
  return MakeBlock(size, request, data, length);
}

RequestBlock* BuildDirectIsochronous(std::uint8_t endpointAddress, std::uint32_t packets) {
  std::uint32_t size = BlockSize(packets, 0);
  if (size == 0) return nullptr;
  DriverRequest request;
  request.endpointAddress = endpointAddress;
  request.packetInfoOffset = kDriverRequestSize;
  request.packetInfoLength = kPacketRecordSize * packets;
  return MakeBlock(size, request, nullptr, 0);
}

std::int32_t DataCount(std::uint32_t reportedBytes, const RequestBlock& answer) {
  // Without this case an empty answer to a buffered transfer would count as minus its
  // bufferOffset, such as -38.
  if (reportedBytes == 0) return 0;
  // Signed 64-bit arithmetic lets a shortfall come out negative instead of wrapping: with an
  // offset of 38, 102 reported bytes give 64 and 20 give -18.
  std::int64_t count =
      static_cast<std::int64_t>(reportedBytes) - static_cast<std::int64_t>(answer.bufferOffset());
  count = std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max());
  count = std::max<std::int64_t>(count, std::numeric_limits<std::int32_t>::min());
  return static_cast<std::int32_t>(count);
}

}  // namespace usb
