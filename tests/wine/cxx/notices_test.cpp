// The notice window on the platform's own calls: a message-only window on a
// thread of ours, registered for the class as the device library does, hears
// the fixture board driver publish and withdraw its interfaces.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board_notices.h"
#include "tests/wine/cxx/fixture.h"
#include "usb/usb_device.h"
#include "winapi/notice_window.h"

namespace wine {
namespace {

struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notes;

  winapi::InterfaceNote Note() {
    return [this](const std::string& path, bool arrived) {
      std::lock_guard<std::mutex> lock(mutex);
      notes.push_back((arrived ? "+" : "-") + board::PathKey(path));
      changed.notify_all();
    };
  }
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return notes.size() >= count; });
    return notes;
  }
};

class Notices : public BoardTest {
 public:
  // A process's first window, registration and notice open, for good, the
  // window station, the desktop and the way the notices come: a first
  // round is made before the test counts the handles (a second leaves none).
  static void SetUpTestSuite() {
    Heard heard;
    winapi::NoticeWindow first(usb::DefaultInterfaceClassGuid, heard.Note());
    usb::UsbDevice registered(first.window(), usb::DefaultInterfaceClassGuid, 0);
    channel::RemoteControl control;
    control.Detach(control.Attach(sim::BoardConfig()));
    heard.WaitFor(2);
  }
  // The window's thread ends on its own after the window is destroyed, and
  // Wine lets its handle go a little after that: the count is given 2 s to
  // come back, which a handle of ours left open never does.
  void TearDown() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (channel::ProcessHandles() != handles && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    BoardTest::TearDown();
  }
};

TEST_F(Notices, TheWindowHearsTheFixtureAttachAndDetach) {
  Heard heard;
  winapi::NoticeWindow window(usb::DefaultInterfaceClassGuid, heard.Note());
  ASSERT_NE(window.window(), nullptr);
  usb::UsbDevice registered(window.window(), usb::DefaultInterfaceClassGuid, 0);
  ASSERT_NE(registered.interfaceNotification, nullptr);
  const unsigned id = board.Attach(sim::BoardConfig());
  std::vector<std::string> paths = usb::PresentPaths(usb::DefaultInterfaceClassGuid);
  ASSERT_EQ(paths.size(), 2u);
  const std::string added = board::PathKey(paths[1]);
  board.Detach(id);
  EXPECT_EQ(heard.WaitFor(2), std::vector<std::string>({"+" + added, "-" + added}));
}

}  // namespace
}  // namespace wine
