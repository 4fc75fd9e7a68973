// The descriptor reads and the short driver queries that fill the identity of
// an open UsbDevice.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "usb/driver_request.h"
#include "usb/usb_device.h"
#include "usb/usb_limits.h"
#include "usb/zero_fill.h"

namespace usb {

namespace {

constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint8_t kConfigurationDescriptorType = 2;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint16_t kStringHeadSize = 2;
constexpr std::uint16_t kConfigurationHeaderSize = 9;
constexpr std::uint16_t kEnglishUs = 0x0409;
constexpr std::uint32_t kStringClearBytes = 256;
constexpr std::uint32_t kHighSpeedCode = 2;
constexpr std::uint8_t kNoAlternateSetting = 0xFF;

// The data area of an answer, found at the bufferOffset that the returned
// record gives and cut to what the block holds and what was asked for.
// Bytes past its end read as 0, as data the device did not send.
struct Reply {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;

  std::uint8_t At(std::uint32_t i) const { return i < length ? data[i] : 0; }
  std::uint16_t Word(std::uint32_t i) const {
    return static_cast<std::uint16_t>(At(i) | At(i + 1) << 8);
  }
  // The first `size` bytes, as At reads them, into `destination`.
  void CopyTo(std::uint8_t* destination, std::uint32_t size) const {
    const std::uint32_t n = std::min(size, length);
    if (n > 0) std::memcpy(destination, data, n);
    std::memset(destination + n, 0, size - n);
  }
};

// One pass of a descriptor read, sent when it is made: it keeps its status
// words whatever the outcome; a closed device sends nothing and the
// zero-filled record gives 0 for both. The block lives as long as the pass,
// inside it (so on the stack) for every read but a long configuration.
class Pass {
 public:
  Pass(UsbDevice& device, std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
       std::uint16_t length, bool keepRequestStatus)
      : block_(kDriverRequestSize + length) {
    WriteDescriptorRead(block_, type, index, languageId, length);
    ok = device.IoControl(ControlRequest, block_.bytes(), block_.size());
    device.lastTransferStatus = block_.transferStatus();
    if (keepRequestStatus) device.lastRequestStatus = block_.requestStatus();
  }

  Reply Data(std::uint32_t asked) const {
    Reply reply;
    std::uint32_t offset = block_.bufferOffset();
    if (offset > block_.size()) return reply;
    reply.data = block_.bytes() + offset;
    reply.length = std::min(asked, block_.size() - offset);
    return reply;
  }

  const RequestBlock& block() const { return block_; }

  bool ok = false;

