// Device files: opening and closing through the driver, DeviceIoControl with
// its three buffer methods, and the results of overlapped requests.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "winapi/standin/state.h"

using winapi::standin::DeviceFile;
using winapi::standin::Event;
using winapi::standin::State;
using winapi::standin::TheState;

namespace {

constexpr std::size_t kUnheardBound = 65536;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// One DeviceIoControl from issue to completion. The completion may come
// after DeviceIoControl returned, so everything it writes through lives here.
struct Operation {
  std::vector<BYTE> systemBuffer;  // METHOD_BUFFERED: the input copy and the answer
  void* callerOutput = nullptr;
  DWORD outputSize = 0;
  bool copyOut = false;  // copy the answer from the system buffer to callerOutput
  LPOVERLAPPED overlapped = nullptr;
  bool completed = false;
  DWORD error = 0;
  DWORD bytes = 0;
};

// Runs on whichever thread the driver completes from, with only our mutex.
void Complete(State& state, Operation& op, DWORD error, DWORD bytes) {
  std::lock_guard<std::mutex> lock(state.mutex);
  // As on Windows, a failed buffered request copies nothing back.
  if (op.copyOut && error == 0 && op.callerOutput != nullptr) {
    std::size_t n = std::min<std::size_t>({bytes, op.outputSize, op.systemBuffer.size()});
    if (n > 0) std::memcpy(op.callerOutput, op.systemBuffer.data(), n);
  }
  op.completed = true;
  op.error = error;
  op.bytes = bytes;
  if (op.overlapped != nullptr) {
    op.overlapped->InternalHigh = bytes;
    op.overlapped->Internal = winapi::standin::StatusFromError(error);
    if (Event* event = state.FindEvent(op.overlapped->hEvent)) event->signalled = true;
  }
  --state.pending;
  auto& pendingRequests = state.pendingRequests;
  pendingRequests.erase(std::remove_if(pendingRequests.begin(), pendingRequests.end(),
                                       [&op](const winapi::standin::PendingRequest& entry) {
                                         return entry.operation == &op;
                                       }),
                        pendingRequests.end());
  state.changed.notify_all();
}

// Lays out the buffers the driver sees, by the code's transfer method.
void PrepareBuffers(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, Operation& op,
                    void** driverIn, void** driverOut) {
  *driverIn = in;
  *driverOut = out;
  switch (code & 3) {
    case METHOD_BUFFERED: {
      std::size_t size = std::max(inSize, outSize);
      if (size == 0) {
        *driverIn = *driverOut = nullptr;
        return;
      }
      op.systemBuffer.assign(size, 0);
      if (inSize > 0) std::memcpy(op.systemBuffer.data(), in, inSize);
      *driverIn = *driverOut = op.systemBuffer.data();
      op.callerOutput = out;
      op.outputSize = outSize;
      op.copyOut = true;
      return;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // The input is copied; the output is the caller's buffer itself.
      if (inSize > 0) {
        auto* bytes = static_cast<const BYTE*>(in);
        op.systemBuffer.assign(bytes, bytes + inSize);
        *driverIn = op.systemBuffer.data();
      } else {
        *driverIn = nullptr;
      }
      return;
    default:  // METHOD_NEITHER: the caller's own buffers
      return;
  }
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                          DWORD dwFlagsAndAttributes, HANDLE) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  winapi::Driver* driver = winapi::standin::ServingDriver();
  if (driver == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DeviceFile device;
  device.driver = driver;
  device.overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
  driver->HostTellsHearing();
  DWORD error = driver->Open(lpFileName, &device.file);
  if (error != 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  HANDLE handle = state.NewHandle();
  state.files.emplace(handle, device);
  return handle;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.events.erase(hObject) != 0 || state.mutexes.erase(hObject) != 0) return TRUE;
  auto found = state.files.find(hObject);
  if (found == state.files.end() || found->second.closing) return Fail(ERROR_INVALID_HANDLE);
  // Marked, not removed: the close may fail and leave the handle open.
  found->second.closing = true;
  DeviceFile device = found->second;
  lock.unlock();
  DWORD error = device.driver->Close(device.file);
  lock.lock();
  found = state.files.find(hObject);
  if (error != 0) {
    found->second.closing = false;
    return Fail(error);
  }
  state.files.erase(found);
  for (auto at = state.unheard.begin(); at != state.unheard.end();)
    at = at->second.handle == hObject ? state.unheard.erase(at) : std::next(at);
  return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  if ((lpInBuffer == nullptr && nInBufferSize > 0) ||
      (lpOutBuffer == nullptr && nOutBufferSize > 0))
    return Fail(ERROR_NOACCESS);
  State& state = TheState();
  auto op = std::make_shared<Operation>();
  op->overlapped = lpOverlapped;
  void* driverIn = nullptr;
  void* driverOut = nullptr;
  PrepareBuffers(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, *op,
                 &driverIn, &driverOut);
  auto request = std::make_shared<winapi::IoRequest>(
      dwIoControlCode, driverIn, nInBufferSize, driverOut, nOutBufferSize, lpOverlapped != nullptr,
      [&state, op](DWORD error, DWORD bytes) { Complete(state, *op, error, bytes); });
  DeviceFile device;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.files.find(hDevice);
    if (found == state.files.end() || found->second.closing) return Fail(ERROR_INVALID_HANDLE);
    device = found->second;
    if (lpOverlapped != nullptr) {
      // The request's event starts unsignalled; its status is pending before
      // the driver sees the request, so an early completion is never overwritten.
      if (lpOverlapped->hEvent != nullptr) {
        Event* event = state.FindEvent(lpOverlapped->hEvent);
        if (event == nullptr) return Fail(ERROR_INVALID_HANDLE);
        event->signalled = false;
      }
      lpOverlapped->Internal = STATUS_PENDING;
    }
    ++state.pending;
    // Found by CancelIoEx until it completes.
    state.pendingRequests.push_back({op.get(), hDevice, lpOverlapped, request});
    if (lpOverlapped != nullptr && device.overlapped) {
      // A caller that never reads its outcomes must not make this grow
      // without end: past the bound, completed ones are taken as unheard.
      if (state.unheard.size() >= kUnheardBound) {
        for (auto at = state.unheard.begin(); at != state.unheard.end();)
          at = at->second.request->completed() ? state.unheard.erase(at) : std::next(at);
      }
      state.unheard[lpOverlapped] = {hDevice, device.driver, device.file, request};
    } else if (lpOverlapped != nullptr) {
      state.unheard.erase(lpOverlapped);
    }
  }
  device.driver->IoControl(device.file, request);

  std::unique_lock<std::mutex> lock(state.mutex);
  if (!op->completed) {
    // A handle opened without FILE_FLAG_OVERLAPPED waits, OVERLAPPED or not.
    // On an overlapped handle without an OVERLAPPED the request still
    // completes into the caller's buffers later, and nobody is told.
    if (device.overlapped) return Fail(ERROR_IO_PENDING);
    state.changed.wait(lock, [&op] { return op->completed; });
  }
  // The outcome is the caller's now, unless it reads it from its OVERLAPPED.
  if (lpOverlapped == nullptr || !device.overlapped) {
    lock.unlock();
    device.driver->Heard(device.file, *request);
    lock.lock();
  }
  if (op->error != 0) return Fail(op->error);
  if (lpBytesReturned != nullptr) *lpBytesReturned = op->bytes;
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  State& state = TheState();
  std::vector<winapi::IoRequestPtr> named;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.files.count(hFile) == 0) return Fail(ERROR_INVALID_HANDLE);
    for (const auto& entry : state.pendingRequests) {
      if (entry.handle != hFile) continue;
      if (lpOverlapped != nullptr && entry.overlapped != lpOverlapped) continue;
      if (winapi::IoRequestPtr request = entry.request.lock()) named.push_back(request);
    }
  }
  if (named.empty()) return Fail(ERROR_NOT_FOUND);
  // Every named request is marked before any routine runs, so that no
  // routine lets another named one go on as if it were not cancelled.
  // Routines call into the driver, so they run without our lock.
  std::vector<std::function<void()>> routines;
  for (const auto& request : named) routines.push_back(request->MarkCancelled());
  for (const auto& routine : routines)
    if (routine) routine();
  return TRUE;
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  // As on Windows, the OVERLAPPED tells: a request the driver still holds is
  // incomplete even once its handle is closed, and a completed one gives its
  // result. Only a wait without an event waits on the handle, and needs it.
  if (lpOverlapped->Internal == STATUS_PENDING) {
    if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
    if (lpOverlapped->hEvent == nullptr && state.files.count(hFile) == 0)
      return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped->hEvent != nullptr) {
      // Waits on the event as the platform does: a signal that does not come
      // from this request's completion ends the wait all the same.
      auto found = state.events.find(lpOverlapped->hEvent);
      if (found == state.events.end()) return Fail(ERROR_INVALID_HANDLE);
      std::shared_ptr<Event> event = found->second;
      state.changed.wait(lock, [&event] { return event->signalled; });
      if (!event->manualReset) event->signalled = false;
    } else {
      state.changed.wait(lock, [lpOverlapped] { return lpOverlapped->Internal != STATUS_PENDING; });
    }
  }
  if (lpNumberOfBytesTransferred != nullptr)
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  const ULONG_PTR status = lpOverlapped->Internal;
  // The first outcome read of a request is what its driver hears of.
  auto unheard = state.unheard.find(lpOverlapped);
  if (unheard != state.unheard.end() && unheard->second.request->completed()) {
    winapi::standin::UnheardRequest heard = std::move(unheard->second);
    state.unheard.erase(unheard);
    lock.unlock();
    heard.driver->Heard(heard.file, *heard.request);
  }
  if (winapi::standin::StatusSucceeded(status)) return TRUE;
  return Fail(winapi::standin::ErrorFromStatus(status));
}
