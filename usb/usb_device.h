// One device interface that the driver publishes under a class GUID: its
// handle, identity, descriptors, configuration model and endpoint roles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/skip_notes.h"
#include "usb/usb_endpoint.h"
#include "usb/usb_limits.h"
#include "usb/usb_model.h"
#include "winapi/winapi.h"

namespace usb {

// {AE18AA60-7F6A-11D4-97DD-00010229B959}
extern const GUID DefaultInterfaceClassGuid;

class UsbDevice {
 public:
  UsbDevice(HWND notifyWindow, GUID interfaceClassGuid, int openNow);
  // Ends the arrival registration and releases, ignoring failures, whatever a
  // Close that threw left: the handle, its registration and the model.
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Discovery and handle.
  std::uint8_t CountDevices();
  // With `expectedPath`, interface `n` is opened only if it has that path
  // (without regard to case); another one there fails the open with
  // ERROR_DEVICE_NOT_CONNECTED, nothing opened.
  bool OpenInterfaceHandle(std::uint8_t n, const char* expectedPath = nullptr);
  // Whether the interface is open: Open may fail after opening it (no
  // usable configuration), and the handle stays until Close.
  bool HasHandle() const { return handle != INVALID_HANDLE_VALUE; }
  // One request with `buffer` as input and output, waited for at most
  // requestTimeoutMs (then cancelled): false when it failed or did not end.
  bool IoControl(std::uint32_t code, void* buffer, std::uint32_t size);
  bool Reset();
  void ReleaseHandle();  // throws ReleaseError on a failed release
  bool RegisterArrivalNotification(HWND window);

  // Device information and descriptor requests.
  void ReadDeviceDescriptor();
  void ReadLanguageId();
  void ReadStringDescriptor(char16_t* destination, std::uint8_t index);
  void ReadConfigurationDescriptor(std::uint8_t index);
  void ReadDriverVersion();
  void ReadStackVersion();
  void ReadAddress();
  void ReadDeviceName();
  void ReadFriendlyName();
  void ReadSpeed();
  std::uint8_t ReadAlternateSetting();

  // Configuration model and endpoint roles.
  void SelectConfiguration(std::uint8_t configuration);
  void SelectAlternateSetting(std::uint8_t alternate);
  void AssignEndpoints();
  std::uint8_t EndpointCount();
  void ClearRoles();  // empties the six role slots

  // Open and close.
  bool Open(std::uint8_t n, const char* expectedPath = nullptr);
  void Close();  // passes on the exceptions of ReleaseHandle

  UsbEndpoint** currentEndpoints;
  ControlEndpoint* controlEndpoint;
  UsbEndpoint* isocInEndpoint;
  UsbEndpoint* isocOutEndpoint;
  UsbEndpoint* bulkInEndpoint;
  UsbEndpoint* bulkOutEndpoint;
  UsbEndpoint* interruptInEndpoint;
  UsbEndpoint* interruptOutEndpoint;
  std::uint16_t languageId = 0;
  std::uint32_t lastTransferStatus = 0;
  std::uint32_t lastRequestStatus = 0;
  std::uint32_t driverVersion = 0;
  std::uint32_t stackVersion = 0;
  char deviceName[256];
  char friendlyName[256];
  char16_t manufacturer[256];
  char16_t product[256];
  char16_t serialNumber[256];
  char devicePath[256];
  std::uint16_t bcdUsb = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint8_t address = 0;
  std::uint8_t deviceClass = 0;
  std::uint8_t deviceSubClass = 0;
  std::uint8_t deviceProtocol = 0;
  std::uint8_t maxPacketSize0 = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t configurationValue = 0;
  std::uint8_t configurationAttributes = 0;
  std::uint8_t maxPower = 0;
  std::uint8_t interfaceClass = 0;
  std::uint8_t interfaceSubClass = 0;
  std::uint8_t interfaceProtocol = 0;
  bool highSpeed = false;
  std::uint32_t bytesReturned = 0;
  // Longer than any control request's own time-out, which the driver keeps.
  std::uint32_t requestTimeoutMs = 10000;
  std::uint8_t deviceDescriptor[18] = {};
  std::uint8_t* configDescriptors[kModelConfigurations];
  std::uint16_t configDescriptorLengths[kModelConfigurations] = {};  // bytes held by each copy
  // Bytes of each copy that the device sent; the rest is zero padding that
  // the model is not built from.
  std::uint16_t configDescriptorSent[kModelConfigurations] = {};
  UsbConfiguration* configurations[kModelConfigurations];
  // What the model left out of the descriptors, from Open to Close.
  SkipNotes skipped;
  // What the driver said of the last refused open of the interface, beyond
  // its error (winapi/open_refusal.h); empty after any other open.
  std::string openRefusal;
  HWND notifyWindow;
  HANDLE handle;
  HDEVNOTIFY interfaceNotification;
  HDEVNOTIFY handleNotification;
  GUID interfaceClassGuid;
  std::uint8_t deviceCount;
  std::uint8_t interfaceCount;
  std::uint8_t alternateCount;
  std::uint8_t configurationCount;
  std::uint8_t deviceNumber;
  std::uint8_t configurationIndex;
  std::uint8_t interfaceNumber;
  std::uint8_t interfaceIndex;
};

// The place of the interface `path` among those of `classGuid` present now
// (an earlier one may have gone since it was opened), or -1 when none is it.
int PresentIndexOf(const GUID& classGuid, const char* path);

// The paths of the interfaces of `classGuid` present now, in their order.
std::vector<std::string> PresentPaths(const GUID& classGuid);

// Whether two interface paths are the same, compared without regard to case
// as the drivers compare them.
bool SamePath(const char* a, const char* b);

// The interfaces of `classGuid` present now, in the order CountDevices counts
// them: each one's path, or the error that kept its path from being looked up.
struct PresentInterface {
  std::string path;
  DWORD error = ERROR_SUCCESS;
};
std::vector<PresentInterface> PresentInterfaces(const GUID& classGuid);

}  // namespace usb
