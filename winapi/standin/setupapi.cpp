// Device interface enumeration: a device information set is a snapshot of
// what the driver published under one class when the set was made.
#include <cstring>

#include "winapi/standin/state.h"

using winapi::standin::InfoSet;
using winapi::standin::State;
using winapi::standin::TheState;

namespace {

// Both bits are required: DIGCF_PRESENT alone leaves 0x02 of the mask 0x12, and the call is
// refused.
constexpr DWORD kInterfaceFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr DWORD kSpintActive = 0x00000001;  // the interface is active
// The path starts at byte 4, inside the 8 bytes that sizeof gives for the padded record.
constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The entry that a record filled by SetupDiEnumDeviceInterfaces names, or null.
const winapi::InterfaceEntry* EntryOf(const InfoSet& set, const SP_DEVICE_INTERFACE_DATA& data) {
  // Reserved is the entry's index plus one, so a zeroed record names nothing. With 3 entries, 1 to
  // 3 are accepted and 4 is not.
  if (data.Reserved == 0 || data.Reserved > set.interfaces.entries.size()) return nullptr;
  return &set.interfaces.entries[data.Reserved - 1];
}

}  // namespace

// Failure is INVALID_HANDLE_VALUE here, not null. A set that is returned lives until
// SetupDiDestroyDeviceInfoList.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR, HWND, DWORD Flags) {
  if (ClassGuid == nullptr || (Flags & kInterfaceFlags) != kInterfaceFlags ||
      (Flags & DIGCF_ALLCLASSES) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  InfoSet set;
  set.guid = *ClassGuid;
  // Must come before the lock below: ServingDriver takes the same mutex, which is not recursive.
  // The driver is also asked without it held.
  if (winapi::Driver* driver = winapi::standin::ServingDriver()) {
    set.interfaces = driver->Interfaces(*ClassGuid);
  }
  if (set.interfaces.error != 0) {
    SetLastError(set.interfaces.error);
    return INVALID_HANDLE_VALUE;
  }
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  HANDLE handle = state.NewHandle();
  state.infoSets.emplace(handle, std::move(set));
  return handle;
}

// Callers count MemberIndex up from 0 until the call fails. A filled record is what
// SetupDiGetDeviceInterfaceDetailA needs to find the entry again.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  auto found = state.infoSets.find(DeviceInfoSet);
  if (found == state.infoSets.end()) return Fail(ERROR_INVALID_HANDLE);
  const InfoSet& set = found->second;
  if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // The set holds interfaces of its own class only.
  if (*InterfaceClassGuid != set.guid) return Fail(ERROR_NO_MORE_ITEMS);
  const auto& entries = set.interfaces.entries;
  // The error for running past the end comes from the driver's own answer, so it can differ from
  // one set to another.
  if (MemberIndex >= entries.size()) return Fail(set.interfaces.pastEndError);
  // An entry can carry its own error, which fails this index and leaves its neighbours readable.
  if (entries[MemberIndex].enumError != 0) return Fail(entries[MemberIndex].enumError);
  DeviceInterfaceData->InterfaceClassGuid = set.guid;
  DeviceInterfaceData->Flags = kSpintActive;
  // Widened before adding, so the largest index cannot wrap to 0. Index 0 is stored as 1, which
  // EntryOf turns back.
  DeviceInterfaceData->Reserved = ULONG_PTR{MemberIndex} + 1;
  return TRUE;
}

// Usually called twice: first with a null buffer and size 0 to learn the required size, then with
// a buffer that large.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  auto found = state.infoSets.find(DeviceInfoSet);
  if (found == state.infoSets.end()) return Fail(ERROR_INVALID_HANDLE);
  const InfoSet& set = found->second;
  if (DeviceInterfaceData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  const winapi::InterfaceEntry* entry = EntryOf(set, *DeviceInterfaceData);
  if (entry == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (DeviceInterfaceDetailData == nullptr) {
    if (DeviceInterfaceDetailDataSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
  } else {
    // cbSize is the size of the fixed record, 8, not of the whole buffer. The buffer needs at
    // least 5 bytes: the 4 before the path and its terminator.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ||
        DeviceInterfaceDetailDataSize < kPathOffset + 1)
      return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);

  // A path of 10 characters needs 4 + 10 + 1 = 15 bytes.
  const DWORD required = kPathOffset + static_cast<DWORD>(entry->path.size()) + 1;
  // A null buffer comes with size 0 and `required` is at least 5, so the size query ends here and
  // the copy below has a buffer to write to.
  if (DeviceInterfaceDetailDataSize < required) {
    if (RequiredSize != nullptr) *RequiredSize = required;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Tested after the size, so a size query still gets its answer and the entry's error shows only
  // once the buffer is large enough.
  if (entry->detailError != 0) return Fail(entry->detailError);
  // The path runs past the declared one-character array, into the caller's size.
  char* path = reinterpret_cast<char*>(DeviceInterfaceDetailData) + kPathOffset;
  std::memcpy(path, entry->path.c_str(), entry->path.size() + 1);
  if (RequiredSize != nullptr) *RequiredSize = required;
  if (DeviceInfoData != nullptr) {
    DeviceInfoData->ClassGuid = set.guid;
    // The index plus one also serves as the device instance: nonzero, and distinct for each entry
    // in the set.
    DeviceInfoData->DevInst = static_cast<DWORD>(DeviceInterfaceData->Reserved);
    DeviceInfoData->Reserved = DeviceInterfaceData->Reserved;
  }
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Erasing frees the snapshot, so destroying the same set twice fails the second time.
  if (state.infoSets.erase(DeviceInfoSet) == 0) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}
