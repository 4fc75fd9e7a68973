// Device notification registrations: checked and kept, never delivered (no
// window receives messages here).
#include <cstring>

#include "winapi/standin/state.h"

using winapi::standin::State;
using winapi::standin::TheState;

namespace {

// Sets the last error and gives the null that a failed registration returns.
HDEVNOTIFY Refuse(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Copies the bytes, since the caller's pointer promises neither a type nor an alignment.
DWORD ReadDword(const void* at) {
  DWORD value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags) {
  if (hRecipient == nullptr || NotificationFilter == nullptr ||
      Flags != DEVICE_NOTIFY_WINDOW_HANDLE)
    return Refuse(ERROR_INVALID_PARAMETER);
  // Every filter starts with its size and its device type.
  const auto* filter = static_cast<const BYTE*>(NotificationFilter);
  // The first 8 bytes must be readable whatever the filter is. The rest is copied only once size
  // and type agree.
  const DWORD size = ReadDword(filter);
  const DWORD type = ReadDword(filter + sizeof(DWORD));
  winapi::Registration registration;
  registration.recipient = hRecipient;
  registration.deviceType = type;

  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The size must match exactly: 32 bytes for an interface filter, 56 for a handle filter. A size
  // of 56 with the interface type is refused as an invalid parameter.
  if (type == DBT_DEVTYP_DEVICEINTERFACE && size == sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
    DEV_BROADCAST_DEVICEINTERFACE_A record;
    std::memcpy(&record, filter, sizeof record);
    registration.classGuid = record.dbcc_classguid;
  } else if (type == DBT_DEVTYP_HANDLE && size == sizeof(DEV_BROADCAST_HANDLE)) {
    DEV_BROADCAST_HANDLE record;
    std::memcpy(&record, filter, sizeof record);
    // Only a device file open at this moment will do; the handle of an event or a mutex is
    // refused.
    if (state.files.count(record.dbch_handle) == 0) return Refuse(ERROR_INVALID_HANDLE);
    registration.handle = record.dbch_handle;
  } else {
    return Refuse(ERROR_INVALID_PARAMETER);
  }
  HANDLE handle = state.NewHandle();
  state.registrations.emplace(handle, registration);
  return handle;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.registrations.find(Handle);
  DWORD error = ERROR_INVALID_HANDLE;
  // An unknown handle is tested first, so it does not use up a count of the fault. A fault
  // overwrites `error` and leaves the registration in place, so a later call can still remove it.
  if (found == state.registrations.end() || state.unregisterFault.Take(&error)) {
    SetLastError(error);
    return FALSE;
  }
  state.registrations.erase(found);
  return TRUE;
}
