// Mutexes as the platform documents them. Built into the stand-in's tests
// and into the Windows tests that run under Wine, so that both agree.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "winapi/winapi.h"

namespace {

// A name of this test's own, so that runs side by side do not meet.
std::string Named(const char* what) {
  return std::string("Local\\trameur-test-") + what + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The result of a wait on `mutex` from another thread, which ends at once
// (releasing what it got, when it got it).
DWORD WaitElsewhere(HANDLE mutex, DWORD milliseconds) {
  DWORD result = WAIT_FAILED;
  std::thread other([&] {
    result = WaitForSingleObject(mutex, milliseconds);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
  });
  other.join();
  return result;
}

TEST(Mutexes, TheOwnerTakesItAgainAndReleasesItOncePerWait) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitElsewhere(mutex, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitElsewhere(mutex, 0), WAIT_OBJECT_0);
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(CloseHandle(mutex));
}

TEST(Mutexes, OnlyTheOwnerReleasesIt) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  BOOL released = TRUE;
  DWORD error = 0;
  std::thread other([&] {
    released = ReleaseMutex(mutex);
    error = GetLastError();
  });
  other.join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(Mutexes, AWaiterGetsItWhenTheOwnerReleasesIt) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  const auto start = std::chrono::steady_clock::now();
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    result = WaitForSingleObject(mutex, 10000);
    ReleaseMutex(mutex);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(ReleaseMutex(mutex));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const auto timed = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitElsewhere(mutex, 40), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - timed, std::chrono::milliseconds(35));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST(Mutexes, ANameGivesEveryCreateTheSameMutex) {
  const std::string name = Named("same");
  SetLastError(ERROR_GEN_FAILURE);
  HANDLE first = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  DWORD again = 0;
  HANDLE second = nullptr;
  DWORD secondWait = WAIT_FAILED;
  std::thread other([&] {
    // Asked to own it, but it is the first thread's.
    second = CreateMutexA(nullptr, TRUE, name.c_str());
    again = GetLastError();
    secondWait = WaitForSingleObject(second, 0);
  });
  other.join();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(again, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(secondWait, WAIT_TIMEOUT);
  // Another name, or none, is another mutex.
  HANDLE otherName = CreateMutexA(nullptr, FALSE, Named("other").c_str());
  HANDLE unnamed = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_EQ(WaitElsewhere(otherName, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitElsewhere(unnamed, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_EQ(WaitElsewhere(second, 0), WAIT_OBJECT_0);
  for (HANDLE handle : {first, second, otherName, unnamed}) EXPECT_TRUE(CloseHandle(handle));
}

TEST(Mutexes, OneLeftByAnOwnerThatEndedIsAbandonedToTheNextWaiter) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, Named("abandoned").c_str());
  std::thread owner([mutex] { WaitForSingleObject(mutex, 0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  // Owned now, by this thread.
  EXPECT_EQ(WaitElsewhere(mutex, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

}  // namespace
