// Discovery, the driver handle, the request primitive and the notifications
// of UsbDevice, against a scripted driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_driver.h"
#include "usb/driver_request.h"
#include "usb/release_error.h"
#include "usb/usb_device.h"

namespace {

using support::ScriptedDriver;
using winapi::InterfaceEntry;

// An arbitrary non-null value. The tests pass it on as a recipient and compare it, so no real
// window has to exist.
const HWND kWindow = reinterpret_cast<HWND>(0x1234);

// Each path ends in its member index, so a test can tell from the opened path which entry was
// picked: Paths(3)[1] is the one ending in "board1".
std::vector<InterfaceEntry> Paths(unsigned count) {
  std::vector<InterfaceEntry> entries;
  for (unsigned i = 0; i < count; ++i) entries.push_back({"\\\\?\\usb#board" + std::to_string(i)});
  return entries;
}

// The driver starts with no interfaces; a test sets them before it counts or opens. `scope` is
// declared after `driver` and so is destroyed first, while the driver it installed still exists.
// Devices made in a test body or a derived fixture are gone by then, so whatever they leave behind
// shows in the census check.
class Discovery : public ::testing::Test {
 protected:
  Discovery() { driver.classGuid = usb::DefaultInterfaceClassGuid; }

  ScriptedDriver driver;
  support::DriverScope scope{&driver};
};

TEST_F(Discovery, ConstructionWithoutOpenNowTouchesNothing) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.configDescriptors[0], nullptr);
  EXPECT_EQ(device.configDescriptors[1], nullptr);
  EXPECT_EQ(device.controlEndpoint, nullptr);
  EXPECT_EQ(device.manufacturer[0], u'\0');
  EXPECT_EQ(device.deviceName[0], '\0');
  EXPECT_EQ(driver.Enumerations(), 0u);
  EXPECT_TRUE(driver.Log().empty());
}

TEST_F(Discovery, NoInterfaceGivesZeroAndNoPathLookup) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  EXPECT_EQ(device.CountDevices(), 0);
  EXPECT_EQ(driver.Enumerations(), 1u);
  EXPECT_FALSE(device.OpenInterfaceHandle(0));
  // The open counted once and made no second set for a path.
  EXPECT_EQ(driver.Enumerations(), 2u);
  EXPECT_TRUE(driver.OpenedPaths().empty());
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
}

// The number is a zero-based member index: with two interfaces 0 and 1 are valid, and 2 is the
// first one refused. A single enumeration shows that the refusal comes from the count, before a
// second set is made to look up a path.
TEST_F(Discovery, NumberEqualToCountFailsAfterTheCountAlone) {
  driver.interfaces.entries = Paths(2);
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  EXPECT_FALSE(device.OpenInterfaceHandle(2));
  EXPECT_EQ(device.deviceCount, 2);
  EXPECT_EQ(driver.Enumerations(), 1u);
  EXPECT_TRUE(driver.OpenedPaths().empty());
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
}

