// A deadline on the platform's own waits: a transfer waits what the deadline
// leaves it rather than its own time-out, is aborted once and says it ran
// out of time; once only the follow-ups' reserve is left, nothing goes out.
#include "usb/deadline.h"

#include <chrono>

#include "driverside/request_decoding.h"
#include "tests/wine/cxx/fixture.h"
#include "usb/usb_device.h"

namespace wine {
namespace {

using Clock = std::chrono::steady_clock;

class Deadline : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_TRUE(device.Open(0));
    ASSERT_NE(device.bulkInEndpoint, nullptr);
  }
  void TearDown() override {
    device.Close();
    BoardTest::TearDown();
  }

  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
};

TEST_F(Deadline, ATransferWaitsWhatTheDeadlineLeavesAndNoneGoesOutAfter) {
  usb::UsbEndpoint* in = device.bulkInEndpoint;
  board.ClearLogs();
  usb::Deadline deadline(usb::kFollowUpReserveMs + 300);
  usb::DeadlineScope inForce(deadline);
  std::uint8_t data[64] = {};
  std::int32_t length = sizeof data;
  const auto start = Clock::now();
  usb::TransferOutcome outcome = in->Transfer(data, length);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(in->timeoutMs / 2)) << "not its own time-out";
  EXPECT_LE(deadline.left(), usb::kFollowUpReserveMs);

  length = sizeof data;
  outcome = in->Transfer(data, length);
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.issueError, usb::kOutOfTime);
  const auto log = board.Requests();
  std::size_t transfers = 0;
  for (const auto& request : log) {
    transfers += request.code == driverside::CodeNamed("DirectTransfer") ||
                 request.code == driverside::CodeNamed("BufferedTransfer");
    EXPECT_FALSE(request.pending);
  }
  EXPECT_EQ(transfers, 1u) << "the second was not sent";
  EXPECT_EQ(usb::ParkedRequests(), 0u);
}

}  // namespace
}  // namespace wine
