// Construction, discovery of the class's interfaces, the driver handle and the
// synchronous request primitive of UsbDevice.
#include "usb/usb_device.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "usb/driver_request.h"
#include "usb/overlapped_io.h"
#include "usb/release_error.h"
#include "usb/usb_limits.h"
#include "usb/zero_fill.h"
#include "winapi/open_refusal.h"

namespace usb {

const GUID DefaultInterfaceClassGuid = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

namespace {

constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// Device numbers are 8-bit, so no member index past 255 can be opened; the
// bound also ends a walk that fails with the same error at every index.
constexpr DWORD kMemberIndexLimit = 256;
constexpr std::uint8_t kMaxDeviceCount = 255;

constexpr std::size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

constexpr char kUnregisterFailed[] = "Failed to close the handle notification handle.";
constexpr char kCloseFailed[] = "Failed to close handle to driver.";

// Copies the path of interface `member` of `set` into `path` (room for
// `capacity` characters and a NUL). False when the interface cannot be looked
// up or its path does not fit; `path` is then left as it was.
bool LookUpPath(HDEVINFO set, const GUID* classGuid, DWORD member, char* path,
                std::size_t capacity) {
  SP_DEVICE_INTERFACE_DATA interfaceData;
  std::memset(&interfaceData, 0, sizeof interfaceData);
  interfaceData.cbSize = sizeof interfaceData;
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, classGuid, member, &interfaceData)) return false;

  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr);

  // The fixed part must fit even if the reported size is short.
  DWORD allocated =
      std::max(required, static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
  auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::malloc(allocated));
  if (detail == nullptr) return false;
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  SP_DEVINFO_DATA infoData;
  std::memset(&infoData, 0, sizeof infoData);
  infoData.cbSize = sizeof infoData;

  bool found = SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, allocated, &required,
                                                &infoData) != FALSE;
  if (found) {
    // The reported size counts the fixed part up to the path and the NUL.
    const char* source = reinterpret_cast<const char*>(detail) + kPathOffset;
    std::size_t reported = required > kPathOffset ? required - kPathOffset - 1 : 0;
    std::size_t length = std::min(reported, strnlen(source, allocated - kPathOffset));
    found = length <= capacity;
    if (found) {
      std::memcpy(path, source, length);
      path[length] = '\0';
    }
  }
  std::free(detail);
  return found;
}

}  // namespace

bool SamePath(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (;; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b)))
      return false;
    if (*a == '\0') return true;
  }
}

std::vector<PresentInterface> PresentInterfaces(const GUID& classGuid) {
  std::vector<PresentInterface> present;
  HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, kPresentInterfaces);
  if (set == INVALID_HANDLE_VALUE) return present;
  SP_DEVICE_INTERFACE_DATA interfaceData;
  std::memset(&interfaceData, 0, sizeof interfaceData);
  interfaceData.cbSize = sizeof interfaceData;
  // Counted as CountDevices counts them.
  for (DWORD member = 0; member < kMemberIndexLimit && present.size() < kMaxDeviceCount; ++member) {
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, member, &interfaceData)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    PresentInterface entry;
    char path[256];
    if (LookUpPath(set, &classGuid, member, path, sizeof path - 1)) {
      entry.path = path;
    } else {
      entry.error = GetLastError();
    }
    present.push_back(entry);
  }
  SetupDiDestroyDeviceInfoList(set);
  return present;
}

UsbDevice::UsbDevice(HWND window, GUID classGuid, int openNow) {
  interfaceClassGuid = classGuid;
  handle = INVALID_HANDLE_VALUE;
  deviceNumber = 0;
  configurationIndex = 0;
  interfaceNumber = 0;
  interfaceIndex = 0;
  deviceCount = 0;
  interfaceCount = 0;
  alternateCount = 0;
  configurationCount = 0;
  interfaceNotification = nullptr;
  handleNotification = nullptr;
  currentEndpoints = nullptr;
  controlEndpoint = nullptr;
  ClearRoles();
  for (int i = 0; i < kModelConfigurations; ++i) {
    configurations[i] = nullptr;
    configDescriptors[i] = nullptr;
    configDescriptorLengths[i] = 0;
    configDescriptorSent[i] = 0;
  }
  notifyWindow = window;
  ZeroFill(manufacturer, sizeof manufacturer);
  ZeroFill(product, sizeof product);
  ZeroFill(serialNumber, sizeof serialNumber);
  ZeroFill(deviceName, sizeof deviceName);
  ZeroFill(friendlyName, sizeof friendlyName);
  ZeroFill(devicePath, sizeof devicePath);
  if (window != nullptr) RegisterArrivalNotification(window);
  if (openNow != 0) Open(deviceNumber);
}

