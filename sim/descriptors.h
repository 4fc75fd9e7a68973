// Builders for the raw USB descriptor bytes that a board answers with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winapi/winapi.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kDefaultVendorId = 0x6666;
constexpr std::uint16_t kDefaultProductId = 0x4E01;

struct DeviceFields {
  std::uint16_t bcdUSB = 0x0200;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bMaxPacketSize0 = 64;
  std::uint16_t idVendor = kDefaultVendorId;
  std::uint16_t idProduct = kDefaultProductId;
  std::uint16_t bcdDevice = 0x0100;
  std::uint8_t iManufacturer = 1;
  std::uint8_t iProduct = 2;
  std::uint8_t iSerialNumber = 3;
  std::uint8_t bNumConfigurations = 1;
};

struct EndpointFields {
  std::uint8_t bEndpointAddress = 0;
  std::uint8_t bmAttributes = 2;  // 1 isochronous, 2 bulk, 3 interrupt
  std::uint16_t wMaxPacketSize = 64;
  std::uint8_t bInterval = 0;
};

struct InterfaceFields {
  std::uint8_t bInterfaceNumber = 0;
  std::uint8_t bAlternateSetting = 0;
  std::uint8_t bInterfaceClass = 0xFF;
  std::vector<EndpointFields> endpoints;
};

// The 18-byte device descriptor.
Bytes MakeDeviceDescriptor(const DeviceFields& fields = {});
// The UTF-16 units of `text`, UTF-8 in the form Tcl keeps its strings:
// characters past U+FFFF become surrogate pairs, C0 80 is U+0000, a
// surrogate encoded on its own is that unit, and a byte that starts no
// valid sequence stands for the character of its value.
std::vector<std::uint16_t> Utf16Units(const std::string& text);
// The units a string descriptor holds at most, so that bLength fits a byte.
constexpr std::size_t kStringUnitLimit = 126;
// A string descriptor holding `text` (above) as UTF-16LE, cut at
// kStringUnitLimit units, never inside a surrogate pair.
Bytes MakeStringDescriptor(const std::string& text);
// String descriptor zero: the language table.
Bytes MakeLanguageTable(const std::vector<std::uint16_t>& languages);
// A whole configuration descriptor set: header, then each interface followed
// by its endpoints; wTotalLength and bNumInterfaces (distinct numbers) computed.
Bytes MakeConfiguration(const std::vector<InterfaceFields>& interfaces,
                        std::uint8_t bConfigurationValue = 1);
// One interface, alternate setting 0, bulk OUT 0x01 and bulk IN 0x81 of 64 bytes.
Bytes DefaultConfiguration();

}  // namespace sim
