// Arrivals and removals of boards plugged in and out at run time, as the
// libusb driver tells them through NoticeInterfaces: by libusb's hotplug
// (whose udev monitor hears the testbed's uevents) and by the poll of the
// device list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driverside/interface_paths.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usbhost/libusb_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Past this a notice counts as lost; the bounds below are what is claimed.
constexpr std::chrono::milliseconds kGiveUp{5000};
constexpr std::chrono::milliseconds kHotplugBound{250};
// A board may come just after a look at the device list and wait a full period for the next one,
// so the poll's bound is that period plus the same allowance the hotplug way has.
constexpr std::chrono::milliseconds kPollBound = usbhost::kBoardPollPeriod + kHotplugBound;

// The time is taken inside the callable, so it marks when the notice came and not when the test
// got round to reading it.
struct Seen {
  GUID guid{};
  std::string path;
  bool arrived = false;
  Clock::time_point when;
};

// Notices come on another thread than the test's, so the list is reached under the mutex and the
// waiting test is woken through the condition variable.
class Recorder {
 public:
  winapi::Driver::InterfaceNotice Callable() {
    // The callable holds a plain pointer to this recorder, so the recorder must live until the
    // driver is destroyed or has been given an empty callable.
    return [this](const GUID& guid, const std::string& path, bool arrived) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({guid, path, arrived, Clock::now()});
      changed_.notify_all();
    };
  }
  // What came once there are `count`, or at kGiveUp.
  std::vector<Seen> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kGiveUp, [&] { return seen_.size() >= count; });
    // This is a copy taken under the lock. It may hold fewer notices than asked for after a
    // time-out, or more if others came meanwhile, so callers check the size before indexing.
    return seen_;
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

struct Way {
  const char* name;
  bool poll;
  // A cycle waits for two notices, and by poll each can take a whole period, so the two ways are
  // given different counts.
  unsigned cycles;  // of the plug-in and plug-out test
};

