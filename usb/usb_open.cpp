// Opening a device completely (handle, identity, model, control endpoint,
// roles, handle notification), closing it, and the last release of whatever
// a failed close left.
#include <cstdlib>
#include <cstring>
#include <string>

#include "usb/usb_device.h"
#include "usb/usb_limits.h"

namespace usb {

namespace {

constexpr std::uint8_t kManufacturerIndexByte = 14;
constexpr std::uint8_t kProductIndexByte = 15;
constexpr std::uint8_t kSerialNumberIndexByte = 16;
constexpr std::uint8_t kEndpointDescriptorSize = 7;
constexpr std::uint8_t kEndpointDescriptorType = 5;

// Frees the descriptor copies, deletes the model and the control endpoint,
// and clears every slot that referred into them. Releases both entries
// whatever the configuration count says, so that no copy is ever left behind.
void ReleaseModel(UsbDevice& device) {
  for (std::uint8_t i = 0; i < kModelConfigurations; ++i) {
    std::free(device.configDescriptors[i]);
    device.configDescriptors[i] = nullptr;
    device.configDescriptorLengths[i] = 0;
    device.configDescriptorSent[i] = 0;
    if (device.configurations[i] != nullptr) {
      device.configurations[i]->ReleaseInterfaces();
      delete device.configurations[i];
      device.configurations[i] = nullptr;
    }
  }

  // Interface tables only referred to the control endpoint: it goes once, here.
  delete device.controlEndpoint;
  device.controlEndpoint = nullptr;
  device.currentEndpoints = nullptr;
  device.ClearRoles();
  device.skipped.Clear();
}

// The default control pipe, described as endpoint 0.
ControlEndpoint* BuildControlEndpoint(HANDLE handle, std::uint8_t maxPacketSize0) {
  auto* endpoint = new ControlEndpoint(handle, nullptr);
  endpoint->descriptorLength = kEndpointDescriptorSize;
  endpoint->descriptorType = kEndpointDescriptorType;
  endpoint->address = 0;
  endpoint->attributes = 0;
  endpoint->maxPacketSize = maxPacketSize0;
  endpoint->interval = 0;
  return endpoint;
}

}  // namespace

bool UsbDevice::Open(std::uint8_t n, const char* expectedPath) {
  if (handle != INVALID_HANDLE_VALUE) {
    Close();
  } else {
    // A handle released on its own leaves the model behind.
    ReleaseModel(*this);
  }
  if (!OpenInterfaceHandle(n, expectedPath)) {
    handle = INVALID_HANDLE_VALUE;
    deviceNumber = 0;
    return false;
  }
  deviceNumber = n;

  ReadDeviceDescriptor();
  ReadLanguageId();
  ReadStringDescriptor(manufacturer, deviceDescriptor[kManufacturerIndexByte]);
  ReadStringDescriptor(product, deviceDescriptor[kProductIndexByte]);
  ReadStringDescriptor(serialNumber, deviceDescriptor[kSerialNumberIndexByte]);
  ReadAddress();
  ReadDeviceName();
  ReadFriendlyName();
  ReadDriverVersion();
  ReadStackVersion();
  ReadSpeed();

  // The model holds two configurations; a device with more opens with those.
  for (std::uint8_t i = 0; i < configurationCount && i < kModelConfigurations; ++i) {
    ReadConfigurationDescriptor(i);
    if (configDescriptors[i] == nullptr) continue;
    SkipNotes notes;
    configurations[i] = new UsbConfiguration(
        handle, configDescriptors[i], configDescriptorLengths[i], configDescriptorSent[i], &notes);
    // The first configuration's notes go unprefixed, as the usual board has one.
    skipped.Append(notes, i == 0 ? "" : "configuration " + std::to_string(i) + " ");
  }
  if (configurationCount > kModelConfigurations) {
    const std::string more = configurationCount == kModelConfigurations + 1
                                 ? "configuration " + std::to_string(kModelConfigurations)
                                 : "configurations " + std::to_string(kModelConfigurations) +
                                       " to " + std::to_string(configurationCount - 1);
    skipped.Add(more + ": the model holds " + std::to_string(kModelConfigurations) + ", not read");
  }
  LogSkipNotes(skipped, devicePath);

  controlEndpoint = BuildControlEndpoint(handle, maxPacketSize0);

  if (configurations[0] == nullptr || configurations[0]->interfaces[0] == nullptr) return false;
  SelectConfiguration(0);
  if (interfaceNotification != nullptr) {
    DEV_BROADCAST_HANDLE filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = handle;
    handleNotification =
        RegisterDeviceNotificationA(notifyWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  return true;
}

void UsbDevice::Close() {
  ReleaseHandle();
  std::memset(deviceDescriptor, 0, sizeof deviceDescriptor);
  ReleaseModel(*this);
  deviceCount = 0;
  configurationCount = 0;
  interfaceCount = 0;
  alternateCount = 0;
}

// A Close that threw left the handle, its registration and the model in
// place; they are released here with every failure ignored.
UsbDevice::~UsbDevice() {
  if (handle != INVALID_HANDLE_VALUE) {
    if (handleNotification != nullptr) UnregisterDeviceNotification(handleNotification);
    CloseHandle(handle);
  }
  ReleaseModel(*this);
  if (interfaceNotification != nullptr) UnregisterDeviceNotification(interfaceNotification);
}

}  // namespace usb
