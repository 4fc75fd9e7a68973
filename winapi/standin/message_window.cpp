#include "winapi/standin/message_window.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "winapi/standin/state.h"

namespace winapi {
namespace standin {

namespace {

// The record of one notice, as the window procedure reads it.
std::vector<unsigned char> Record(const QueuedNotice& notice) {
  // The path follows the fixed part directly: a 10-character path makes a record of head + 11
  // bytes, the last being the NUL left by the zero fill.
  const std::size_t head = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  std::vector<unsigned char> bytes(head + notice.path.size() + 1, 0);
  DEV_BROADCAST_DEVICEINTERFACE_A record;
  std::memset(&record, 0, sizeof record);
  record.dbcc_size = static_cast<DWORD>(bytes.size());
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.dbcc_classguid = notice.guid;
  std::memcpy(bytes.data(), &record, head);
  std::memcpy(bytes.data() + head, notice.path.data(), notice.path.size());
  return bytes;
}

void Pump(HWND handle, std::shared_ptr<Window> window) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    window->wake.wait(lock, [&] { return window->closing || !window->queue.empty(); });
    if (window->closing) return;
    QueuedNotice notice = std::move(window->queue.front());
    window->queue.pop_front();
    // Nothing reaches a window for a registration it has given up.
    if (state.registrations.count(notice.registration) == 0) continue;
    lock.unlock();
    std::vector<unsigned char> record = Record(notice);
    window->procedure(handle, WM_DEVICECHANGE,
                      notice.arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                      reinterpret_cast<LPARAM>(record.data()));
    lock.lock();
  }
}

}  // namespace

HWND CreateMessageWindow(WindowProcedure procedure) {
  State& state = TheState();
  auto window = std::make_shared<Window>();
  window->procedure = std::move(procedure);
  std::lock_guard<std::mutex> lock(state.mutex);
  HWND handle = state.NewHandle();
  // The new thread blocks on the mutex held here, so it handles no notice before the handle is in
  // the table.
  window->thread = std::thread(Pump, handle, window);
  state.windows.emplace(handle, window);
  return handle;
}

BOOL DestroyMessageWindow(HWND handle) {
  State& state = TheState();
  std::shared_ptr<Window> window;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.windows.find(handle);
    if (found == state.windows.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    window = found->second;
    state.windows.erase(found);
    window->closing = true;
    window->queue.clear();
    window->wake.notify_all();
  }
  // A thread cannot join itself, so a procedure that destroys its own window detaches; Pump's
  // shared pointer keeps the window alive until Pump returns.
  if (window->thread.get_id() == std::this_thread::get_id())
    window->thread.detach();
  else
    window->thread.join();
  return TRUE;
}

}  // namespace standin
}  // namespace winapi
