// The stand-in's own state: every object behind a HANDLE, the installed
// driver and the faults, all under one mutex. Internal to winapi/standin/.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winapi/driver.h"
#include "winapi/standin/control.h"

namespace winapi {
namespace standin {

struct DeviceFile {
  Driver* driver = nullptr;  // the driver that opened it serves it until it closes
  FileId file = 0;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  bool closing = false;     // a CloseHandle is in the driver right now
};

struct Event {
  bool manualReset = false;
  bool signalled = false;
};

// A mutex object, which every handle made with its name shares.
struct Mutex {
  std::string name;  // empty for one without a name
  std::thread::id owner;
  unsigned depth = 0;      // owned while nonzero
  bool abandoned = false;  // its owner ended holding it; the next taker hears of it
};

// A DeviceIoControl that the driver has not completed yet: what CancelIoEx
// looks for.
struct PendingRequest {
  const void* operation = nullptr;  // the stand-in's record of the call
  HANDLE handle = nullptr;
  LPOVERLAPPED overlapped = nullptr;
  std::weak_ptr<IoRequest> request;
};

// An overlapped request whose outcome its caller has not read yet: whom
// GetOverlappedResult tells that it was heard (Driver::Heard).
struct UnheardRequest {
  HANDLE handle = nullptr;
  Driver* driver = nullptr;
  FileId file = 0;
  std::shared_ptr<IoRequest> request;
};

// A notice of an interface's arrival or removal on its way to a window, for
// the registration that asked for it.
struct QueuedNotice {
  HDEVNOTIFY registration = nullptr;
  GUID guid{};
  std::string path;
  bool arrived = false;
};

// A message-only window (standin/message_window.h): its messages are handed
// to its procedure on a thread of its own.
struct Window {
  std::function<void(HWND, UINT, WPARAM, LPARAM)> procedure;
  std::deque<QueuedNotice> queue;
  std::condition_variable wake;
  bool closing = false;
  std::thread thread;
};

struct InfoSet {
  GUID guid{};
  InterfaceSet interfaces;
};

// A fault that hits the next `count` calls.
struct Fault {
  DWORD error = 0;
  unsigned count = 0;
  // True (and `error` filled) when this call is hit.
  bool Take(DWORD* hit);
};

struct State {
  std::mutex mutex;
  // Notified on every completion and every event that becomes signalled.
  std::condition_variable changed;

  Driver* driver = nullptr;
  bool driverInstalled = false;  // InstallDriver was called at least once

  std::map<HANDLE, DeviceFile> files;
  std::map<HANDLE, std::shared_ptr<Event>> events;
  std::map<HANDLE, InfoSet> infoSets;
  std::map<HANDLE, Registration> registrations;
  std::map<HANDLE, std::shared_ptr<Mutex>> mutexes;
  std::map<std::string, std::weak_ptr<Mutex>> namedMutexes;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::size_t pending = 0;
  std::vector<PendingRequest> pendingRequests;
  // By OVERLAPPED: a new request on the same OVERLAPPED replaces the old
  // one, whose outcome can no longer be read; closing the handle drops them.
  std::map<LPOVERLAPPED, UnheardRequest> unheard;

  Fault unregisterFault;
  Fault createEventFault;
  Fault waitFault;
  unsigned waitTimeDivisor = 1;  // finite waits last 1/waitTimeDivisor of their time

  // Held, without `mutex`, while the driver is told to start or stop its
  // interface notices; `noticeDriver` is the one told to start, or null.
  std::mutex noticeMutex;
  Driver* noticeDriver = nullptr;

  // A value never handed out before, of any kind (mutex held).
  HANDLE NewHandle();
  // The live event behind `handle`, or null (mutex held).
  Event* FindEvent(HANDLE handle);
  // Signals an event and wakes its waiters (mutex held).
  void Signal(Event& event);
  // WaitForSingleObject on the mutex behind `handle` (mutex held in `lock`).
  DWORD WaitForMutex(std::unique_lock<std::mutex>& lock, HANDLE handle, DWORD milliseconds);

 private:
  std::uintptr_t nextHandle_ = 0x1000;
};

// One state for the process; it is never destroyed, so completions from
// driver threads that outlive main still find it.
State& TheState();

// The driver that serves new calls now: the installed one, the default one
// when none was ever installed, or null after an uninstall. Takes the mutex
// briefly; call it without the mutex held.
Driver* ServingDriver();

// Tells the serving driver to give its interface notices while a
// registration for them lives, and the one that gave them to stop when none
// does or another driver serves. Call it without the mutex held.
void ReconcileNotices();

// The NTSTATUS that an OVERLAPPED holds for a request completed with a Win32
// error, and back. Every error maps to a status and back to itself.
ULONG_PTR StatusFromError(DWORD error);
DWORD ErrorFromStatus(ULONG_PTR status);
// Whether a status counts as success (NT_SUCCESS: not negative as a 32-bit value).
bool StatusSucceeded(ULONG_PTR status);

}  // namespace standin
}  // namespace winapi
