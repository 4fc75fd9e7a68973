// The stand-in's delivery of interface notices: the driver is told to give
// them while a registration for a class lives, and each reaches the windows
// registered for its class, as WM_DEVICECHANGE with the interface's record.
#include "winapi/notice_window.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/winapi/fixture.h"
#include "winapi/standin/control.h"
#include "winapi/standin/message_window.h"

namespace standin_test {
namespace {

// A scripted driver that keeps the stand-in's notice and gives it on demand.
class NoticingDriver : public support::ScriptedDriver {
 public:
  void NoticeInterfaces(InterfaceNotice notice) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(static_cast<bool>(notice));
    notice_ = std::move(notice);
  }
  void Tell(const GUID& guid, const std::string& path, bool arrived) {
    std::lock_guard<std::mutex> lock(mutex);
    if (notice_) notice_(guid, path, arrived);
  }
  std::vector<bool> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

 private:
  std::mutex mutex;
  std::vector<bool> calls;  // true: given a callable, false: the empty one
  InterfaceNotice notice_;
};

// What one window heard, in order, as "+path" and "-path".
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notes;

  void Note(const std::string& path, bool arrived) {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back((arrived ? "+" : "-") + path);
    changed.notify_all();
  }
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return notes.size() >= count; });
    return notes;
  }
};

DEV_BROADCAST_DEVICEINTERFACE_A ClassFilter(const GUID& guid) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = guid;
  return filter;
}