usbhost::Options BoardIds(bool poll) {
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  options.pollForBoards = poll;
  return options;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The test runs once by hotplug and once by poll. The testbed is built before the driver because
// libusb listens to the one it finds when it starts, and no board is present yet.
class UsbNotices : public ::testing::TestWithParam<Way> {
 protected:
  std::chrono::milliseconds Bound() const { return GetParam().poll ? kPollBound : kHotplugBound; }
  // Longer than a poll and a notice take: what was to come has come.
  static void Settle() { std::this_thread::sleep_for(3 * usbhost::kBoardPollPeriod); }

  usbtest::Testbed testbed;
  Recorder seen;  // outlives the driver, which calls it
  usbhost::LibusbDriver driver{BoardIds(GetParam().poll)};
};

TEST_P(UsbNotices, ArrivalAndRemovalCarryThePublishedPath) {
  driver.NoticeInterfaces(seen.Callable());
  EXPECT_EQ(driver.NoticesByHotplug(), !GetParam().poll);
  // The time is taken before the board is built, so the measured delay includes the building and
  // can only come out longer than the notice itself took.
  const Clock::time_point added = Clock::now();
  auto board = std::make_unique<usbtest::UsbBoardFixture>(sim::BoardConfig(), 2, &testbed);
  std::vector<Seen> got = seen.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << "no arrival";
  const std::string path = board->Path();
  EXPECT_EQ(got[0].path, path);
  EXPECT_TRUE(got[0].arrived);
  EXPECT_TRUE(got[0].guid == driverside::kDefaultClassGuid);
  const winapi::InterfaceSet set = driver.Interfaces(driverside::kDefaultClassGuid);
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(set.entries[0].path, got[0].path);
  // A board open when it goes is gone for its file and for a new open.
  winapi::FileId file = 0;
  // The file is opened before the board goes, so the removal has to be told even while the driver
  // still holds the device.
  ASSERT_EQ(driver.Open(path, &file), 0u);
  const Clock::time_point removed = Clock::now();
  board->RemoveAfter(0);
  got = seen.WaitFor(2);
  EXPECT_TRUE(driver.Interfaces(driverside::kDefaultClassGuid).entries.empty());
  winapi::FileId again = 0;
  // The old file still exists at this point, yet a new open must fail, and the old one must still
  // close without an error.
  EXPECT_EQ(driver.Open(path, &again), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(driver.LastFailure(path), "gone");
  // Closed before anything can fail the test: the board's node goes with it.
  EXPECT_EQ(driver.Close(file), 0u);
  ASSERT_EQ(got.size(), 2u) << "no removal, or more than one";
  EXPECT_EQ(got[1].path, path);
  EXPECT_FALSE(got[1].arrived);
  std::printf("notice %s: arrival %.2f ms, removal %.2f ms after the uevent\n", GetParam().name,
              Ms(got[0].when - added), Ms(got[1].when - removed));
  EXPECT_LT(got[0].when - added, Bound());
  EXPECT_LT(got[1].when - removed, Bound());
  Settle();
  // A repeated notice would come within the settling time and make the count three.
  EXPECT_EQ(seen.All().size(), 2u);
}

TEST_P(UsbNotices, NoneLostOrDoubledOverPlugCycles) {
  driver.NoticeInterfaces(seen.Callable());
  const unsigned cycles = GetParam().cycles;
  std::string path;
  for (unsigned i = 0; i < cycles; ++i) {
    auto board = std::make_unique<usbtest::UsbBoardFixture>(sim::BoardConfig(), 2, &testbed);
    path = board->Path();
    // The recorder is not emptied between cycles, so the expected count runs on: cycle 3 waits for
    // 7 notices and then for 8. The exact comparison catches a doubled notice as well as a lost
    // one.
    ASSERT_EQ(seen.WaitFor(2 * i + 1).size(), 2 * i + 1) << "cycle " << i << ": arrival";
    // The removal is awaited before the next board is built at the same address. Without the wait,
    // a poll could miss a short absence between two looks.
    board->RemoveAfter(0);
    ASSERT_EQ(seen.WaitFor(2 * i + 2).size(), 2 * i + 2) << "cycle " << i << ": removal";
  }
  Settle();
  const std::vector<Seen> got = seen.All();
  ASSERT_EQ(got.size(), 2 * cycles);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Even positions are arrivals and odd ones removals, so the two kinds must strictly alternate.
    EXPECT_EQ(got[i].arrived, i % 2 == 0) << "notice " << i;
    EXPECT_EQ(got[i].path, path) << "notice " << i;
  }
}

TEST_P(UsbNotices, NothingRunsOrComesAfterTheEmptyCall) {
  std::atomic<bool> inCall{false};
  std::atomic<bool> callReturned{false};
  std::atomic<unsigned> calls{0};
  driver.NoticeInterfaces([&](const GUID&, const std::string&, bool) {
    ++calls;
    inCall = true;
    // The callable is kept busy for 200 ms, so the empty call below is made while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    callReturned = true;
  });
  auto board = std::make_unique<usbtest::UsbBoardFixture>(sim::BoardConfig(), 2, &testbed);
  const Clock::time_point until = Clock::now() + kGiveUp;
  while (!inCall && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(inCall) << "no arrival";
  // An empty callable ends the notices. The call has to wait for one already running, because its
  // caller may destroy what the callable uses as soon as this returns.
  driver.NoticeInterfaces({});
  EXPECT_TRUE(callReturned) << "the callable still ran after the empty call returned";
  EXPECT_FALSE(driver.EventThreadRunning());
  board->RemoveAfter(0);
  // One removal and one new arrival follow at once, so a driver still listening would have
  // something to tell and the count would pass one.
  usbtest::UsbBoardFixture another(sim::BoardConfig(), 3, &testbed);
  Settle();
  EXPECT_EQ(calls.load(), 1u);
}

TEST_P(UsbNotices, ABoardOfAnotherIdGivesNothing) {
  driver.NoticeInterfaces(seen.Callable());
  // A driver that serves the other id tells of it: it is a board to libusb.
  Recorder strangers;
  usbhost::Options options = BoardIds(GetParam().poll);
  options.ids = {{0x1234, 0x5678}};
  usbhost::LibusbDriver theirs(options);
  theirs.NoticeInterfaces(strangers.Callable());
  sim::BoardConfig other;
  // Bytes 8 and 9 of a device descriptor hold the vendor id and bytes 10 and 11 the product id,
  // low byte first: 0x34, 0x12 reads as 0x1234.
  other.deviceDescriptor[8] = 0x34;  // 1234:5678
  other.deviceDescriptor[9] = 0x12;
  other.deviceDescriptor[10] = 0x78;
  other.deviceDescriptor[11] = 0x56;
  // The stranger is plugged in ahead of the board, so a wrong notice about it would be likely to
  // come first and fail the path check.
  usbtest::UsbBoardFixture stranger(other, 3, &testbed);
  usbtest::UsbBoardFixture board(sim::BoardConfig(), 2, &testbed);
  std::vector<Seen> got = seen.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, board.Path());
  const std::vector<Seen> theirsGot = strangers.WaitFor(1);
  // The second driver's notice proves that the stranger was really seen on the bus, so the first
  // driver's silence comes from its id list.
  ASSERT_EQ(theirsGot.size(), 1u);
  EXPECT_EQ(theirsGot[0].path, stranger.Path());
  stranger.RemoveAfter(0);
  board.RemoveAfter(0);
  got = seen.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, board.Path());
  EXPECT_FALSE(got[1].arrived);
  Settle();
  EXPECT_EQ(seen.All().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ways, UsbNotices,
                         ::testing::Values(Way{"hotplug", false, 100}, Way{"poll", true, 10}),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return std::string(way.param.name);
                         });

}  // namespace
