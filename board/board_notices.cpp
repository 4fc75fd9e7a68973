/*
 * Tells a handler which board arrived or left by matching each notice against a map of the boards'
 * last enumerated indexes and paths. The constructor fills that map before it creates the window
 * whose callback runs Heard. Heard enumerates again, updates the map under the mutex, and calls
 * the handler once the mutex is released.
 */
#include "board/board_notices.h"

#include <vector>

#include "board/session.h"

namespace board {

std::string PathKey(const std::string& path) {
  std::string key = path;
  // Only ASCII letters are folded, whatever the locale; other bytes pass unchanged.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

int PresentPlace(const std::string& path) {
  const std::string key = PathKey(path);
  std::vector<std::string> paths = usb::PresentPaths(InterfaceClass());
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (PathKey(paths[i]) == key) return static_cast<int>(i);
  return -1;
}

BoardNotices::BoardNotices(BoardNoticeHandler handler) : handler_(std::move(handler)) {
  {
    // Boards present before the first notice have their places too.
    std::vector<std::string> paths = usb::PresentPaths(InterfaceClass());
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < paths.size(); ++i)
      places_[PathKey(paths[i])] = {static_cast<int>(i), paths[i]};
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
  const std::string key = PathKey(path);
  std::vector<std::string> paths = usb::PresentPaths(InterfaceClass());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = places_.find(key);
    // The old place is read before the erase and the refresh below: with A at 0 and B at 1,
    // removing A reports index 0, then B is stored at 0.
    if (!arrived && known != places_.end()) {
      notice.index = known->second.index;
      notice.path = known->second.path;
    }
    // A removal takes away its board's place; the others move up.
    if (!arrived) places_.erase(key);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string each = PathKey(paths[i]);
      // Entries missing from this enumeration stay, so a board whose removal is yet to be told
      // keeps its last place.
      places_[each] = {static_cast<int>(i), paths[i]};
      if (arrived && each == key) {
        notice.index = static_cast<int>(i);
        notice.path = paths[i];
      }
    }
  }
  handler_(notice);
}

}  // namespace board
