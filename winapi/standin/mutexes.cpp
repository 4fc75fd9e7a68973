// Mutexes: owned by one thread at a time, recursively, shared by name, and
// abandoned when the owning thread ends without releasing them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "winapi/standin/state.h"

using winapi::standin::Mutex;
using winapi::standin::State;
using winapi::standin::TheState;

namespace {

// The mutexes this thread has taken: when it ends, those it still owns are
// abandoned and go to the next waiter.
class Owned {
 public:
  // Runs at thread exit. Entries whose mutex is gone, free or owned by another thread are skipped;
  // the notification lets waiters take what was abandoned.
  ~Owned() {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& weak : taken_) {
      std::shared_ptr<Mutex> mutex = weak.lock();
      if (!mutex || mutex->depth == 0 || mutex->owner != self) continue;
      mutex->owner = std::thread::id();
      mutex->depth = 0;
      mutex->abandoned = true;
    }
    state.changed.notify_all();
  }
  void Add(const std::shared_ptr<Mutex>& mutex) {
    const std::thread::id self = std::this_thread::get_id();
    // Drops entries this thread no longer owns, so the list does not grow with each take and
    // release.
    taken_.erase(std::remove_if(taken_.begin(), taken_.end(),
                                [self](const std::weak_ptr<Mutex>& weak) {
                                  std::shared_ptr<Mutex> held = weak.lock();
                                  return !held || held->depth == 0 || held->owner != self;
                                }),
                 taken_.end());
    taken_.push_back(mutex);
  }

 private:
  // Weak, so that this list does not keep a mutex alive once its handles are closed.
  std::vector<std::weak_ptr<Mutex>> taken_;
};

thread_local Owned owned;

// For a free mutex, with the state's mutex held. Both arguments name the same one: the shared
// pointer is what lets thread exit find it again.
void Take(Mutex& mutex, const std::shared_ptr<Mutex>& shared) {
  mutex.owner = std::this_thread::get_id();
  mutex.depth = 1;
  owned.Add(shared);
}

}  // namespace

namespace winapi {
namespace standin {

// Expects `lock` to be held and `handle` to be in the table, as WaitForSingleObject has checked;
// at() throws otherwise.
DWORD State::WaitForMutex(std::unique_lock<std::mutex>& lock, HANDLE handle, DWORD milliseconds) {
  // The waiter keeps the mutex alive even if another thread closes the handle.
  std::shared_ptr<Mutex> taken = mutexes.at(handle);
  const std::thread::id self = std::this_thread::get_id();
  // The owner does not wait for itself: a second take makes the depth 2, and two ReleaseMutex
  // calls are then needed before another thread gets in.
  if (taken->depth > 0 && taken->owner == self) {
    ++taken->depth;
    return WAIT_OBJECT_0;
  }
  auto free = [&taken] { return taken->depth == 0; };
  if (milliseconds == INFINITE) {
    changed.wait(lock, free);
  } else {
    auto wait = std::chrono::microseconds(std::uint64_t{milliseconds} * 1000 / waitTimeDivisor);
    if (!changed.wait_until(lock, std::chrono::steady_clock::now() + wait, free))
      return WAIT_TIMEOUT;
  }
  Take(*taken, taken);
  // Either way the caller now owns the mutex. Abandonment is reported to the first taker alone, as
  // the flag is cleared here.
  if (!taken->abandoned) return WAIT_OBJECT_0;
  taken->abandoned = false;
  return WAIT_ABANDONED;
}

}  // namespace standin
}  // namespace winapi

// A name already in use gives a new handle to the same mutex, and bInitialOwner is then ignored.
// Null and empty names both make an unnamed mutex.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string name = lpName != nullptr ? lpName : "";
  std::shared_ptr<Mutex> mutex;
  if (!name.empty()) {
    auto named = state.namedMutexes.find(name);
    if (named != state.namedMutexes.end()) mutex = named->second.lock();
  }
  DWORD error = ERROR_SUCCESS;
  if (mutex) {
    error = ERROR_ALREADY_EXISTS;
  } else {
    mutex = std::make_shared<Mutex>();
    mutex->name = name;
    if (!name.empty()) state.namedMutexes[name] = mutex;
    if (bInitialOwner) Take(*mutex, mutex);
  }
  // Names whose mutex is gone are forgotten.
  for (auto at = state.namedMutexes.begin(); at != state.namedMutexes.end();)
    at = at->second.expired() ? state.namedMutexes.erase(at) : std::next(at);
  HANDLE handle = state.NewHandle();
  state.mutexes.emplace(handle, std::move(mutex));
  // Set on success too: it is how the caller tells a new mutex from one that was already there.
  SetLastError(error);
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.mutexes.find(hMutex);
  if (found == state.mutexes.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Mutex& mutex = *found->second;
  if (mutex.depth == 0 || mutex.owner != std::this_thread::get_id()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Only the outermost release frees the mutex. All waiters are notified because events and
  // mutexes share one condition variable, and waking just one might pick a thread that waits for
  // something else.
  if (--mutex.depth == 0) {
    mutex.owner = std::thread::id();
    state.changed.notify_all();
  }
  return TRUE;
}