std::uint8_t UsbDevice::CountDevices() {
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClassGuid, nullptr, nullptr, kPresentInterfaces);
  deviceCount = 0;
  if (set == INVALID_HANDLE_VALUE) return deviceCount;

  SP_DEVICE_INTERFACE_DATA interfaceData;
  std::memset(&interfaceData, 0, sizeof interfaceData);
  interfaceData.cbSize = sizeof interfaceData;
  for (DWORD member = 0; member < kMemberIndexLimit; ++member) {
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClassGuid, member, &interfaceData)) {
      // Stops at 255 rather than wrap to 0.
      if (deviceCount < kMaxDeviceCount) ++deviceCount;
    } else if (GetLastError() == ERROR_NO_MORE_ITEMS) {
      break;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return deviceCount;
}

bool UsbDevice::OpenInterfaceHandle(std::uint8_t n, const char* expectedPath) {
  deviceCount = CountDevices();
  if (deviceCount == 0) return false;
  if (n >= deviceCount) return false;

  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClassGuid, nullptr, nullptr, kPresentInterfaces);
  if (set == INVALID_HANDLE_VALUE) return false;
  HANDLE opened = INVALID_HANDLE_VALUE;
  openRefusal.clear();
  if (LookUpPath(set, &interfaceClassGuid, n, devicePath, sizeof devicePath - 1)) {
    // Another interface has come to that place since the path was looked up.
    if (expectedPath != nullptr && !SamePath(devicePath, expectedPath)) {
      SetupDiDestroyDeviceInfoList(set);
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return false;
    }
    opened =
        CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      openRefusal = winapi::OpenRefusal(devicePath);
      SetLastError(error);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  if (opened == INVALID_HANDLE_VALUE) return false;
  handle = opened;
  return true;
}

bool UsbDevice::IoControl(std::uint32_t code, void* buffer, std::uint32_t size) {
  if (handle == INVALID_HANDLE_VALUE) return false;
  // A request that the driver keeps past the bound is cancelled; one that it
  // never gives back keeps only a copy of `buffer`.
  DWORD bytes = 0;
  bool done = BoundedRequest(handle, code, buffer, size, size, requestTimeoutMs, &bytes);
  bytesReturned = bytes;
  return done;
}

bool UsbDevice::Reset() {
  return IoControl(ResetDevice, nullptr, 0);
}

void UsbDevice::ReleaseHandle() {
  if (handle == INVALID_HANDLE_VALUE) return;
  if (handleNotification != nullptr) {
    if (!UnregisterDeviceNotification(handleNotification))
      throw ReleaseError(kUnregisterFailed, GetLastError());
    // Gone now: a release retried after a failed close must not unregister it again.
    handleNotification = nullptr;
  }
  if (!CloseHandle(handle)) throw ReleaseError(kCloseFailed, GetLastError());
  handle = INVALID_HANDLE_VALUE;
}

bool UsbDevice::RegisterArrivalNotification(HWND window) {
  // A second registration replaces the first rather than leak it.
  if (interfaceNotification != nullptr) UnregisterDeviceNotification(interfaceNotification);

  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_reserved = 0;
  filter.dbcc_classguid = interfaceClassGuid;
  interfaceNotification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  return interfaceNotification != nullptr;
}

int PresentIndexOf(const GUID& classGuid, const char* path) {
  HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, kPresentInterfaces);
  if (set == INVALID_HANDLE_VALUE) return -1;
  int found = -1;
  char present[256];
  for (DWORD member = 0; member < kMaxDeviceCount && found < 0; ++member) {
    present[0] = '\0';
    if (!LookUpPath(set, &classGuid, member, present, sizeof present - 1)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    if (SamePath(present, path)) found = static_cast<int>(member);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::vector<std::string> PresentPaths(const GUID& classGuid) {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, kPresentInterfaces);
  if (set == INVALID_HANDLE_VALUE) return paths;
  char present[256];
  for (DWORD member = 0; member < kMaxDeviceCount; ++member) {
    present[0] = '\0';
    if (!LookUpPath(set, &classGuid, member, present, sizeof present - 1)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    paths.emplace_back(present);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace usb
