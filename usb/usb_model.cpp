// Parsing of a configuration descriptor copy into configuration, interface
// and endpoint objects, and their release. What the walks leave out is noted
// in words, each note naming its place.
#include "usb/usb_model.h"

#include <algorithm>
#include <string>

#include "usb/hex.h"

namespace usb {

namespace {

constexpr std::uint8_t kInterfaceDescriptorType = 4;
constexpr std::uint8_t kEndpointDescriptorType = 5;
constexpr std::uint32_t kConfigurationHeaderSize = 9;
constexpr std::uint32_t kInterfaceDescriptorSize = 9;
constexpr std::uint32_t kEndpointDescriptorSize = 7;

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

// Why DescriptorLength found no descriptor at `offset`, below `end`.
std::string NoDescriptor(const std::uint8_t* bytes, std::uint32_t end, std::uint32_t offset) {
  const std::uint32_t left = end - offset;
  if (left < 2) return "1 byte left";
  const std::string length = "bLength " + std::to_string(bytes[offset]);
  if (bytes[offset] < 2) return length;
  return length + " runs past the end (" + std::to_string(left) + " bytes left)";
}

std::string InterfacePlace(std::uint8_t number, std::uint8_t alternate) {
  std::string place = "interface " + std::to_string(number);
  if (alternate != 0) place += " alternate " + std::to_string(alternate);
  return place;
}

// "endpoint 3" or "endpoints 3 to 5".
std::string EndpointRange(unsigned first, unsigned last) {
  if (first == last) return "endpoint " + std::to_string(first);
  return "endpoints " + std::to_string(first) + " to " + std::to_string(last);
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
    case 3:  // interrupt, served as bulk
      return new BulkEndpoint(handle, descriptor);
    default:
      return nullptr;
  }
}

}  // namespace

UsbInterface::UsbInterface(HANDLE handle, const std::uint8_t* descriptor, std::uint32_t remaining,
                           SkipNotes* notes) {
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
  bytesWalked = descriptorLength;
  if (endpointCount == 0) return;
  // A short or overrunning interface descriptor gives no place to start from.
  if (descriptorLength < kInterfaceDescriptorSize || descriptorLength > remaining) return;

  try {
    TakeEndpoints(handle, descriptor, remaining, notes);
  } catch (...) {
    ReleaseEndpoints();
    throw;
  }
}

void UsbInterface::TakeEndpoints(HANDLE handle, const std::uint8_t* descriptor,
                                 std::uint32_t remaining, SkipNotes* notes) {
  const std::string place = InterfacePlace(interfaceNumber, alternateSetting);
  auto note = [notes](const std::string& text) {
    if (notes != nullptr) notes->Add(text);
  };
  std::uint32_t cursor = descriptorLength;
  unsigned slot = 1;
  unsigned counted = 0;
  unsigned skipped = 0;
  bool ranOut = false;
  bool foreignLimit = false;
  while (counted < endpointCount) {
    std::uint32_t length = DescriptorLength(descriptor, remaining, cursor);
    if (length == 0) {
      ranOut = true;
      break;
    }
    // The walk stays inside `remaining`, which fits 16 bits.
    bytesWalked = static_cast<std::uint16_t>(bytesWalked + length);

    const std::uint8_t* at = descriptor + cursor;
    if (at[1] == kEndpointDescriptorType) {
      // Endpoints beyond the last slot, and descriptors too short to be
      // endpoints, use up their place but get no object.
      if (slot < kEndpointTableSlots && length >= kEndpointDescriptorSize) {
        endpoints[slot] = BuildEndpoint(handle, at);
        if (endpoints[slot] == nullptr)
          note(place + " endpoint " + std::to_string(slot) + ": bmAttributes " + Hex(at[3], 2) +
               ", skipped");
      } else if (slot < kEndpointTableSlots) {
        note(place + " endpoint " + std::to_string(slot) + ": bLength " + std::to_string(length) +
             ", skipped");
      }
      ++slot;
      ++counted;
    } else {
      if (at[1] == kInterfaceDescriptorType && length >= kInterfaceDescriptorSize)
        note(InterfacePlace(at[2], at[3]) + ": inside the endpoint walk of " + place +
             ", no object");
      if (++skipped == kForeignDescriptorLimit) {
        // Too many foreign descriptors: no endpoint at or after this one is
        // taken, and the configuration walk goes on right after it.
        foreignLimit = true;
        break;
      }
    }
    cursor += length;
  }

  if (ranOut)
    note(place + ": declares " + std::to_string(endpointCount) +
         " endpoints, the walk ended after " + std::to_string(counted));
  if (foreignLimit)
    note(place + ": " + std::to_string(kForeignDescriptorLimit) + " non-endpoint descriptors, " +
         EndpointRange(slot, endpointCount) + " not taken");
  if (slot > kEndpointTableSlots)
    note(place + " " + EndpointRange(kInterfaceEndpoints + 1, slot - 1) + ": past " +
         std::to_string(kInterfaceEndpoints) + " endpoint slots, skipped");
}

