// A window that hears of the arrival and removal of an interface class's
// interfaces: message-only, on a thread of its own (on Windows one of ours
// that pumps its messages; on the stand-in the stand-in's), turning
// WM_DEVICECHANGE into calls of a note with the interface's path. The
// registration for the class is the caller's, on window()
// (usb::UsbDevice's RegisterArrivalNotification).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "winapi/winapi.h"

namespace winapi {

// Called on the window's thread, one call at a time, in the order the
// system told of them.
using InterfaceNote = std::function<void(const std::string& path, bool arrived)>;

class NoticeWindow {
 public:
  // `note` hears of the interfaces of `classGuid` only.
  NoticeWindow(const GUID& classGuid, InterfaceNote note);
  // Returning, `note` is neither running nor to run again (it must not end
  // its own window).
  ~NoticeWindow();
  NoticeWindow(const NoticeWindow&) = delete;
  NoticeWindow& operator=(const NoticeWindow&) = delete;

  // Null when the window could not be made.
  HWND window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace winapi
