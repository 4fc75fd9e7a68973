#include "board/board_notices.h"

#include <vector>

#include "board/session.h"

namespace board {

BoardNotices::BoardNotices(BoardNoticeHandler handler) : handler_(std::move(handler)) {
  {
    // Boards present before the first notice have their places too.
    std::vector<std::string> paths = usb::PresentPaths(InterfaceClass());
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < paths.size(); ++i) places_[paths[i]] = static_cast<int>(i);
  }
  window_.reset(new winapi::NoticeWindow(
      InterfaceClass(), [this](const std::string& path, bool arrived) { Heard(path, arrived); }));
  if (window_->window() != nullptr)
    registration_.reset(new usb::UsbDevice(window_->window(), InterfaceClass(), 0));
}

BoardNotices::~BoardNotices() {
  // The registration goes first, so that the window hears nothing more.
  registration_.reset();
  window_.reset();
}

bool BoardNotices::listening() const {
  return registration_ != nullptr && registration_->interfaceNotification != nullptr;
}

void BoardNotices::Heard(const std::string& path, bool arrived) {
  BoardNotice notice;
  notice.arrived = arrived;
  notice.path = path;
  std::vector<std::string> paths = usb::PresentPaths(InterfaceClass());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = places_.find(path);
    if (known != places_.end()) notice.index = known->second;
    if (arrived) notice.index = -1;
    // A removal takes away its board's place; the others move up.
    if (!arrived) places_.erase(path);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      places_[paths[i]] = static_cast<int>(i);
      if (arrived && paths[i] == path) notice.index = static_cast<int>(i);
    }
  }
  handler_(notice);
}

}  // namespace board
