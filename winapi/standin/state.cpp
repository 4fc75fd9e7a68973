#include "winapi/standin/state.h"

#include "winapi/standin/control.h"

namespace winapi {
namespace standin {

bool Fault::Take(DWORD* hit) {
  // An unhit call leaves *hit alone, so a caller may preset its own error. With a count of 2, two
  // calls are hit and the third passes.
  if (count == 0) return false;
  --count;
  *hit = error;
  return true;
}

HANDLE State::NewHandle() {
  // Handles of every kind come from one counter, in steps of 4 as on Windows,
  // so a closed value never names a later object.
  std::uintptr_t value = nextHandle_;
  // The first handle is 0x1000, the next 0x1004; none is null.
  nextHandle_ += 4;
  return reinterpret_cast<HANDLE>(value);
}

Event* State::FindEvent(HANDLE handle) {
  auto found = events.find(handle);
  // The pointer is borrowed from the map, so it is good only while the mutex is held or the entry
  // is known to stay.
  return found == events.end() ? nullptr : found->second.get();
}

void State::Signal(Event& event) {
  event.signalled = true;
  // Waiters share one condition variable, so all are woken and each has to check its own object
  // again.
  changed.notify_all();
}

State& TheState() {
  static State* state = new State;
  return *state;
}

Driver* ServingDriver() {
  State& state = TheState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // The flag decides, not the pointer: after InstallDriver(nullptr) this returns null and the
    // default driver stays out.
    if (state.driverInstalled) return state.driver;
  }
  return DefaultDriver();
}

namespace {

struct StatusPair {
  DWORD error;
  ULONG_PTR status;
};

// The statuses a USB driver completes with, and the Win32 errors they become.
constexpr StatusPair kStatuses[] = {
    {ERROR_OPERATION_ABORTED, 0xC0000120},     // STATUS_CANCELLED
    {ERROR_GEN_FAILURE, 0xC0000001},           // STATUS_UNSUCCESSFUL
    {ERROR_SEM_TIMEOUT, 0xC00000B5},           // STATUS_IO_TIMEOUT
    {ERROR_DEVICE_NOT_CONNECTED, 0xC000009D},  // STATUS_DEVICE_NOT_CONNECTED
    {ERROR_INVALID_HANDLE, 0xC0000008},        // STATUS_INVALID_HANDLE
    {ERROR_INVALID_PARAMETER, 0xC000000D},     // STATUS_INVALID_PARAMETER
    {ERROR_NOT_SUPPORTED, 0xC00000BB},         // STATUS_NOT_SUPPORTED
    {ERROR_INSUFFICIENT_BUFFER, 0xC0000023},   // STATUS_BUFFER_TOO_SMALL
    {ERROR_ACCESS_DENIED, 0xC0000022},         // STATUS_ACCESS_DENIED
    {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},     // STATUS_NO_MEMORY
    {ERROR_FILE_NOT_FOUND, 0xC000000F},        // STATUS_NO_SUCH_FILE
};

// Any other error travels as an NTSTATUS of the Win32 facility.
constexpr ULONG_PTR kWin32Facility = 0xC0070000;

}  // namespace

ULONG_PTR StatusFromError(DWORD error) {
  if (error == ERROR_SUCCESS) return 0;
  for (const StatusPair& pair : kStatuses)
    if (pair.error == error) return pair.status;
  // Error 1234 (0x4D2) is not in the table and becomes 0xC00704D2; ErrorFromStatus takes the low
  // 16 bits back out.
  return kWin32Facility | (error & 0xFFFF);
}

DWORD ErrorFromStatus(ULONG_PTR status) {
  if (status == 0) return ERROR_SUCCESS;
  for (const StatusPair& pair : kStatuses)
    if (pair.status == status) return pair.error;
  if ((status & 0xFFFF0000) == kWin32Facility) return static_cast<DWORD>(status & 0xFFFF);
  // A status from neither the table nor the Win32 facility, such as 0xC0000005, ends as the
  // general failure.
  return ERROR_GEN_FAILURE;
}

bool StatusSucceeded(ULONG_PTR status) {
  // Bit 31 is the sign of the 32-bit value: STATUS_PENDING (0x103) passes, 0xC0000120 does not.
  return (status & 0x80000000) == 0;
}

}  // namespace standin

using standin::TheState;

void InstallDriver(Driver* driver) {
  {
    // The block frees the mutex before ReconcileNotices, which locks it again.
    std::lock_guard<std::mutex> lock(TheState().mutex);
    TheState().driver = driver;
    TheState().driverInstalled = true;
  }
  // The notices move to the driver that serves now.
  standin::ReconcileNotices();
}

Driver* InstalledDriver() {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  // Null also while the default driver serves, unlike ServingDriver.
  return TheState().driver;
}

Census CurrentCensus() {
  standin::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  Census census;
  // Counts handles, not objects: two handles to one named mutex add two.
  census.handles = state.files.size() + state.mutexes.size() + state.windows.size();
  census.events = state.events.size();
  census.registrations = state.registrations.size();
  census.infoSets = state.infoSets.size();
  census.pending = state.pending;
  return census;
}

void FailUnregisterNotification(DWORD error, unsigned count) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  // Replaces whatever was left of an earlier fault; a count of 0 disarms it.
  TheState().unregisterFault = {error, count};
}

void FailCreateEvent(DWORD error, unsigned count) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().createEventFault = {error, count};
}

void FailWait(DWORD error, unsigned count) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().waitFault = {error, count};
}

void ClearFaults() {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().unregisterFault = {};
  TheState().createEventFault = {};
  TheState().waitFault = {};
}

void SetWaitTimeDivisor(unsigned divisor) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  // Zero becomes 1, since wait times are divided by this.
  TheState().waitTimeDivisor = divisor == 0 ? 1 : divisor;
}

std::vector<Registration> LiveRegistrations() {
  standin::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<Registration> live;
  // Copies, in handle order, which is the order of registration because NewHandle counts upwards.
  for (const auto& entry : state.registrations) live.push_back(entry.second);
  return live;
}

}  // namespace winapi

namespace {
// One per thread, as on Windows: a failure on one thread never changes what another reads.
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD WINAPI GetLastError() {
  return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
  lastError = dwErrCode;
}
