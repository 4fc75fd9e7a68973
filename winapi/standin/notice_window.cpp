/*
 * Turns device-change messages into calls of a note: the window's procedure runs on the window's
 * own thread, so the note is called there, and only for a WM_DEVICECHANGE that ReadInterfaceChange
 * accepts for the class.
 */
#include "winapi/notice_window.h"

#include "winapi/device_change.h"
#include "winapi/standin/message_window.h"

namespace winapi {

struct NoticeWindow::Impl {
  HWND window = nullptr;
};

NoticeWindow::NoticeWindow(const GUID& classGuid, InterfaceNote note) : impl_(new Impl) {
  impl_->window =
      standin::CreateMessageWindow([classGuid, note](HWND, UINT message, WPARAM kind, LPARAM data) {
        std::string path;
        bool arrived = false;
        if (message == WM_DEVICECHANGE && ReadInterfaceChange(classGuid, kind, data, path, arrived))
          note(path, arrived);
      });
}

NoticeWindow::~NoticeWindow() {
  if (impl_->window != nullptr) standin::DestroyMessageWindow(impl_->window);
}

HWND NoticeWindow::window() const {
  return impl_->window;
}

}  // namespace winapi
