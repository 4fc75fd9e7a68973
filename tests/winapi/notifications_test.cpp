#include <cstring>

#include "tests/winapi/fixture.h"

namespace standin_test {
namespace {

using NotificationsTest = StandinTest;

// No window is created for this: the tests need just a recognisable non-null value that
// LiveRegistrations can hand back as the recipient.
const HWND kWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5150));

DEV_BROADCAST_DEVICEINTERFACE_A ClassFilter() {
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kClass;
  return filter;
}

DEV_BROADCAST_HANDLE HandleFilter(HANDLE device) {
  DEV_BROADCAST_HANDLE filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbch_size = sizeof filter;
  filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  filter.dbch_handle = device;
  return filter;
}

TEST_F(NotificationsTest, RegistrationsAreKeptUntilUnregistered) {
  HANDLE device = Open(true);
  auto byClass = ClassFilter();
  auto byHandle = HandleFilter(device);
  HDEVNOTIFY first = RegisterDeviceNotificationA(kWindow, &byClass, DEVICE_NOTIFY_WINDOW_HANDLE);
  HDEVNOTIFY second = RegisterDeviceNotificationA(kWindow, &byHandle, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Entries come in the order of registration, so index 0 is the class filter and index 1 the
  // handle filter.
  auto live = winapi::LiveRegistrations();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].recipient, kWindow);
  EXPECT_EQ(live[0].deviceType, DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_EQ(live[0].classGuid, kClass);
  EXPECT_EQ(live[1].deviceType, DBT_DEVTYP_HANDLE);
  EXPECT_EQ(live[1].handle, device);

  EXPECT_TRUE(UnregisterDeviceNotification(first));
  EXPECT_FALSE(UnregisterDeviceNotification(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(UnregisterDeviceNotification(second));
  EXPECT_EQ(winapi::CurrentCensus().registrations, 0u);
  CloseHandle(device);
}

TEST_F(NotificationsTest, WrongRecipientFlagsOrFiltersAreRefused) {
  HANDLE device = Open(true);
  // Opened while `device` is still open, so the two handles differ, and closing this one leaves
  // the other valid for the good filter.
  HANDLE closed = Open(true);
  CloseHandle(closed);
  auto byClass = ClassFilter();
  auto shortClass = ClassFilter();
  // The three DWORDs and the GUID before dbcc_name take 12 + 16 = 28 bytes; the whole record, with
  // the name's one char and padding, is 32.
  shortClass.dbcc_size = 28;
  auto wrongType = ClassFilter();
  wrongType.dbcc_devicetype = 3;
  auto byHandle = HandleFilter(device);
  auto shortHandle = HandleFilter(device);
  shortHandle.dbch_size = 40;  // the 32-bit record size
  auto deadHandle = HandleFilter(closed);
  struct Case {
    const char* name;
    HANDLE recipient;
    void* filter;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {"no recipient", nullptr, &byClass, 0, ERROR_INVALID_PARAMETER},
      {"no filter", kWindow, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"service flag", kWindow, &byClass, 1, ERROR_INVALID_PARAMETER},
      {"short class filter", kWindow, &shortClass, 0, ERROR_INVALID_PARAMETER},
      {"unknown device type", kWindow, &wrongType, 0, ERROR_INVALID_PARAMETER},
      {"short handle filter", kWindow, &shortHandle, 0, ERROR_INVALID_PARAMETER},
      {"closed handle", kWindow, &deadHandle, 0, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Clears the code left by the case before, which often is the same error and would otherwise
    // hide a call that sets none.
    SetLastError(0);
    EXPECT_EQ(RegisterDeviceNotificationA(c.recipient, c.filter, c.flags), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(winapi::CurrentCensus().registrations, 0u);
  HDEVNOTIFY good = RegisterDeviceNotificationA(kWindow, &byHandle, 0);
  EXPECT_NE(good, nullptr) << "the valid filter the cases vary";
  UnregisterDeviceNotification(good);
  CloseHandle(device);
}

TEST_F(NotificationsTest, UnregisterFaultKeepsTheRegistration) {
  auto byClass = ClassFilter();
  HDEVNOTIFY registration = RegisterDeviceNotificationA(kWindow, &byClass, 0);
  // The count of 1 covers a single call: the first unregister fails and leaves the entry live, so
  // the same handle still works for the second.
  winapi::FailUnregisterNotification(ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(UnregisterDeviceNotification(registration));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(winapi::LiveRegistrations().size(), 1u);
  EXPECT_TRUE(UnregisterDeviceNotification(registration));
  EXPECT_TRUE(winapi::LiveRegistrations().empty());
}

}  // namespace
}  // namespace standin_test
