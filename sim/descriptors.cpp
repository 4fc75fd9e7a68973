#include "sim/descriptors.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace sim {

const GUID kDefaultClassGuid = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

namespace {

void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

Bytes MakeDeviceDescriptor(const DeviceFields& f) {
  Bytes out = {18, 1};
  Put16(out, f.bcdUSB);
  out.insert(out.end(), {f.bDeviceClass, f.bDeviceSubClass, f.bDeviceProtocol, f.bMaxPacketSize0});
  Put16(out, f.idVendor);
  Put16(out, f.idProduct);
  Put16(out, f.bcdDevice);
  out.insert(out.end(), {f.iManufacturer, f.iProduct, f.iSerialNumber, f.bNumConfigurations});
  return out;
}

Bytes MakeStringDescriptor(const std::string& text) {
  const std::size_t chars = std::min<std::size_t>(text.size(), 126);
  Bytes out = {static_cast<std::uint8_t>(2 + 2 * chars), 3};
  for (std::size_t i = 0; i < chars; ++i) Put16(out, static_cast<std::uint8_t>(text[i]));
  return out;
}

Bytes MakeLanguageTable(const std::vector<std::uint16_t>& languages) {
  const std::size_t count = std::min<std::size_t>(languages.size(), 126);
  Bytes out = {static_cast<std::uint8_t>(2 + 2 * count), 3};
  for (std::size_t i = 0; i < count; ++i) Put16(out, languages[i]);
  return out;
}

Bytes MakeConfiguration(const std::vector<InterfaceFields>& interfaces,
                        std::uint8_t bConfigurationValue) {
  std::set<std::uint8_t> numbers;
  Bytes body;
  for (const auto& in : interfaces) {
    numbers.insert(in.bInterfaceNumber);
    body.insert(body.end(),
                {9, 4, in.bInterfaceNumber, in.bAlternateSetting,
                 static_cast<std::uint8_t>(in.endpoints.size()), in.bInterfaceClass, 0, 0, 0});
    for (const auto& ep : in.endpoints) {
      body.insert(body.end(), {7, 5, ep.bEndpointAddress, ep.bmAttributes});
      Put16(body, ep.wMaxPacketSize);
      body.push_back(ep.bInterval);
    }
  }
  Bytes out = {9, 2};
  Put16(out, static_cast<std::uint16_t>(9 + body.size()));
  out.insert(out.end(),
             {static_cast<std::uint8_t>(numbers.size()), bConfigurationValue, 0, 0x80, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes DefaultConfiguration() {
  InterfaceFields in;
  in.endpoints = {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}};
  return MakeConfiguration({in});
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace sim
