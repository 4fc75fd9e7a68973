// What the stand-in tells its driver of the host: that it tells what it
// hears, at each open, and each request's outcome once, when its caller has
// read it; and that CancelIoEx marks every request it names before it runs
// any cancel routine.
#include <vector>

#include "tests/winapi/fixture.h"

namespace standin_test {
namespace {

constexpr DWORD kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 9, METHOD_BUFFERED, FILE_ANY_ACCESS);

class HearingDriver : public support::ScriptedDriver {
 public:
  void HostTellsHearing() override { ++told; }
  void Heard(winapi::FileId, const winapi::IoRequest& request) override {
    EXPECT_TRUE(request.completed());
    heard.push_back(&request);
  }
  unsigned told = 0;
  std::vector<const winapi::IoRequest*> heard;
};

class HeardTest : public ::testing::Test {
 protected:
  HeardTest() {
    driver.classGuid = kClass;
    driver.onIoControl = [this](const winapi::IoRequestPtr& request) {
      sent.push_back(request.get());
      if (keep)
        driver.Keep(request);
      else
        request->Complete(0, 0);
    };
  }
  HANDLE Open(bool overlapped) {
    return CreateFileA("\\\\?\\board#0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  }
  BOOL Send(HANDLE device, OVERLAPPED* overlapped) {
    DWORD bytes = 0;
    return DeviceIoControl(device, kBuffered, buffer, sizeof buffer, buffer, sizeof buffer, &bytes,
                           overlapped);
  }
  BOOL Result(HANDLE device, OVERLAPPED* overlapped, BOOL wait = FALSE) {
    DWORD bytes = 0;
    return GetOverlappedResult(device, overlapped, &bytes, wait);
  }

  HearingDriver driver;
  bool keep = false;
  std::vector<winapi::IoRequest*> sent;
  unsigned char buffer[4] = {};

 private:
  support::DriverScope scope_{&driver};
};

TEST_F(HeardTest, AnOverlappedOutcomeIsHeardOnceWhenItsCallerReadsIt) {
  HANDLE device = Open(true);
  EXPECT_EQ(driver.told, 1u);
  OVERLAPPED first{};
  OVERLAPPED second{};
  // Completed within the call, each is heard only when its result is read.
  ASSERT_TRUE(Send(device, &first));
  ASSERT_TRUE(Send(device, &second));
  EXPECT_TRUE(driver.heard.empty());
  EXPECT_TRUE(Result(device, &second));
  EXPECT_TRUE(Result(device, &second));
  EXPECT_TRUE(Result(device, &first));
  EXPECT_EQ(driver.heard, (std::vector<const winapi::IoRequest*>{sent[1], sent[0]}));

  // Pending: not heard while incomplete, heard when the result is read.
  keep = true;
  ASSERT_FALSE(Send(device, &first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(Result(device, &first));
  EXPECT_EQ(driver.heard.size(), 2u);
  driver.CompletePending(0, 0);
  EXPECT_TRUE(Result(device, &first, TRUE));
  ASSERT_EQ(driver.heard.size(), 3u);
  EXPECT_EQ(driver.heard.back(), sent[2]);

  // A new request on the same OVERLAPPED replaces the old; a close drops
  // what was not read.
  keep = false;
  ASSERT_TRUE(Send(device, &first));
  ASSERT_TRUE(Send(device, &first));
  EXPECT_TRUE(Result(device, &first));
  ASSERT_EQ(driver.heard.size(), 4u);
  EXPECT_EQ(driver.heard.back(), sent[4]);
  ASSERT_TRUE(Send(device, &second));
  ASSERT_TRUE(CloseHandle(device));
  EXPECT_TRUE(Result(device, &second));
  EXPECT_EQ(driver.heard.size(), 4u);
  HANDLE again = Open(true);
  EXPECT_EQ(driver.told, 2u);
  CloseHandle(again);
}

TEST_F(HeardTest, ACallThatGivesTheOutcomeItselfIsHeardThere) {
  // A handle without FILE_FLAG_OVERLAPPED, OVERLAPPED or not, and an
  // overlapped handle without one.
  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped);
    driver.heard.clear();
    sent.clear();
    HANDLE device = Open(overlapped);
    OVERLAPPED given{};
    ASSERT_TRUE(Send(device, nullptr));
    ASSERT_EQ(driver.heard.size(), 1u);
    EXPECT_EQ(driver.heard[0], sent[0]);
    if (!overlapped) {
      ASSERT_TRUE(Send(device, &given));
      EXPECT_EQ(driver.heard.size(), 2u);
      EXPECT_TRUE(Result(device, &given));
      EXPECT_EQ(driver.heard.size(), 2u);
    }
    CloseHandle(device);
  }
}

TEST_F(HeardTest, CancelIoExMarksEveryNamedRequestBeforeAnyRoutineRuns) {
  keep = true;
  HANDLE device = Open(true);
  OVERLAPPED first{};
  OVERLAPPED second{};
  ASSERT_FALSE(Send(device, &first));
  ASSERT_FALSE(Send(device, &second));
  // Each routine looks at the other request.
  std::vector<bool> othersMarked;
  for (std::size_t i = 0; i < 2; ++i) {
    winapi::IoRequest* other = sent[1 - i];
    ASSERT_TRUE(sent[i]->SetCancelRoutine(
        [other, &othersMarked] { othersMarked.push_back(other->cancelled()); }));
  }
  ASSERT_TRUE(CancelIoEx(device, nullptr));
  EXPECT_EQ(othersMarked, (std::vector<bool>{true, true}));
  driver.CompletePending(ERROR_OPERATION_ABORTED, 0);
  EXPECT_FALSE(Result(device, &first));
  EXPECT_FALSE(Result(device, &second));
  CloseHandle(device);
}

}  // namespace
}  // namespace standin_test
