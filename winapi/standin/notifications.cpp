// Device notification registrations: checked and kept. Those for an
// interface class have the serving driver's arrivals and removals of the
// class's interfaces delivered to their window, when it is one of the
// stand-in's (standin/message_window.h); nothing of a device handle is.
#include <cstring>

#include "winapi/standin/state.h"

using winapi::standin::State;
using winapi::standin::TheState;

namespace {

HDEVNOTIFY Refuse(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Copied bytewise because the caller's filter comes as an untyped pointer with no promise of
// alignment.
DWORD ReadDword(const void* at) {
  DWORD value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The driver's notice: queued to each window registered for the class.
void Deliver(const GUID& guid, const std::string& path, bool arrived) {
  State& state = TheState();
  // The whole walk runs under the state mutex, so a driver that calls this on a thread already
  // holding it would deadlock.
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const auto& entry : state.registrations) {
    const winapi::Registration& registration = entry.second;
    if (registration.deviceType != DBT_DEVTYP_DEVICEINTERFACE || registration.classGuid != guid)
      continue;
    // Registration does not check the recipient, so a handle that is none of our windows is passed
    // over here.
    auto window = state.windows.find(registration.recipient);
    if (window == state.windows.end()) continue;
    // The notice carries its registration's handle: a window registered twice for the class gets
    // two notices.
    window->second->queue.push_back({entry.first, guid, path, arrived});
    window->second->wake.notify_all();
  }
}

bool WantsNotices(const State& state) {
  for (const auto& entry : state.registrations)
    if (entry.second.deviceType == DBT_DEVTYP_DEVICEINTERFACE) return true;
  return false;
}

}  // namespace

namespace winapi {
namespace standin {

void ReconcileNotices() {
  State& state = TheState();
  // Held to the end so that two callers cannot interleave their stop and start calls. The order is
  // noticeMutex first, then the state mutex.
  std::lock_guard<std::mutex> told(state.noticeMutex);
  bool wanted = false;
  {
    // Released before ServingDriver, which locks the same non-recursive mutex, and before the
    // driver is called, since Deliver needs it too.
    std::lock_guard<std::mutex> lock(state.mutex);
    wanted = WantsNotices(state);
  }
  Driver* serving = wanted ? ServingDriver() : nullptr;
  // A second registration for a class ends here: the driver already gives its notices.
  if (serving == state.noticeDriver) return;
  // The former driver is still called here, so a replaced driver must stay alive until
  // InstallDriver returns.
  if (state.noticeDriver != nullptr) state.noticeDriver->NoticeInterfaces(nullptr);
  state.noticeDriver = serving;
  if (serving != nullptr) serving->NoticeInterfaces(Deliver);
}

}  // namespace standin
}  // namespace winapi

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags) {
  if (hRecipient == nullptr || NotificationFilter == nullptr ||
      Flags != DEVICE_NOTIFY_WINDOW_HANDLE)
    return Refuse(ERROR_INVALID_PARAMETER);
  // Every filter starts with its size and its device type.
  const auto* filter = static_cast<const BYTE*>(NotificationFilter);
  // Only these first eight bytes are read until size and type together show which record the
  // caller passed.
  const DWORD size = ReadDword(filter);
  const DWORD type = ReadDword(filter + sizeof(DWORD));
  winapi::Registration registration;
  registration.recipient = hRecipient;
  registration.deviceType = type;

  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (type == DBT_DEVTYP_DEVICEINTERFACE && size == sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
    DEV_BROADCAST_DEVICEINTERFACE_A record;
    std::memcpy(&record, filter, sizeof record);
    registration.classGuid = record.dbcc_classguid;
  } else if (type == DBT_DEVTYP_HANDLE && size == sizeof(DEV_BROADCAST_HANDLE)) {
    DEV_BROADCAST_HANDLE record;
    std::memcpy(&record, filter, sizeof record);
    // The device handle must be open now; the lock is held from this check until the registration
    // is stored.
    if (state.files.count(record.dbch_handle) == 0) return Refuse(ERROR_INVALID_HANDLE);
    registration.handle = record.dbch_handle;
  } else {
    return Refuse(ERROR_INVALID_PARAMETER);
  }
  HANDLE handle = state.NewHandle();
  state.registrations.emplace(handle, registration);
  // ReconcileNotices takes this mutex itself, after noticeMutex, so it must be free by then.
  lock.unlock();
  if (type == DBT_DEVTYP_DEVICEINTERFACE) winapi::standin::ReconcileNotices();
  return handle;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  auto found = state.registrations.find(Handle);
  DWORD error = ERROR_INVALID_HANDLE;
  // The lookup comes first, so an unknown handle uses up no fault. A fault overwrites the preset
  // error and leaves the registration in place.
  if (found == state.registrations.end() || state.unregisterFault.Take(&error)) {
    SetLastError(error);
    return FALSE;
  }
  // Read before the erase, which invalidates the iterator.
  const bool ofClass = found->second.deviceType == DBT_DEVTYP_DEVICEINTERFACE;
  state.registrations.erase(found);
  lock.unlock();
  if (ofClass) winapi::standin::ReconcileNotices();
  return TRUE;
}
