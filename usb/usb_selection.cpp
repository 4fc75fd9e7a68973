// Selection of the current configuration and interface object, and the
// endpoint roles taken from the current interface.
#include <algorithm>

#include "usb/usb_device.h"
#include "usb/usb_limits.h"

namespace usb {

namespace {

// Drivers from this version on carry transfers on the caller's buffers.
constexpr std::uint32_t kDirectTransferVersion = 0x01050500;
constexpr std::uint8_t kDirectionIn = 0x80;

constexpr std::uint8_t kIsochronous = 1;
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;

// Null when the index lies outside the table or the entry holds no configuration, so callers test
// the result before use.
UsbConfiguration* CurrentConfiguration(const UsbDevice& device) {
  if (device.configurationIndex >= kModelConfigurations) return nullptr;
  return device.configurations[device.configurationIndex];
}

// interfaceIndex can outlast a change of configuration and name an entry the new one leaves null,
// so callers have to test for that.
UsbInterface* CurrentInterface(const UsbDevice& device) {
  UsbConfiguration* configuration = CurrentConfiguration(device);
  if (configuration == nullptr || device.interfaceIndex >= kInterfaceObjects) return nullptr;
  return configuration->interfaces[device.interfaceIndex];
}

void CopyInterfaceClass(UsbDevice& device, const UsbInterface& object) {
  device.interfaceClass = object.interfaceClass;
  device.interfaceSubClass = object.interfaceSubClass;
  device.interfaceProtocol = object.interfaceProtocol;
}

// A role goes to the first endpoint in slot order that fits it.
void Claim(UsbEndpoint*& role, UsbEndpoint* endpoint) {
  if (role == nullptr) role = endpoint;
}

// The whole attributes byte is compared, and bit 7 of the address gives the direction: address
// 0x81 with attributes 2 claims bulkInEndpoint, address 0x02 claims bulkOutEndpoint. Control
// endpoints fall to the default and get no role.
void AssignRole(UsbDevice& device, UsbEndpoint* endpoint) {
  const bool in = (endpoint->address & kDirectionIn) != 0;
  switch (endpoint->attributes) {
    case kIsochronous:
      Claim(in ? device.isocInEndpoint : device.isocOutEndpoint, endpoint);
      break;
    case kBulk:
      Claim(in ? device.bulkInEndpoint : device.bulkOutEndpoint, endpoint);
      break;
    case kInterrupt:
      Claim(in ? device.interruptInEndpoint : device.interruptOutEndpoint, endpoint);
      break;
    default:
      break;
  }
}

}  // namespace

// `configuration` is an index into `configurations`; an entry the model does
// not hold selects nothing.
void UsbDevice::SelectConfiguration(std::uint8_t configuration) {
  // Returns before any field changes, so the earlier selection stays whole.
  if (configuration >= kModelConfigurations || configurations[configuration] == nullptr) return;
  configurationIndex = configuration;

  const UsbConfiguration& current = *configurations[configurationIndex];
  configurationValue = current.configurationValue;
  configurationAttributes = current.attributes;
  maxPower = current.maxPower;
  interfaceCount = current.interfaceCount;
  alternateCount = current.alternateCount;
  if (current.interfaces[0] != nullptr) interfaceNumber = current.interfaces[0]->interfaceNumber;

  // Comes after the fields above: the search goes through configurationIndex, and AssignEndpoints
  // does nothing while interfaceCount is 0.
  SelectAlternateSetting(ReadAlternateSetting());

  // Without a match the earlier interface index still names the object.
  if (const UsbInterface* object = CurrentInterface(*this)) CopyInterfaceClass(*this, *object);
}

// Searches in descriptor order by alternate setting alone and takes the first match. With no
// match, the index, the endpoint table and the roles stay as they were.
void UsbDevice::SelectAlternateSetting(std::uint8_t alternate) {
  const UsbConfiguration* current = CurrentConfiguration(*this);
  if (current == nullptr) return;

  const std::uint8_t objects = std::min(current->alternateCount, kInterfaceObjects);
  for (std::uint8_t i = 0; i < objects; ++i) {
    const UsbInterface* object = current->interfaces[i];
    if (object == nullptr || object->alternateSetting != alternate) continue;
    interfaceIndex = i;
    CopyInterfaceClass(*this, *object);
    AssignEndpoints();
    return;
  }
}

void UsbDevice::AssignEndpoints() {
  if (configurationCount == 0 || interfaceCount == 0) return;
  UsbInterface* object = CurrentInterface(*this);
  if (object == nullptr) return;

  // Points into the interface's own table without copying it, so it is valid only as long as that
  // object; ReleaseModel resets it.
  currentEndpoints = object->endpoints;
  // Borrowed: ReleaseEndpoints does not delete slot 0, so the one control endpoint can sit in
  // several interface tables.
  currentEndpoints[0] = controlEndpoint;
  // Claim fills only empty roles, so those of the earlier interface must go first.
  ClearRoles();

  const std::uint8_t count = EndpointCount();
  for (std::uint8_t slot = 1; slot < count; ++slot) {
    UsbEndpoint* endpoint = currentEndpoints[slot];
    // A descriptor that got no object still used up its slot and leaves a null here.
    if (endpoint == nullptr) continue;
    if (driverVersion < kDirectTransferVersion) endpoint->transferMode = Buffered;
    AssignRole(*this, endpoint);
  }
}

// One past the last slot to visit: 2 declared endpoints give 3, and 20 give 16 because the table
// ends at slot 15. It is 0 without an open handle or a current interface.
std::uint8_t UsbDevice::EndpointCount() {
  if (handle == INVALID_HANDLE_VALUE) return 0;
  const UsbInterface* object = CurrentInterface(*this);
  if (object == nullptr) return 0;
  // The interface's own endpoints, then slot 0's control pipe.
  return static_cast<std::uint8_t>(std::min(object->endpointCount, kInterfaceEndpoints) + 1);
}

// Drops references only; the interface objects own the endpoints.
void UsbDevice::ClearRoles() {
  isocInEndpoint = nullptr;
  isocOutEndpoint = nullptr;
  bulkInEndpoint = nullptr;
  bulkOutEndpoint = nullptr;
  interruptInEndpoint = nullptr;
  interruptOutEndpoint = nullptr;
}

}  // namespace usb
