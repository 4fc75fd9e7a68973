// Releasing the driver handle fails, at each close a command makes: the
// exchange passes the release message on once its device object is gone,
// a stream stops there, and nothing stays open. The unregister of a handle
// notification is never reached, as the exchanges register none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/faults/harness.h"
#include "tests/support/scripted_driver.h"
#include "usb/release_error.h"

namespace faults {
namespace {

constexpr const char* kCloseFailed = "Failed to close handle to driver.";
const Command kCommands[] = {Command::LireUSB, Command::EcrireUSB, Command::LireVersion,
                             Command::ConfigurationPS};

struct Released {
  bool failed = false;
  std::string message;
  DWORD code = ERROR_SUCCESS;
};

// Runs the command; the release failure it threw, if any.
Released RunCatching(Command command, const std::string& file) {
  try {
    RunExchange(command, file);
  } catch (const usb::ReleaseError& error) {
    return {true, error.what(), error.code()};
  }
  return {};
}

TEST(FailedClose, AtEveryCloseTheMessagePassesOnAndTheStreamStops) {
  ScratchFile file(kStreamFileSize);
  sim::EmulatedDriver driver;
  for (Command command : kCommands) {
    Relay counting(driver);
    std::vector<Bytes> frames;
    {
      support::DriverScope scope(&counting);
      PrepareBoard(driver, Mode::Direct);
      RunExchange(command, file.path());
      frames = driver.Frames(0);
    }
    // Each exchange closes the constructor's open inside the second open, then its own.
    ASSERT_EQ(counting.closes(), 2 * frames.size()) << Name(command);

    for (unsigned close = 1; close <= counting.closes(); ++close) {
      const std::size_t exchange = (close - 1) / 2;
      const bool last = close % 2 == 0;
      SCOPED_TRACE(std::string(Name(command)) + ", close " + std::to_string(close));
      Relay relay(driver);
      relay.failClose = close;
      support::DriverScope scope(&relay);
      PrepareBoard(driver, Mode::Direct);
      const std::size_t descriptors = OpenDescriptors();

      const Released released = RunCatching(command, file.path());

      ASSERT_TRUE(released.failed);
      EXPECT_EQ(released.message, kCloseFailed);
      EXPECT_EQ(released.code, ERROR_GEN_FAILURE);  // the relay's failed close
      // A failed first close leaves the second open before it sends anything.
      std::vector<Bytes> sent(
          frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(exchange + (last ? 1 : 0)));
      EXPECT_EQ(driver.Frames(0), sent);
      EXPECT_EQ(OpenDescriptors(), descriptors);
      EXPECT_TRUE(NothingLeft(driver));

      DrainAnswers(driver);
      EXPECT_FALSE(RunCatching(command, file.path()).failed) << "the next command";
    }
  }
}

TEST(FailedUnregister, TheExchangesRegisterNoNotificationSoNeverUnregister) {
  ScratchFile file(kStreamFileSize);
  sim::EmulatedDriver driver;
  Relay relay(driver);
  std::size_t mostRegistrations = 0;
  relay.onIoControl = [&] {
    mostRegistrations = std::max(mostRegistrations, winapi::LiveRegistrations().size());
  };
  support::DriverScope scope(&relay);
  PrepareBoard(driver, Mode::Direct);
  winapi::FailUnregisterNotification(ERROR_GEN_FAILURE, 1);

  EXPECT_FALSE(RunCatching(Command::LireUSB, file.path()).failed);
  EXPECT_FALSE(RunCatching(Command::EcrireUSB, file.path()).failed);
  EXPECT_FALSE(RunCatching(Command::ConfigurationPS, file.path()).failed);
  EXPECT_EQ(mostRegistrations, 0u);
  EXPECT_EQ(driver.Frames(0).size(), 1u + 1u + 3u);

  // The fault is still armed: the first unregister made now is the one that fails.
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = driverside::kDefaultClassGuid;
  int window = 0;
  HDEVNOTIFY registration =
      RegisterDeviceNotificationA(&window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(registration, nullptr);
  EXPECT_FALSE(UnregisterDeviceNotification(registration));
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
}

}  // namespace
}  // namespace faults
