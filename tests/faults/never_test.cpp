// A driver that never completes a request, whatever abort or cancel it is
// sent: the command still ends within its bounds with its documented result,
// and nothing stays open once the device is closed.
#include <gtest/gtest.h>

#include <chrono>

#include "board/exchanges.h"
#include "board/frames.h"
#include "sim/emulated_driver.h"
#include "tests/support/scripted_driver.h"
#include "usb/deadline.h"
#include "usb/driver_request.h"
#include "usb/overlapped_io.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::FaultOutcome;

class NeverCompleted : public ::testing::Test {
 protected:
  void Never(DWORD code, unsigned ordinal) {
    sim::RequestFault fault;
    fault.code = code;
    fault.ordinal = ordinal;
    fault.outcome = FaultOutcome::Never;
    driver.AddRequestFault(fault);
  }
  std::uint8_t Read(std::uint16_t address) {
    board::RegisterFrame frame = board::ReadFrame(address);
    return board::EnvoyerEtLire(frame);
  }

  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
};

long long SecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// The read's IN transfer: 10 s of time-out, the abort's bound, the cancel's.
TEST_F(NeverCompleted, AReadWhoseAnswerNeverComesGivesZeroWithinItsBounds) {
  driver.SetRegister(0, 0x0042, 0x99);
  Never(usb::DirectTransfer, 2);
  const std::size_t parked = usb::ParkedRequests();
  const auto start = Clock::now();
  EXPECT_EQ(Read(0x0042), 0);
  EXPECT_LT(SecondsSince(start), 10 + 2 + 3);
  EXPECT_EQ(usb::ParkedRequests(), parked + 2) << "the block and the pending request";
  EXPECT_EQ(driver.PendingRequests(), 0u) << "the close completed it";
  EXPECT_EQ(Read(0x0042), 0x99) << "the next exchange is not disturbed";
}

// A query of the open: its 10 s bound, then the cancel's; the open goes on
// without its answer, and the read still brings its byte.
TEST_F(NeverCompleted, AQueryThatNeverEndsCostsItsBoundAndTheReadGoesOn) {
  driver.SetRegister(0, 0x0042, 0x77);
  Never(usb::DriverVersion, 1);
  const auto start = Clock::now();
  EXPECT_EQ(Read(0x0042), 0x77);
  EXPECT_LT(SecondsSince(start), 10 + 1 + 3);
  EXPECT_EQ(driver.PendingRequests(), 0u);
}

// A driver that answers nothing: every synchronous request of the write's
// opens would have waited its own 10 s; the exchange's deadline ends them
// all, on the real clock.
TEST_F(NeverCompleted, AWriteToADriverThatAnswersNothingEndsWithinItsDeadline) {
  sim::RequestFault fault;
  fault.count = 0;
  fault.outcome = FaultOutcome::Never;
  driver.AddRequestFault(fault);
  board::RegisterFrame frame = board::WriteFrame(0x0010, 0x2A);
  const auto start = Clock::now();
  EXPECT_EQ(board::EnvoyerTrame(frame.data(), static_cast<std::int32_t>(frame.size())), 1);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(10)) << "its first query had its own bound";
  EXPECT_LT(took, std::chrono::milliseconds(usb::kExchangeDeadlineMs + 1000));
  EXPECT_EQ(driver.PendingRequests(), 0u);
  driver.ClearFaults();
  EXPECT_EQ(board::EnvoyerTrame(frame.data(), static_cast<std::int32_t>(frame.size())), 1);
  EXPECT_EQ(driver.Register(0, 0x0010), 0x2A);
}

}  // namespace
