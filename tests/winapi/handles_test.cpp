/*
 * Checks the life of device and event handles: opening, closing, counting and the last error each
 * failure leaves. The scripted driver can refuse an open or a close through its error fields, and
 * the census shows whether the handle still counts as open.
 */
#include <set>
#include <thread>

#include "tests/winapi/fixture.h"

namespace standin_test {
namespace {

using HandlesTest = StandinTest;

TEST_F(HandlesTest, OpenAndCloseKeepTheCensusAndNeverReuseAValue) {
  std::set<HANDLE> seen;
  for (int round = 0; round < 3; ++round) {
    HANDLE device = Open(true);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ASSERT_NE(event, nullptr);
    // The set keeps the values of earlier rounds, so a value handed out again after its close
    // makes the insertion fail.
    EXPECT_TRUE(seen.insert(device).second);
    EXPECT_TRUE(seen.insert(event).second);
    EXPECT_EQ(winapi::CurrentCensus().handles, 1u);
    EXPECT_EQ(winapi::CurrentCensus().events, 1u);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(driver.OpenFiles(), 0u);
  }
  EXPECT_EQ(driver.OpenedPaths(), std::vector<std::string>(3, "\\\\?\\board#0"));
}

TEST_F(HandlesTest, ClosingTwiceOrClosingUnknownValuesFails) {
  HANDLE device = Open(false);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(device));
  ASSERT_TRUE(CloseHandle(event));
  // A closed device, a closed event and the two customary invalid values must fail alike.
  for (HANDLE handle : {device, event, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST_F(HandlesTest, OpenFailureIsTheDriversError) {
  driver.openError = ERROR_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(Open(true), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(winapi::CurrentCensus().handles, 0u);
}

TEST_F(HandlesTest, FailedCloseLeavesTheHandleOpen) {
  HANDLE device = Open(true);
  driver.closeError = ERROR_GEN_FAILURE;
  EXPECT_FALSE(CloseHandle(device));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(winapi::CurrentCensus().handles, 1u);
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(device, 0x220030, nullptr, 0, nullptr, 0, &bytes, nullptr))
      << "the handle still serves requests";
  // The refused close left the handle valid, so it has to be closed again once the driver allows
  // it.
  driver.closeError = 0;
  EXPECT_TRUE(CloseHandle(device));
}

TEST_F(HandlesTest, LastErrorIsPerThreadAndSurvivesSuccess) {
  SetLastError(ERROR_SEM_TIMEOUT);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << "a successful call cleared it";

  // Starts at 1 so that the 0 read in the new thread is a real result. That thread then fails on
  // purpose, to show that its error stays its own.
  DWORD seenByOther = 1;
  std::thread other([&seenByOther] {
    seenByOther = GetLastError();
    CloseHandle(nullptr);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << "another thread's failure changed it";
}

}  // namespace
}  // namespace standin_test