HDEVNOTIFY RegisterClass(HWND window, const GUID& guid) {
  auto filter = ClassFilter(guid);
  return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

class NoticeWindowTest : public ::testing::Test {
 protected:
  NoticingDriver driver;

 private:
  support::DriverScope scope_{&driver};
};

TEST_F(NoticeWindowTest, DriverIsToldWhileAClassRegistrationLives) {
  HANDLE device =
      CreateFileA("\\\\?\\board#0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  DEV_BROADCAST_HANDLE byHandle;
  std::memset(&byHandle, 0, sizeof byHandle);
  byHandle.dbch_size = sizeof byHandle;
  byHandle.dbch_devicetype = DBT_DEVTYP_HANDLE;
  byHandle.dbch_handle = device;
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5150));
  HDEVNOTIFY handleOnly =
      RegisterDeviceNotificationA(window, &byHandle, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(handleOnly, nullptr);
  EXPECT_TRUE(driver.Calls().empty());
  HDEVNOTIFY first = RegisterClass(window, kClass);
  HDEVNOTIFY second = RegisterClass(window, kOtherClass);
  EXPECT_EQ(driver.Calls(), std::vector<bool>({true}));
  EXPECT_TRUE(UnregisterDeviceNotification(first));
  EXPECT_EQ(driver.Calls(), std::vector<bool>({true}));
  EXPECT_TRUE(UnregisterDeviceNotification(second));
  EXPECT_EQ(driver.Calls(), std::vector<bool>({true, false}));
  EXPECT_TRUE(UnregisterDeviceNotification(handleOnly));
  EXPECT_EQ(driver.Calls(), std::vector<bool>({true, false}));
  CloseHandle(device);
}

TEST_F(NoticeWindowTest, NoticesReachTheWindowsOfTheirClassInOrder) {
  Heard ours, other;
  winapi::NoticeWindow window(kClass, [&](const std::string& p, bool a) { ours.Note(p, a); });
  winapi::NoticeWindow elsewhere(kOtherClass,
                                 [&](const std::string& p, bool a) { other.Note(p, a); });
  ASSERT_NE(window.window(), nullptr);
  EXPECT_EQ(winapi::CurrentCensus().handles, 2u);  // the windows
  HDEVNOTIFY mine = RegisterClass(window.window(), kClass);
  HDEVNOTIFY theirs = RegisterClass(elsewhere.window(), kOtherClass);
  for (int i = 0; i < 20; ++i) {
    driver.Tell(kClass, "\\\\?\\board#" + std::to_string(i), true);
    driver.Tell(kClass, "\\\\?\\board#" + std::to_string(i), false);
  }
  driver.Tell(kOtherClass, "\\\\?\\other#0", true);
  std::vector<std::string> heard = ours.WaitFor(40);
  ASSERT_EQ(heard.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(heard[2 * i], "+\\\\?\\board#" + std::to_string(i));
    EXPECT_EQ(heard[2 * i + 1], "-\\\\?\\board#" + std::to_string(i));
  }
  EXPECT_EQ(other.WaitFor(1), std::vector<std::string>({"+\\\\?\\other#0"}));

  // Once its registration is gone a window hears nothing: the next it hears
  // is the first after it registers again.
  EXPECT_TRUE(UnregisterDeviceNotification(mine));
  driver.Tell(kClass, "\\\\?\\board#late", true);
  HDEVNOTIFY again = RegisterClass(window.window(), kClass);
  driver.Tell(kClass, "\\\\?\\board#after", true);
  heard = ours.WaitFor(41);
  ASSERT_EQ(heard.size(), 41u);
  EXPECT_EQ(heard.back(), "+\\\\?\\board#after");
  EXPECT_TRUE(UnregisterDeviceNotification(again));
  EXPECT_TRUE(UnregisterDeviceNotification(theirs));
}

TEST_F(NoticeWindowTest, TheRecordIsTheInterfacesOwn) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  HWND window =
      winapi::standin::CreateMessageWindow([&](HWND to, UINT message, WPARAM kind, LPARAM data) {
        const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(data);
        const std::size_t head = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
        std::string name(reinterpret_cast<const char*>(data) + head);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::to_string(to != nullptr) + " " + std::to_string(message) + " " +
                       std::to_string(kind) + " " + std::to_string(record->dbcc_devicetype) + " " +
                       std::to_string(record->dbcc_size - head) + " " +
                       std::to_string(record->dbcc_classguid == kClass) + " " + name);
        changed.notify_all();
      });
  ASSERT_NE(window, nullptr);
  HDEVNOTIFY registration = RegisterClass(window, kClass);
  driver.Tell(kClass, "\\\\?\\usb#a", true);
  driver.Tell(kClass, "\\\\?\\usb#a", false);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2; });
    ASSERT_EQ(seen.size(), 2u);
    // 0x219 WM_DEVICECHANGE, 0x8000 DBT_DEVICEARRIVAL, 0x8004 DBT_DEVICEREMOVECOMPLETE,
    // 5 DBT_DEVTYP_DEVICEINTERFACE; the size counts the name and its NUL.
    EXPECT_EQ(seen[0], "1 537 32768 5 10 1 \\\\?\\usb#a");
    EXPECT_EQ(seen[1], "1 537 32772 5 10 1 \\\\?\\usb#a");
  }
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
  EXPECT_TRUE(winapi::standin::DestroyMessageWindow(window));
  EXPECT_FALSE(winapi::standin::DestroyMessageWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(NoticeWindowTest, NoticesMoveToTheDriverInstalled) {
  Heard heard;
  winapi::NoticeWindow window(kClass, [&](const std::string& p, bool a) { heard.Note(p, a); });
  HDEVNOTIFY registration = RegisterClass(window.window(), kClass);
  NoticingDriver next;
  winapi::InstallDriver(&next);
  EXPECT_EQ(driver.Calls(), std::vector<bool>({true, false}));
  EXPECT_EQ(next.Calls(), std::vector<bool>({true}));
  driver.Tell(kClass, "\\\\?\\old", true);
  next.Tell(kClass, "\\\\?\\new", true);
  EXPECT_EQ(heard.WaitFor(1), std::vector<std::string>({"+\\\\?\\new"}));
  winapi::InstallDriver(&driver);
  EXPECT_EQ(next.Calls(), std::vector<bool>({true, false}));
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
  EXPECT_EQ(driver.Calls(), std::vector<bool>({true, false, true, false}));
}

}  // namespace
}  // namespace standin_test
