// Parsing of a configuration descriptor copy into configuration, interface
// and endpoint objects, and their release.
#include "usb/usb_model.h"

#include <algorithm>

namespace usb {

namespace {

constexpr std::uint8_t kInterfaceDescriptorType = 4;
constexpr std::uint8_t kEndpointDescriptorType = 5;
constexpr std::uint32_t kConfigurationHeaderSize = 9;
constexpr std::uint32_t kInterfaceDescriptorSize = 9;
constexpr std::uint32_t kEndpointDescriptorSize = 7;
constexpr std::uint8_t kInterfaceSlots = 8;
constexpr unsigned kEndpointSlots = 16;  // slot 0 refers to the device's control endpoint
constexpr unsigned kSkipLimit = 12;

// Byte `i` of `length` bytes; 0 past their end.
std::uint8_t ByteAt(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t i) {
  return i < length ? bytes[i] : 0;
}

// The bLength of the descriptor at `offset`, or 0 when there is none to walk
// over: fewer than 2 bytes left, a bLength below 2, or one that runs past
// `end`. Any of these ends a walk, as the set cannot be followed past it.
std::uint32_t DescriptorLength(const std::uint8_t* bytes, std::uint32_t end, std::uint32_t offset) {
  if (offset >= end || end - offset < 2) return 0;
  std::uint32_t length = bytes[offset];
  if (length < 2 || length > end - offset) return 0;
  return length;
}

// The object for a whole 7-byte endpoint descriptor: its whole bmAttributes
// byte decides, so isochronous endpoints with synchronisation or usage bits
// set, and interrupt endpoints with usage bits, get none.
UsbEndpoint* BuildEndpoint(HANDLE handle, const std::uint8_t* descriptor) {
  switch (descriptor[3]) {
    case 0:
      return new ControlEndpoint(handle, descriptor);
    case 1:
      return new IsochronousEndpoint(handle, descriptor);
    case 2:
    case 3:
      return new BulkEndpoint(handle, descriptor);
    default:
      return nullptr;
  }
}

}  // namespace

UsbInterface::UsbInterface(HANDLE handle, const std::uint8_t* descriptor, std::uint32_t remaining) {
  descriptorLength = ByteAt(descriptor, remaining, 0);
  descriptorType = ByteAt(descriptor, remaining, 1);
  interfaceNumber = ByteAt(descriptor, remaining, 2);
  alternateSetting = ByteAt(descriptor, remaining, 3);
  endpointCount = ByteAt(descriptor, remaining, 4);
  interfaceClass = ByteAt(descriptor, remaining, 5);
  interfaceSubClass = ByteAt(descriptor, remaining, 6);
  interfaceProtocol = ByteAt(descriptor, remaining, 7);
  interfaceString = ByteAt(descriptor, remaining, 8);
  alternateSettingCount = 0;
  totalLength = descriptorLength;
  if (endpointCount == 0) return;
  // A short or overrunning interface descriptor gives no place to start from.
  if (descriptorLength < kInterfaceDescriptorSize || descriptorLength > remaining) return;

  try {
    TakeEndpoints(handle, descriptor, remaining);
  } catch (...) {
    ReleaseEndpoints();
    throw;
  }
}

void UsbInterface::TakeEndpoints(HANDLE handle, const std::uint8_t* descriptor,
                                 std::uint32_t remaining) {
  std::uint32_t cursor = descriptorLength;
  unsigned slot = 1;
  unsigned counted = 0;
  unsigned skipped = 0;
  while (counted < endpointCount) {
    std::uint32_t length = DescriptorLength(descriptor, remaining, cursor);
    if (length == 0) return;
    // The walk stays inside `remaining`, which fits 16 bits.
    totalLength = static_cast<std::uint16_t>(totalLength + length);

    if (descriptor[cursor + 1] == kEndpointDescriptorType) {
      // Endpoints beyond the last slot, and descriptors too short to be
      // endpoints, use up their place but get no object.
      if (slot < kEndpointSlots && length >= kEndpointDescriptorSize) {
        endpoints[slot] = BuildEndpoint(handle, descriptor + cursor);
      }
      ++slot;
      ++counted;
    } else if (++skipped == kSkipLimit) {
      // Too many foreign descriptors: no endpoint at or after this one is
      // taken, and the configuration walk goes on right after it.
      return;
    }
    cursor += length;
  }
}

void UsbInterface::ReleaseEndpoints() {
  for (unsigned slot = 1; slot < kEndpointSlots; ++slot) {
    delete endpoints[slot];
    endpoints[slot] = nullptr;
  }
  endpoints[0] = nullptr;
}

UsbConfiguration::UsbConfiguration(HANDLE handle, const std::uint8_t* descriptor,
                                   std::uint32_t length, std::uint32_t sent) {
  descriptorLength = ByteAt(descriptor, length, 0);
  descriptorType = ByteAt(descriptor, length, 1);
  totalLength = static_cast<std::uint16_t>(ByteAt(descriptor, length, 2) |
                                           ByteAt(descriptor, length, 3) << 8);
  interfaceCount = ByteAt(descriptor, length, 4);
  configurationValue = ByteAt(descriptor, length, 5);
  configurationString = ByteAt(descriptor, length, 6);
  attributes = ByteAt(descriptor, length, 7);
  maxPower = ByteAt(descriptor, length, 8);
  alternateCount = 0;

  try {
    BuildInterfaces(handle, descriptor, std::min({std::uint32_t{totalLength}, length, sent}));
  } catch (...) {
    ReleaseInterfaces();
    throw;
  }
  CountAlternateSettings();
}

// Walks the first `end` bytes: no descriptor that runs past them is used.
void UsbConfiguration::BuildInterfaces(HANDLE handle, const std::uint8_t* descriptor,
                                       std::uint32_t end) {
  // A header shorter than its 9 bytes would have the walk read the header
  // itself as descriptors.
  if (descriptorLength < kConfigurationHeaderSize) return;

  std::uint32_t offset = descriptorLength;
  while (offset < end && alternateCount < kInterfaceSlots) {
    std::uint32_t step = DescriptorLength(descriptor, end, offset);
    if (step == 0) return;

    if (descriptor[offset + 1] == kInterfaceDescriptorType && step >= kInterfaceDescriptorSize) {
      auto* object = new UsbInterface(handle, descriptor + offset, end - offset);
      interfaces[alternateCount++] = object;
      // Covers the interface descriptor and every descriptor its walk took.
      step = object->totalLength;
    }
    offset += step;
  }
}

void UsbConfiguration::CountAlternateSettings() {
  for (std::uint8_t i = 0; i < alternateCount; ++i) {
    std::uint8_t same = 0;
    for (std::uint8_t j = 0; j < alternateCount; ++j) {
      if (interfaces[j]->interfaceNumber == interfaces[i]->interfaceNumber) ++same;
    }
    interfaces[i]->alternateSettingCount = same;
  }
}

void UsbConfiguration::ReleaseInterfaces() {
  for (auto*& object : interfaces) {
    if (object == nullptr) continue;
    object->ReleaseEndpoints();
    delete object;
    object = nullptr;
  }
}

}  // namespace usb
