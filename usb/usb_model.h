// The model of one configuration descriptor set: a configuration, its
// interface objects (one per alternate setting) and their endpoint objects.
#pragma once

#include <cstdint>

#include "usb/skip_notes.h"
#include "usb/usb_endpoint.h"
#include "usb/usb_limits.h"
#include "winapi/winapi.h"

namespace usb {

class UsbInterface {
 public:
  // `descriptor` points at an interface descriptor inside a configuration
  // descriptor copy; `remaining` is the number of bytes from there to the end
  // of the copy, which no walk reads past. What the walk leaves out goes to
  // `notes` when given.
  UsbInterface(HANDLE handle, const std::uint8_t* descriptor, std::uint32_t remaining,
               SkipNotes* notes = nullptr);
  ~UsbInterface() { ReleaseEndpoints(); }
  UsbInterface(const UsbInterface&) = delete;
  UsbInterface& operator=(const UsbInterface&) = delete;

  // Deletes the endpoint objects of slots 1 onwards; slot 0 only refers.
  void ReleaseEndpoints();

  UsbEndpoint* endpoints[kEndpointTableSlots] = {};
  std::uint8_t descriptorLength = 0;
  std::uint8_t descriptorType = 0;
  std::uint8_t interfaceNumber = 0;
  std::uint8_t alternateSetting = 0;
  std::uint8_t endpointCount = 0;
  std::uint8_t interfaceClass = 0;
  std::uint8_t interfaceSubClass = 0;
  std::uint8_t interfaceProtocol = 0;
  std::uint8_t interfaceString = 0;
  std::uint8_t alternateSettingCount = 0;
  // This descriptor and every descriptor its walk took, in bytes.
  std::uint16_t bytesWalked = 0;

 private:
  void TakeEndpoints(HANDLE handle, const std::uint8_t* descriptor, std::uint32_t remaining,
                     SkipNotes* notes);
};

class UsbConfiguration {
 public:
  // `descriptor` is the whole configuration descriptor copy of `length` bytes,
  // of which the device sent the first `sent`: interfaces and endpoints come
  // only from descriptors that lie whole inside those. The header fields are
  // read from the copy. What the walks skip or cut goes to `notes` when given.
  UsbConfiguration(HANDLE handle, const std::uint8_t* descriptor, std::uint32_t length,
                   std::uint32_t sent = kWholeCopy, SkipNotes* notes = nullptr);

  static constexpr std::uint32_t kWholeCopy = 0xFFFFFFFF;
  ~UsbConfiguration() { ReleaseInterfaces(); }
  UsbConfiguration(const UsbConfiguration&) = delete;
  UsbConfiguration& operator=(const UsbConfiguration&) = delete;

  void ReleaseInterfaces();

  UsbInterface* interfaces[kInterfaceObjects] = {};
  std::uint8_t descriptorLength = 0;
  std::uint8_t descriptorType = 0;
  std::uint16_t totalLength = 0;  // wTotalLength, as the header says
  std::uint8_t interfaceCount = 0;
  std::uint8_t configurationValue = 0;
  std::uint8_t configurationString = 0;
  std::uint8_t attributes = 0;
  std::uint8_t maxPower = 0;
  std::uint8_t alternateCount = 0;

 private:
  void BuildInterfaces(HANDLE handle, const std::uint8_t* descriptor, std::uint32_t end,
                       SkipNotes* notes);
  void CountAlternateSettings();
};

}  // namespace usb