void UsbInterface::ReleaseEndpoints() {
  for (unsigned slot = 1; slot < kEndpointTableSlots; ++slot) {
    delete endpoints[slot];
    endpoints[slot] = nullptr;
  }
  endpoints[0] = nullptr;
}

UsbConfiguration::UsbConfiguration(HANDLE handle, const std::uint8_t* descriptor,
                                   std::uint32_t length, std::uint32_t sent, SkipNotes* notes) {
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

  const std::uint32_t end = std::min({std::uint32_t{totalLength}, length, sent});
  if (notes != nullptr && end < totalLength && descriptorLength >= kConfigurationHeaderSize)
    notes->Add("wTotalLength " + std::to_string(totalLength) + " but " + std::to_string(end) +
               " bytes came: the walk stops there");
  try {
    BuildInterfaces(handle, descriptor, end, notes);
  } catch (...) {
    ReleaseInterfaces();
    throw;
  }
  CountAlternateSettings();
}

// Walks the first `end` bytes: no descriptor that runs past them is used.
void UsbConfiguration::BuildInterfaces(HANDLE handle, const std::uint8_t* descriptor,
                                       std::uint32_t end, SkipNotes* notes) {
  auto note = [notes](std::uint32_t offset, const std::string& text) {
    if (notes != nullptr) notes->Add("byte " + std::to_string(offset) + ": " + text);
  };
  // A header shorter than its 9 bytes would have the walk read the header
  // itself as descriptors.
  if (descriptorLength < kConfigurationHeaderSize) {
    if (notes != nullptr)
      notes->Add("configuration header: bLength " + std::to_string(descriptorLength) +
                 ", nothing walked");
    return;
  }

  std::uint32_t offset = descriptorLength;
  while (offset < end && alternateCount < kInterfaceObjects) {
    std::uint32_t step = DescriptorLength(descriptor, end, offset);
    if (step == 0) {
      note(offset, NoDescriptor(descriptor, end, offset) + ", walk ended");
      return;
    }

    const std::uint8_t type = descriptor[offset + 1];
    if (type == kInterfaceDescriptorType && step >= kInterfaceDescriptorSize) {
      auto* object = new UsbInterface(handle, descriptor + offset, end - offset, notes);
      interfaces[alternateCount++] = object;
      // Covers the interface descriptor and every descriptor its walk took.
      step = object->bytesWalked;
    } else if (type == kInterfaceDescriptorType) {
      note(offset, "interface descriptor bLength " + std::to_string(step) + ", skipped");
    } else if (type == kEndpointDescriptorType) {
      // Left by an interface walk that ended before it, or after every interface.
      note(offset, (step > 2 ? "endpoint " + Hex(descriptor[offset + 2], 2)
                             : "endpoint descriptor bLength " + std::to_string(step)) +
                       " not among an interface's endpoints, skipped");
    }
    offset += step;
  }

  // The table is full: what interface descriptors follow get no object.
  if (notes == nullptr) return;
  while (offset < end) {
    std::uint32_t step = DescriptorLength(descriptor, end, offset);
    if (step == 0) return;
    const std::uint8_t* at = descriptor + offset;
    if (at[1] == kInterfaceDescriptorType && step >= kInterfaceDescriptorSize)
      notes->Add(InterfacePlace(at[2], at[3]) + ": past " + std::to_string(kInterfaceObjects) +
                 " interface objects, skipped");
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