 private:
  RequestBlock block_;
};

std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A 32-bit query: 0 when it fails or the driver wrote nothing.
std::uint32_t QueryValue(UsbDevice& device, std::uint32_t code) {
  std::uint8_t value[4] = {};
  if (!device.IoControl(code, value, sizeof value) || device.bytesReturned == 0) return 0;
  return LittleEndian32(value);
}

// A name query; the driver may fill all 256 bytes, so the last one is forced
// to the terminator that readers rely on.
void QueryName(UsbDevice& device, std::uint32_t code, char (&name)[256]) {
  ZeroFill(name, sizeof name);
  device.IoControl(code, name, sizeof name);
  name[sizeof name - 1] = '\0';
}

}  // namespace

void UsbDevice::ReadDeviceDescriptor() {
  std::memset(deviceDescriptor, 0, sizeof deviceDescriptor);
  Pass pass(*this, kDeviceDescriptorType, 0, 0, sizeof deviceDescriptor, true);
  if (!pass.ok) return;

  Reply reply = pass.Data(sizeof deviceDescriptor);
  reply.CopyTo(deviceDescriptor, sizeof deviceDescriptor);
  bcdUsb = reply.Word(2);
  deviceClass = reply.At(4);
  deviceSubClass = reply.At(5);
  deviceProtocol = reply.At(6);
  maxPacketSize0 = reply.At(7);
  vendorId = reply.Word(8);
  productId = reply.Word(10);
  bcdDevice = reply.Word(12);
  configurationCount = reply.At(17);
}

void UsbDevice::ReadLanguageId() {
  Pass head(*this, kStringDescriptorType, 0, 0, kStringHeadSize, false);
  if (!head.ok) return;
  std::uint8_t length = head.Data(kStringHeadSize).At(0);

  Pass whole(*this, kStringDescriptorType, 0, 0, length, false);
  if (!whole.ok) return;
  Reply table = whole.Data(length);
  std::uint32_t ids = table.length >= kStringHeadSize ? (table.length - kStringHeadSize) / 2 : 0;

  std::uint16_t chosen = 0;
  if (ids > 0) chosen = table.Word(kStringHeadSize);
  for (std::uint32_t k = 0; k < ids; ++k) {
    if (table.Word(kStringHeadSize + 2 * k) == kEnglishUs) chosen = kEnglishUs;
  }
  languageId = chosen;
}

void UsbDevice::ReadStringDescriptor(char16_t* destination, std::uint8_t index) {
  Pass head(*this, kStringDescriptorType, index, languageId, kStringHeadSize, true);
  if (!head.ok) return;
  std::uint8_t length = head.Data(kStringHeadSize).At(0);

  Pass whole(*this, kStringDescriptorType, index, languageId, length, true);
  if (!whole.ok) return;
  Reply reply = whole.Data(length);
  if (reply.At(0) <= kStringHeadSize || reply.At(1) != kStringDescriptorType) return;

  // The type byte was read, so the reply holds at least the 2-byte head.
  std::uint32_t available = reply.length - kStringHeadSize;
  std::uint32_t textBytes = std::min<std::uint32_t>(reply.At(0) - kStringHeadSize, available);
  // UTF-16LE units; an odd last byte makes a unit of its own.
  const std::uint8_t* text = reply.data + kStringHeadSize;
  for (std::uint32_t i = 0; i < textBytes / 2; ++i)
    destination[i] = static_cast<char16_t>(text[2 * i] | text[2 * i + 1] << 8);
  if (textBytes % 2 != 0) destination[textBytes / 2] = text[textBytes - 1];
  // The text ends inside the cleared bytes, so a terminator always follows;
  // only what the text did not cover is cleared.
  const std::uint32_t units = (textBytes + 1) / 2;
  ZeroFill(destination + units, kStringClearBytes - 2 * units);
}

void UsbDevice::ReadConfigurationDescriptor(std::uint8_t index) {
  if (index >= kModelConfigurations) return;

  Pass head(*this, kConfigurationDescriptorType, index, 0, kConfigurationHeaderSize, true);
  if (!head.ok) return;
  std::uint16_t totalLength = head.Data(kConfigurationHeaderSize).Word(2);
  // A set shorter than its own header cannot be parsed: the slot stays empty.
  if (totalLength < kConfigurationHeaderSize) return;

  Pass whole(*this, kConfigurationDescriptorType, index, 0, totalLength, true);
  if (!whole.ok) return;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(totalLength));
  if (copy == nullptr) return;
  Reply set = whole.Data(totalLength);
  set.CopyTo(copy, totalLength);
  // What the driver reported, as far as the reply holds it.
  std::int32_t sent = DataCount(bytesReturned, whole.block());
  sent = std::min<std::int32_t>(std::max(sent, 0), static_cast<std::int32_t>(set.length));

  // The model copies what it keeps, so an earlier copy in this slot can go.
  std::free(configDescriptors[index]);
  configDescriptors[index] = copy;
  configDescriptorLengths[index] = totalLength;
  configDescriptorSent[index] = static_cast<std::uint16_t>(sent);
}

void UsbDevice::ReadDriverVersion() {
  driverVersion = QueryValue(*this, DriverVersion);
}

void UsbDevice::ReadStackVersion() {
  stackVersion = QueryValue(*this, StackVersion);
}

void UsbDevice::ReadAddress() {
  std::uint8_t value = 0;
  bool ok = IoControl(DeviceAddress, &value, sizeof value);
  address = ok && bytesReturned != 0 ? value : 0;
}

void UsbDevice::ReadDeviceName() {
  QueryName(*this, DeviceName, deviceName);
}

void UsbDevice::ReadFriendlyName() {
  QueryName(*this, FriendlyName, friendlyName);
}

void UsbDevice::ReadSpeed() {
  std::uint8_t speed[4] = {};
  IoControl(DeviceSpeed, speed, sizeof speed);
  highSpeed = LittleEndian32(speed) == kHighSpeedCode;
}

std::uint8_t UsbDevice::ReadAlternateSetting() {
  std::uint8_t value = 0;
  // Success with no byte written gives no setting either.
  if (!IoControl(AlternateSetting, &value, sizeof value) || bytesReturned == 0) {
    return kNoAlternateSetting;
  }
  return value;
}

}  // namespace usb
