// Boards that arrive and boards that are removed, as the driver tells of
// their interfaces: a window that hears of the default interface class,
// registered for it through a device object that opens nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "usb/usb_device.h"
#include "winapi/notice_window.h"

namespace board {

struct BoardNotice {
  bool arrived = false;
  // As enumeration gives it where the board was seen there, else as the
  // driver told it (Wine's may differ in case).
  std::string path;
  // The board's place among the boards present: for an arrival, when it was
  // told (-1 when it was gone again by then); for a removal, the last place
  // it was seen at (-1 when never seen).
  int index = -1;
};

// A path as a key that matches it without regard to case, as the drivers
// compare paths.
std::string PathKey(const std::string& path);

// The place of `path` among the boards present now, compared by PathKey;
// -1 when none is it.
int PresentPlace(const std::string& path);

using BoardNoticeHandler = std::function<void(const BoardNotice& notice)>;

class BoardNotices {
 public:
  // Calls `handler` on a thread of the notice window's, one notice at a
  // time, in the order the driver told of them.
  explicit BoardNotices(BoardNoticeHandler handler);
  // Returning, the handler is neither running nor to run again.
  ~BoardNotices();
  BoardNotices(const BoardNotices&) = delete;
  BoardNotices& operator=(const BoardNotices&) = delete;

  // Whether the window was made and registered for the class.
  bool listening() const;

 private:
  void Heard(const std::string& path, bool arrived);

  BoardNoticeHandler handler_;
  struct Place {
    int index = -1;
    std::string path;  // as enumeration gave it
  };
  std::mutex mutex_;  // guards places_
  // By PathKey: where each board was last seen.
  std::map<std::string, Place> places_;
  std::unique_ptr<winapi::NoticeWindow> window_;
  std::unique_ptr<usb::UsbDevice> registration_;
};

}  // namespace board
