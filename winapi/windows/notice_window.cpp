// A message-only window on a thread of ours: the thread makes the window,
// says it is ready, and pumps its messages until told to close it.
#include "winapi/notice_window.h"

#include "winapi/device_change.h"

namespace winapi {

struct NoticeWindow::Impl {
  GUID classGuid{};
  InterfaceNote note;
  HWND window = nullptr;
  HANDLE thread = nullptr;
  HANDLE ready = nullptr;
};

namespace {

const char kClassName[] = "TrameurNoticeWindow";

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* impl = reinterpret_cast<NoticeWindow::Impl*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (impl != nullptr && message == WM_DEVICECHANGE) {
    std::string path;
    bool arrived = false;
    if (ReadInterfaceChange(impl->classGuid, wParam, lParam, path, arrived))
      impl->note(path, arrived);
    return TRUE;
  }
  if (message == WM_CLOSE) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

DWORD WINAPI Pump(LPVOID data) {
  auto* impl = static_cast<NoticeWindow::Impl*>(data);
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA windowClass;
  ZeroMemory(&windowClass, sizeof windowClass);
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClassName;
  // A second registration of the class fails with ERROR_CLASS_ALREADY_EXISTS,
  // and the first serves.
  RegisterClassExA(&windowClass);
  HWND window =
      CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (window != nullptr) SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
  impl->window = window;
  SetEvent(impl->ready);
  if (window == nullptr) return 1;
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return 0;
}

}  // namespace

NoticeWindow::NoticeWindow(const GUID& classGuid, InterfaceNote note) : impl_(new Impl) {
  impl_->classGuid = classGuid;
  impl_->note = std::move(note);
  impl_->ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (impl_->ready == nullptr) return;
  impl_->thread = CreateThread(nullptr, 0, Pump, impl_.get(), 0, nullptr);
  if (impl_->thread != nullptr) WaitForSingleObject(impl_->ready, INFINITE);
}

NoticeWindow::~NoticeWindow() {
  if (impl_->thread != nullptr) {
    // WM_CLOSE ends the loop once the messages before it are handled.
    if (impl_->window != nullptr) PostMessageA(impl_->window, WM_CLOSE, 0, 0);
    WaitForSingleObject(impl_->thread, INFINITE);
    CloseHandle(impl_->thread);
  }
  if (impl_->ready != nullptr) CloseHandle(impl_->ready);
}

HWND NoticeWindow::window() const {
  return impl_->window;
}

}  // namespace winapi
