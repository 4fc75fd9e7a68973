#include <chrono>
#include <thread>

#include "tests/winapi/fixture.h"

namespace standin_test {
namespace {

using EventsTest = StandinTest;

// In CreateEventA the second argument selects manual reset and the third the initial state, so
// both events start signalled. One wait uses up the automatic event's signal; the manual one
// satisfies waits until ResetEvent.
TEST_F(EventsTest, AutoResetConsumesTheSignalManualResetKeepsIt) {
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(automatic));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  CloseHandle(automatic);
  CloseHandle(manual);
}

TEST_F(EventsTest, WaitTimesOutAfterItsTime) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  CloseHandle(event);
}

TEST_F(EventsTest, WaitTimeDivisorShortensTimedWaitsOnly) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Timed waits are divided by 1000, so 10000 ms becomes 10 ms. The 5 s upper bound leaves room
  // for a slow machine and is still well below the undivided time.
  winapi::SetWaitTimeDivisor(1000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(10));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // An endless wait stays endless: only a signal ends it.
  std::thread setter([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(event);
  });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  setter.join();
  // With the divisor back at 1, the 30 ms wait below must last its full time again.
  winapi::SetWaitTimeDivisor(1);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  CloseHandle(event);
}

TEST_F(EventsTest, SetFromAnotherThreadWakesAnEndlessWait) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::thread setter([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SetEvent(event);
  });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(event);
}

// The closed event was created signalled, so a wait that still found it would succeed. An open
// device handle is refused too, because only events can be waited on or set here.
TEST_F(EventsTest, UnknownHandlesFail) {
  HANDLE device = Open(true);
  HANDLE closed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  CloseHandle(closed);
  for (HANDLE handle : {closed, device, static_cast<HANDLE>(nullptr)}) {
    // Reset in each round, so the error of the previous handle cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_FALSE(ResetEvent(handle));
  }
  CloseHandle(device);
}

TEST_F(EventsTest, CreateEventFaultFailsTheNextCalls) {
  winapi::FailCreateEvent(ERROR_NOT_ENOUGH_MEMORY, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  CloseHandle(event);

  // Five failures are armed and none is used, so the successful creation below shows that
  // ClearFaults drops the remaining count.
  winapi::FailCreateEvent(ERROR_NOT_ENOUGH_MEMORY, 5);
  winapi::ClearFaults();
  event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  CloseHandle(event);
}

}  // namespace
}  // namespace standin_test
