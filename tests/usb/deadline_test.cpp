// A deadline bounds every wait of the requests made while it is in force:
// a request waits what is left of it less the follow-ups' reserve, none goes
// out once only the reserve is left, nested deadlines are all spent and the
// earliest bounds, and a session's frames each get a fresh one. The waits run
// under the stand-in's wait-time divisor, so that seconds of bounds pass in
// milliseconds; the deadlines count them alike.
#include "usb/deadline.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tests/support/scripted_driver.h"
#include "usb/usb_device.h"

namespace {

using winapi::IoRequestPtr;

constexpr unsigned kWaitTimeDivisor = 1000;
constexpr std::uint32_t kReserve = usb::kFollowUpReserveMs;
const std::array<std::uint8_t, 7> kBulkIn = {7, 5, 0x81, 2, 64, 0, 0};

class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    winapi::SetWaitTimeDivisor(kWaitTimeDivisor);
    driver.classGuid = usb::DefaultInterfaceClassGuid;
    driver.interfaces.entries = {{"\\\\?\\usb#board"}};
    ASSERT_TRUE(device.OpenInterfaceHandle(0));
  }
  void TearDown() override {
    device.ReleaseHandle();
    winapi::SetWaitTimeDivisor(1);
  }

  // The driver keeps every request until it is cancelled or its endpoint
  // aborted; an abort completes at once.
  void KeepCancellable() {
    driver.onIoControl = [this](const IoRequestPtr& request) {
      if (request->code() == usb::AbortEndpoint) {
        for (const IoRequestPtr& kept : held)
          if (!kept->completed()) kept->Complete(ERROR_OPERATION_ABORTED, 0);
        request->Complete(0, 0);
        return;
      }
      held.push_back(request);
      driver.Keep(request);
      request->SetCancelRoutine([request] { request->Complete(ERROR_OPERATION_ABORTED, 0); });
    };
  }
  std::size_t Sent() const { return driver.Log().size(); }
  bool Query() {
    std::array<std::uint8_t, 4> value = {};
    return device.IoControl(usb::DriverVersion, value.data(), value.size());
  }

  support::ScriptedDriver driver;
  support::DriverScope scope{&driver};
  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
  std::vector<IoRequestPtr> held;
};

TEST_F(Deadlines, ARequestWaitsWhatIsLeftLessTheReserveAndNoneGoesOutAfter) {
  KeepCancellable();
  usb::Deadline deadline(kReserve + 3000);
  usb::DeadlineScope inForce(deadline);
  EXPECT_FALSE(Query());
  EXPECT_EQ(deadline.left(), kReserve) << "its own 10 s cut to 3 s; the cancel ended it at once";
  ASSERT_EQ(Sent(), 1u);

  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(Query());
  EXPECT_EQ(GetLastError(), usb::kOutOfTime);
  usb::BulkEndpoint endpoint(device.handle, kBulkIn.data());
  std::array<std::uint8_t, 1> data = {7};
  std::int32_t length = 1;
  const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.issueError, usb::kOutOfTime);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Sent(), 1u) << "neither went out";
  EXPECT_EQ(deadline.left(), kReserve);
}

// A transfer cut by the deadline keeps the reserve for its abort and the
// request's settling, which the driver here ends at once.
TEST_F(Deadlines, ATransferCutByTheDeadlineIsAbortedAndSaysItRanOutOfTime) {
  KeepCancellable();
  usb::BulkEndpoint endpoint(device.handle, kBulkIn.data());
  usb::Deadline deadline(kReserve + 2500);
  usb::DeadlineScope inForce(deadline);
  std::array<std::uint8_t, 1> data = {7};
  std::int32_t length = 1;
  const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(deadline.left(), kReserve);
  const std::vector<support::LoggedRequest> log = driver.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].code, usb::AbortEndpoint);
}

TEST_F(Deadlines, NestedDeadlinesAreAllSpentAndTheEarliestBounds) {
  KeepCancellable();
  struct Case {
    const char* name;
    std::uint32_t outer, inner, waited;
  };
  for (const Case& c : {Case{"the inner is earlier", 100000, kReserve + 2000, 2000},
                        Case{"the outer is earlier", kReserve + 1000, 100000, 1000}}) {
    SCOPED_TRACE(c.name);
    usb::Deadline outer(c.outer);
    usb::DeadlineScope outerScope(outer);
    usb::Deadline inner(c.inner);
    {
      usb::DeadlineScope innerScope(inner);
      EXPECT_FALSE(Query());
    }
    EXPECT_EQ(outer.left(), c.outer - c.waited);
    EXPECT_EQ(inner.left(), c.inner - c.waited);
  }
}

// Without a deadline, the transfer's own time-out alone bounds it, and one
// that completes in time did not run out.
TEST_F(Deadlines, ATransferSaysWhetherItRanOutOfTime) {
  usb::BulkEndpoint endpoint(device.handle, kBulkIn.data());
  endpoint.timeoutMs = 2000;
  std::array<std::uint8_t, 1> data = {7};
  std::int32_t length = 1;
  driver.onIoControl = [](const IoRequestPtr& request) { request->Complete(ERROR_GEN_FAILURE, 0); };
  usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(outcome.timedOut) << "failed, not out of time";

  KeepCancellable();
  usb::Deadline meter(100000);
  {
    usb::DeadlineScope inForce(meter);
    length = 1;
    outcome = endpoint.Transfer(data.data(), length);
    EXPECT_FALSE(outcome);
  }
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(meter.left(), 100000u - 2000u);

  driver.onIoControl = nullptr;  // completes at once
  length = 1;
  EXPECT_FALSE(endpoint.Transfer(data.data(), length).timedOut);
}

TEST(DeadlineFrames, TheFirstFrameSharesTheOpensDeadlineAndEachLaterOneStartsAfresh) {
  usb::Deadline deadline(1000);
  deadline.Spend(300);  // the open
  EXPECT_EQ(deadline.ForFrame().left(), 700u);
  deadline.Spend(100);
  EXPECT_EQ(deadline.ForFrame().left(), 1000u);
  deadline.Spend(400);
  {
    usb::DeadlineScope frame(deadline.ForFrame());
    deadline.Spend(100);
    EXPECT_EQ(deadline.ForFrame().left(), 900u) << "a frame inside a frame stays in it";
    usb::DeadlineScope again(deadline);
    usb::DeadlineScope::SpendAll(50);
    EXPECT_EQ(deadline.left(), 850u) << "spent once, however often it is in force";
  }
}

}  // namespace