TEST_F(Discovery, OpensTheInterfaceAtMemberIndexN) {
  driver.interfaces.entries = Paths(3);
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  ASSERT_TRUE(device.OpenInterfaceHandle(1));
  EXPECT_NE(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.deviceCount, 3);
  EXPECT_STREQ(device.devicePath, "\\\\?\\usb#board1");
  EXPECT_EQ(driver.OpenedPaths(), std::vector<std::string>{"\\\\?\\usb#board1"});
  // One set to count the interfaces and another to find the path. Both are already released here,
  // while the handle is still open, so a set does not live as long as the handle.
  EXPECT_EQ(driver.Enumerations(), 2u);
  EXPECT_EQ(winapi::CurrentCensus().infoSets, 0u);
  device.ReleaseHandle();
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

// 255 characters and the terminating null take 256 bytes, the longest path accepted; 256
// characters is the first length refused.
TEST_F(Discovery, PathLengthsUpTo255AreStoredWholeLongerAreRefused) {
  struct Case {
    std::size_t length;
    bool opens;
  } cases[] = {{1, true}, {3, true}, {4, true}, {255, true}, {256, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string path(c.length, 'p');
    driver.interfaces.entries = {{path}};
    usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
    // A marker: a refused path must leave the old text whole, so even a partial copy would show up
    // below.
    std::strcpy(device.devicePath, "before");
    // The driver outlives the cases and its list of opened paths keeps growing, so each case
    // compares with the size at its own start.
    std::size_t opensBefore = driver.OpenedPaths().size();
    EXPECT_EQ(device.OpenInterfaceHandle(0), c.opens);
    if (c.opens) {
      EXPECT_EQ(std::string(device.devicePath), path);
      ASSERT_EQ(driver.OpenedPaths().size(), opensBefore + 1);
      EXPECT_EQ(driver.OpenedPaths().back(), path);
      device.ReleaseHandle();
    } else {
      // Refused before any open, not cut to fit.
      EXPECT_STREQ(device.devicePath, "before");
      EXPECT_EQ(driver.OpenedPaths().size(), opensBefore);
      EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(winapi::CurrentCensus().infoSets, 0u);
  }
}

// Three interfaces are needed for the enumeration case. The failing index 1 is skipped by the
// count, which gives 2, so number 1 still passes the range check and the lookup itself meets the
// error. With two interfaces the count would be 1 and the open would end before any lookup.
TEST_F(Discovery, EveryFailedLookupReleasesItsSetAndLeavesTheHandleClosed) {
  struct Case {
    const char* name;
    DWORD enumError;    // at member index 1
    DWORD detailError;  // at member index 1
    DWORD openError;
    // True for the failed open alone: the path is stored before the driver is asked to open it,
    // and stays there when that fails.
    bool pathStored;
  } cases[] = {
      {"enumeration", ERROR_GEN_FAILURE, 0, 0, false},
      {"detail", 0, ERROR_GEN_FAILURE, 0, false},
      {"open", 0, 0, ERROR_FILE_NOT_FOUND, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.interfaces.entries = Paths(3);
    driver.interfaces.entries[1].enumError = c.enumError;
    driver.interfaces.entries[1].detailError = c.detailError;
    driver.openError = c.openError;
    usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
    EXPECT_FALSE(device.OpenInterfaceHandle(1));
    EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
    // Comparing the two booleans checks both directions, that the path is there when expected and
    // absent when not.
    EXPECT_EQ(c.pathStored, std::string(device.devicePath) == "\\\\?\\usb#board1");
    EXPECT_EQ(winapi::CurrentCensus().infoSets, 0u);
    EXPECT_EQ(winapi::CurrentCensus().handles, 0u);
  }
  driver.openError = 0;
}

TEST_F(Discovery, FailingClassSetCountsZero) {
  driver.interfaces.entries = Paths(1);
  driver.interfaces.error = ERROR_GEN_FAILURE;
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  // A stale value, to show that a failed count overwrites the member with 0 instead of leaving the
  // last result. The one entry present shows that the zero comes from the error and not from an
  // empty list.
  device.deviceCount = 9;
  EXPECT_EQ(device.CountDevices(), 0);
  EXPECT_EQ(device.deviceCount, 0);
  EXPECT_FALSE(device.OpenInterfaceHandle(0));
}

// Since a failing index is skipped, an error alone cannot end the walk. If the driver reports
// something other than ERROR_NO_MORE_ITEMS past the last entry, the walk needs a bound of its own
// or it would go on for ever. The count also has to stop at 255 to fit its 8 bits: 300 would wrap
// to 44.
TEST_F(Discovery, EnumerationSkipsFailingIndexesAndAlwaysEnds) {
  struct Case {
    const char* name;
    unsigned interfaces;
    std::vector<unsigned> failing;
    DWORD pastEndError;
    std::uint8_t count;
  } cases[] = {
      {"a failing index in the middle is skipped", 3, {1}, ERROR_NO_MORE_ITEMS, 2},
      {"the same error at every index ends the walk", 0, {}, ERROR_GEN_FAILURE, 0},
      {"an error past the end ends after the present ones", 2, {}, ERROR_GEN_FAILURE, 2},
      {"more than 255 interfaces stop at 255", 300, {}, ERROR_NO_MORE_ITEMS, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh entries for each case, which also drops the errors that the case before put on single
    // indexes.
    driver.interfaces.entries = Paths(c.interfaces);
    for (unsigned index : c.failing) driver.interfaces.entries[index].enumError = ERROR_GEN_FAILURE;
    driver.interfaces.pastEndError = c.pastEndError;
    usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
    EXPECT_EQ(device.CountDevices(), c.count);
    EXPECT_EQ(winapi::CurrentCensus().infoSets, 0u);
  }
}

TEST_F(Discovery, ClassGuidOfTheObjectSelectsTheInterfaces) {
  driver.interfaces.entries = Paths(2);
  GUID other = usb::DefaultInterfaceClassGuid;
  // Flips one bit of the GUID. The driver publishes its two interfaces under the default class, so
  // a device that ignored its own GUID would count 2 here.
  other.Data1 ^= 1;
  usb::UsbDevice device(nullptr, other, 0);
  EXPECT_EQ(device.CountDevices(), 0);
  EXPECT_FALSE(device.OpenInterfaceHandle(0));
}

// Starts each test with interface 0 open and an empty request log, as opening sends no control
// request. TearDown may follow a test that has already released the handle, because a release on a
// closed device does nothing. A close or unregister fault still set at that point would make
// TearDown throw, so tests that inject one must use it up or clear it.
class OpenHandle : public Discovery {
 protected:
  void SetUp() override {
    driver.interfaces.entries = Paths(1);
    ASSERT_TRUE(device.OpenInterfaceHandle(0));
  }
  void TearDown() override { device.ReleaseHandle(); }

  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
};

TEST_F(Discovery, ClosedDeviceSendsNothing) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  std::uint8_t buffer[4] = {};
  // A marker that must survive: with no handle the calls fail before they reset the byte count or
  // create an event.
  device.bytesReturned = 77;
  EXPECT_FALSE(device.IoControl(usb::DriverVersion, buffer, sizeof buffer));
  EXPECT_FALSE(device.Reset());
  EXPECT_EQ(device.bytesReturned, 77u);
  EXPECT_TRUE(driver.Log().empty());
  EXPECT_EQ(winapi::CurrentCensus().events, 0u);
}

// The four bytes go out as input and the same buffer takes the answer. The driver reports 2, and
// that is what `bytesReturned` holds, not the buffer's size of 4.
TEST_F(OpenHandle, IoControlUsesOneBufferBothWaysAndKeepsTheByteCount) {
  driver.onIoControl = [](const winapi::IoRequestPtr& request) {
    support::Answer(request, {0x78, 0x56}, 2);
  };
  std::uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_TRUE(device.IoControl(usb::DriverVersion, buffer, sizeof buffer));
  EXPECT_EQ(device.bytesReturned, 2u);
  EXPECT_EQ(buffer[0], 0x78);
  EXPECT_EQ(buffer[1], 0x56);
  std::vector<support::LoggedRequest> log = driver.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, usb::DriverVersion);
  EXPECT_EQ(log[0].input, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(log[0].outputSize, 4u);
}

TEST_F(OpenHandle, ResetSendsTheResetCodeWithNoData) {
  EXPECT_TRUE(device.Reset());
  std::vector<support::LoggedRequest> log = driver.Log();
  ASSERT_EQ(log.size(), 1u);
  // Compared as a number, so the test does not depend on a named constant in the library.
  EXPECT_EQ(log[0].code, 0x220030u);
  EXPECT_TRUE(log[0].input.empty());
  EXPECT_EQ(log[0].outputSize, 0u);
}

// Here the driver fails the request inside the call itself; the next test covers a failure that
// arrives while the caller waits.
TEST_F(OpenHandle, DriverRejectionIsFalse) {
  driver.onIoControl = [](const winapi::IoRequestPtr& request) {
    request->Complete(ERROR_GEN_FAILURE, 0);
  };
  EXPECT_FALSE(device.Reset());
  std::uint8_t value = 0;
  EXPECT_FALSE(device.IoControl(usb::DeviceAddress, &value, 1));
}

TEST_F(OpenHandle, PendingRequestIsWaitedForBeforeTheBufferIsGivenBack) {
  struct Case {
    DWORD error;
    bool ok;
  } cases[] = {{0, true}, {ERROR_GEN_FAILURE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::thread completer;
    // The handler returns without completing the request, which leaves it pending until the thread
    // answers 5 ms later. The thread holds its own copy of the request pointer, but refers to `c`
    // and is stored in `completer`, so it must be joined before the iteration ends.
    driver.onIoControl = [&](const winapi::IoRequestPtr& request) {
      completer = std::thread([request, &c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        support::Answer(request, {0xAA, 0xBB, 0xCC}, 3, c.error);
      });
    };
    std::vector<std::uint8_t> buffer(4, 0);
    EXPECT_EQ(device.IoControl(usb::DeviceSpeed, buffer.data(), 4), c.ok);
    // The answer is in place when the call returns, not later.
    if (c.ok) {
      EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0}));
    }
    // Holds in both cases: the byte count is kept for a failed request too.
    EXPECT_EQ(device.bytesReturned, 3u);
    EXPECT_EQ(winapi::CurrentCensus().pending, 0u);
    // Freed before the completer ends, so a late write would be caught.
    buffer = std::vector<std::uint8_t>();
    completer.join();
    EXPECT_EQ(winapi::CurrentCensus().events, 0u);
  }
  // The handler refers to `completer`, which no longer exists after the loop, so it must not stay
  // installed for a later request.
  driver.onIoControl = nullptr;
}

TEST_F(OpenHandle, NoEventMeansNothingIsSent) {
  winapi::FailCreateEvent(ERROR_NOT_ENOUGH_MEMORY, 1);
  std::uint8_t value = 0;
  EXPECT_FALSE(device.IoControl(usb::DeviceAddress, &value, 1));
  EXPECT_TRUE(driver.Log().empty());
  // The injected fault was used up by the call before. The device stays usable, and a request goes
  // through once an event can be made.
  EXPECT_TRUE(device.Reset());
}

TEST_F(Discovery, ReleaseOnAClosedDeviceDoesNothing) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  EXPECT_NO_THROW(device.ReleaseHandle());
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
}

// A registration to stand for the one Open makes on the handle.
HDEVNOTIFY RegisterSomething() {
  // The filter is zeroed because not all of its fields are set below. A registration for an
  // interface class serves as well as one for a handle, since releasing it takes nothing but the
  // returned HDEVNOTIFY.
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = usb::DefaultInterfaceClassGuid;
  return RegisterDeviceNotificationA(kWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// The message of the release failure, and its error in `code`.
std::string Thrown(usb::UsbDevice& device, DWORD* code = nullptr) {
  // Catches ReleaseError alone, so an exception of another type escapes and fails the test. `code`
  // is left as it was when nothing is thrown, which is why callers set it beforehand.
  try {
    device.ReleaseHandle();
  } catch (const usb::ReleaseError& error) {
    if (code != nullptr) *code = error.code();
    return error.what();
  }
  return "nothing thrown";
}

TEST_F(OpenHandle, ReleaseUnregistersTheHandleNotificationAndCloses) {
  device.handleNotification = RegisterSomething();
  ASSERT_NE(device.handleNotification, nullptr);
  device.ReleaseHandle();
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.handleNotification, nullptr);
  EXPECT_EQ(winapi::CurrentCensus().registrations, 0u);
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

// The notification is unregistered before the handle is closed, so a failure there ends the
// release with nothing undone: the file is still open and both members keep their values for
// another try.
TEST_F(OpenHandle, FailedUnregisterThrowsAndLeavesHandleAndRegistration) {
  HANDLE open = device.handle;
  HDEVNOTIFY registration = RegisterSomething();
  device.handleNotification = registration;
  winapi::FailUnregisterNotification(ERROR_INVALID_HANDLE, 1);
  DWORD code = ERROR_SUCCESS;
  EXPECT_EQ(Thrown(device, &code), "Failed to close the handle notification handle.");
  EXPECT_EQ(code, ERROR_INVALID_HANDLE);
  EXPECT_EQ(device.handle, open);
  EXPECT_EQ(device.handleNotification, registration);
  EXPECT_EQ(driver.OpenFiles(), 1u);
  device.ReleaseHandle();  // the fault was for one call only
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
}

// The first step has succeeded when the close fails, so the registration is gone and its member
// null. The retry therefore has just the handle left to close and does not unregister a second
// time.
TEST_F(OpenHandle, FailedCloseThrowsKeepsTheHandleAndARetryCloses) {
  HANDLE open = device.handle;
  device.handleNotification = RegisterSomething();
  driver.closeError = ERROR_GEN_FAILURE;
  DWORD code = ERROR_SUCCESS;
  EXPECT_EQ(Thrown(device, &code), "Failed to close handle to driver.");
  EXPECT_EQ(code, ERROR_GEN_FAILURE);
  EXPECT_EQ(device.handle, open);
  EXPECT_EQ(device.handleNotification, nullptr);  // released before the close was tried
  EXPECT_EQ(winapi::CurrentCensus().registrations, 0u);
  driver.closeError = 0;
  EXPECT_EQ(Thrown(device), "nothing thrown");
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

TEST_F(Discovery, ArrivalRegistrationOnlyForAWindow) {
  GUID guid = usb::DefaultInterfaceClassGuid;
  // Sets the last byte by hand, so that the class check on the live registration looks for this
  // object's GUID and not just the default one.
  guid.Data4[7] = 0x42;
  {
    usb::UsbDevice device(nullptr, guid, 0);
    EXPECT_EQ(device.interfaceNotification, nullptr);
    EXPECT_TRUE(winapi::LiveRegistrations().empty());
  }
  {
    usb::UsbDevice device(kWindow, guid, 0);
    EXPECT_EQ(device.notifyWindow, kWindow);
    ASSERT_NE(device.interfaceNotification, nullptr);
    std::vector<winapi::Registration> live = winapi::LiveRegistrations();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].recipient, kWindow);
    EXPECT_EQ(live[0].deviceType, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(live[0].classGuid == guid);
    // Registering for arrivals does not look for devices that are already present.
    EXPECT_EQ(driver.Enumerations(), 0u);
  }
  // The object's registration ends with the object.
  EXPECT_TRUE(winapi::LiveRegistrations().empty());
}

// The constructor has already registered for the window. The refused second call must therefore
// also give up that first registration; merely setting the member to null would leave it live, and
// the census would show 1.
TEST_F(Discovery, RefusedArrivalRegistrationIsFalseAndNull) {
  usb::UsbDevice device(kWindow, usb::DefaultInterfaceClassGuid, 0);
  EXPECT_FALSE(device.RegisterArrivalNotification(nullptr));
  EXPECT_EQ(device.interfaceNotification, nullptr);
  EXPECT_EQ(winapi::CurrentCensus().registrations, 0u);
}

}  // namespace
