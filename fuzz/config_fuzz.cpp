// Arbitrary bytes as a configuration descriptor set: parsed into the model
// directly, then served by an emulated board as its configurations for a
// whole Open and Close. Any read past the set, leak, or live handle, event
// or registration left behind is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/emulated_driver.h"
#include "usb/usb_device.h"
#include "usb/usb_model.h"
#include "winapi/standin/control.h"

namespace {

// A configuration copy holds at most wTotalLength bytes.
constexpr std::size_t kMaxSetSize = 0xFFFF;
const HWND kWindow = reinterpret_cast<HWND>(0x5A5A);

sim::EmulatedDriver& Driver() {
  static sim::EmulatedDriver* driver = [] {
    auto* made = new sim::EmulatedDriver(false);
    winapi::InstallDriver(made);
    return made;
  }();
  return *driver;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckCensus() {
  winapi::Census census = winapi::CurrentCensus();
  Require(census.handles == 0 && census.events == 0 && census.registrations == 0 &&
          census.infoSets == 0 && census.pending == 0);
}

// Touches every object the selection refers to, so that a dangling one shows.
void CheckSelection(const usb::UsbDevice& device) {
  if (device.currentEndpoints != nullptr) {
    Require(device.currentEndpoints[0] == device.controlEndpoint);
    for (int slot = 1; slot < 16; ++slot) {
      if (device.currentEndpoints[slot] != nullptr) {
        Require(device.currentEndpoints[slot]->handle == device.handle);
      }
    }
  }
  const usb::UsbEndpoint* roles[] = {device.isocInEndpoint,      device.isocOutEndpoint,
                                     device.bulkInEndpoint,      device.bulkOutEndpoint,
                                     device.interruptInEndpoint, device.interruptOutEndpoint};
  for (const usb::UsbEndpoint* role : roles) {
    if (role != nullptr) Require(role->handle == device.handle);
  }
}

void ParseDirectly(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that the sanitizer sees a read past its end.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(copy, data, size);
  usb::SkipNotes notes;
  auto* configuration = new usb::UsbConfiguration(nullptr, copy, static_cast<std::uint32_t>(size),
                                                  usb::UsbConfiguration::kWholeCopy, &notes);
  std::free(copy);
  Require(configuration->alternateCount <= 8);
  Require(notes.Lines().size() <= usb::kSkipNoteLimit + 1);
  for (const usb::UsbInterface* object : configuration->interfaces) {
    if (object != nullptr) Require(object->alternateSettingCount >= 1);
  }
  configuration->ReleaseInterfaces();
  delete configuration;
}

// The set is configuration 0 and 1 of the board; the last byte picks the
// alternate setting that the driver reports and whether it is old enough
// to switch the endpoints to buffered transfers.
void OpenAndClose(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t knob = size == 0 ? 0 : data[size - 1];
  sim::BoardConfig config;
  sim::DeviceFields fields;
  fields.bNumConfigurations = 2;
  config.deviceDescriptor = sim::MakeDeviceDescriptor(fields);
  config.configurations = {sim::Bytes(data, data + size), sim::Bytes(data, data + size)};
  config.answers.alternateSetting = knob & 3;
  config.answers.driverVersion = (knob & 4) != 0 ? 0x01050500 : 0x01050400;

  sim::EmulatedDriver& driver = Driver();
  driver.DetachAll();
  driver.ClearLogs();
  driver.Attach(config);

  auto* device = new usb::UsbDevice(kWindow, usb::DefaultInterfaceClassGuid, 1);
  Require(device->handle != INVALID_HANDLE_VALUE);
  CheckSelection(*device);
  device->Close();
  Require(device->controlEndpoint == nullptr && device->configurations[0] == nullptr &&
          device->configurations[1] == nullptr);
  delete device;
  CheckCensus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxSetSize) return -1;
  ParseDirectly(data, size);
  OpenAndClose(data, size);
  return 0;
}
