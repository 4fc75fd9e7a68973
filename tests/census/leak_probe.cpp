// Tests that leave the stand-in's objects behind on purpose, run by
// census_check.cmake, which expects the census check to fail each of them
// by name and to pass the ones that give back what they took.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tests/support/scripted_driver.h"
#include "winapi/winapi.h"

namespace {

constexpr GUID kClass = {0x5A0F1C2E, 0x3B4D, 0x4E5F, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(Leaks, AMutexHandle) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Leaks, AnEventAndAnInformationSet) {
  EXPECT_NE(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_NE(SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            INVALID_HANDLE_VALUE);
}

TEST(Leaks, ARegistration) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kClass;
  const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5150));
  EXPECT_NE(RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
}

// A request its driver never completes: the driver, the record and the
// buffer outlive the process's last test, as the stand-in still holds them.
TEST(Leaks, APendingRequest) {
  static auto* driver = [] {
    auto* made = new support::ScriptedDriver;
    made->classGuid = kClass;
    made->interfaces.entries.push_back({"\\\\?\\board#0", 0, 0});
    made->onIoControl = [made](const winapi::IoRequestPtr& request) { made->Keep(request); };
    return made;
  }();
  static OVERLAPPED overlapped{};
  static std::uint8_t out[4] = {};
  winapi::InstallDriver(driver);
  HANDLE device = CreateFileA("\\\\?\\board#0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(device, CTL_CODE(FILE_DEVICE_UNKNOWN, 18, METHOD_NEITHER, 0),
                               nullptr, 0, out, sizeof out, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
}

TEST(Clean, ClosesWhatItOpens) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_TRUE(CloseHandle(event));
}

// Holds a handle across its tests and gives it back in its tear-down.
class SuiteHolds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { held_ = CreateMutexA(nullptr, FALSE, nullptr); }
  static void TearDownTestSuite() { CloseHandle(held_); }
  static HANDLE held_;
};
HANDLE SuiteHolds::held_ = nullptr;

TEST_F(SuiteHolds, TakesTheHeldMutex) {
  ASSERT_EQ(WaitForSingleObject(held_, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(held_));
}

TEST_F(SuiteHolds, TakesItAgain) {
  ASSERT_EQ(WaitForSingleObject(held_, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(held_));
}

// Opens a handle in its set-up that its tear-down forgets.
class SuiteLeaks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateMutexA(nullptr, FALSE, nullptr); }
};

TEST_F(SuiteLeaks, PassesItself) {
  SUCCEED();
}

}  // namespace
