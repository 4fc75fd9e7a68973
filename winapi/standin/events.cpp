// Events: manual or automatic reset; waits wake on the one condition variable
// that completions and SetEvent notify.
#include <chrono>
#include <cstdint>

#include "winapi/standin/state.h"

using winapi::standin::Event;
using winapi::standin::State;
using winapi::standin::TheState;

namespace {
// Matters only under a wait-time divisor above 1: at a divisor of 1000, a 10 ms wait shrinks to 10
// microseconds, below this bound, and is not slept.
constexpr auto kShortestSleep = std::chrono::microseconds(20);
}  // namespace

// The name is ignored: two calls with the same name give two unrelated events.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  DWORD error = 0;
  if (state.createEventFault.Take(&error)) {
    SetLastError(error);
    return nullptr;
  }
  auto event = std::make_shared<Event>();
  event->manualReset = bManualReset != FALSE;
  event->signalled = bInitialState != FALSE;
  HANDLE handle = state.NewHandle();
  state.events.emplace(handle, std::move(event));
  return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  Event* event = state.FindEvent(hEvent);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  state.Signal(*event);
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  Event* event = state.FindEvent(hEvent);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // No notification is needed, since waiters wait only for the flag to become true.
  event->signalled = false;
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  auto found = state.events.find(hHandle);
  const bool mutex = found == state.events.end() && state.mutexes.count(hHandle) != 0;
  if (found == state.events.end() && !mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  DWORD error = 0;
  // Taken after the handle check, so a bad handle uses up no fault, and ahead of the mutex branch,
  // so waits on mutexes can fail this way too.
  if (state.waitFault.Take(&error)) {
    SetLastError(error);
    return WAIT_FAILED;
  }
  if (mutex) return state.WaitForMutex(lock, hHandle, dwMilliseconds);
  // The waiter keeps the event alive even if another thread closes it.
  std::shared_ptr<Event> event = found->second;
  auto signalled = [&event] { return event->signalled; };
  if (dwMilliseconds == INFINITE) {
    state.changed.wait(lock, signalled);
  } else {
    // Widened to 64 bits because milliseconds times 1000 overflow a DWORD from about 4.3 million
    // ms on. 5000 ms at a divisor of 1000 give 5000 microseconds, that is 5 ms.
    auto wait =
        std::chrono::microseconds(std::uint64_t{dwMilliseconds} * 1000 / state.waitTimeDivisor);
    // Under a wait-time divisor, a wait shorter than putting the thread to sleep
    // would take only looks.
    const bool look = state.waitTimeDivisor > 1 && wait < kShortestSleep;
    if (look && !signalled()) return WAIT_TIMEOUT;
    auto deadline = std::chrono::steady_clock::now() + wait;
    // The flag is tested before the deadline, so a time-out of 0 polls: an event already signalled
    // succeeds at once.
    if (!look && !state.changed.wait_until(lock, deadline, signalled)) return WAIT_TIMEOUT;
  }
  // Cleared under the lock that saw it set, so one signal lets a single waiter through an
  // automatic event, though several may wake.
  if (!event->manualReset) event->signalled = false;
  return WAIT_OBJECT_0;
}
