// Overlapped requests on the platform's own calls: requests that the fixture
// board driver leaves pending and completes later, the transfer time-out
// with its one abort, and a board removed while its handle is open.
#include <chrono>
#include <thread>

#include "driverside/request_decoding.h"
#include "tests/wine/cxx/fixture.h"
#include "usb/usb_device.h"

namespace wine {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t Count(const std::vector<sim::LoggedRequest>& log, const char* name) {
  std::size_t count = 0;
  for (const auto& request : log) count += request.code == driverside::CodeNamed(name);
  return count;
}

class Transfers : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_TRUE(device.Open(0));
    ASSERT_NE(device.bulkInEndpoint, nullptr);
    in = device.bulkInEndpoint;
  }
  void TearDown() override {
    device.Close();
    BoardTest::TearDown();
  }

  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
  usb::UsbEndpoint* in = nullptr;
};

TEST_F(Transfers, APendingInCompletesWhenTheBoardHasBytes) {
  std::thread feeder([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    channel::RemoteControl other;
    other.QueueIn(0, in->address, {1, 2, 3});
  });
  std::uint8_t data[64] = {};
  std::int32_t length = sizeof data;
  const auto start = Clock::now();
  EXPECT_TRUE(in->Transfer(data, length));
  feeder.join();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(length, 3);
  EXPECT_EQ(data[2], 3);
  EXPECT_EQ(board.PendingRequests(), 0u);
}

TEST_F(Transfers, ALateCompletionWithinTheTimeOutSucceeds) {
  sim::RequestFault late;
  late.code = driverside::CodeNamed("DirectTransfer");
  late.outcome = sim::FaultOutcome::Late;
  late.delayMs = 150;
  board.AddRequestFault(late);
  board.QueueIn(0, in->address, {7});
  std::uint8_t data[64] = {};
  std::int32_t length = sizeof data;
  EXPECT_TRUE(in->Transfer(data, length));
  EXPECT_EQ(length, 1);
  EXPECT_EQ(data[0], 7);
}

TEST_F(Transfers, TheTimeOutAbortsOnceAndWaitsForTheCompletion) {
  board.ClearLogs();
  in->timeoutMs = 200;
  std::uint8_t data[64] = {};
  std::int32_t length = sizeof data;
  const auto start = Clock::now();
  EXPECT_FALSE(in->Transfer(data, length));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  const auto log = board.Requests();
  EXPECT_EQ(Count(log, "AbortEndpoint"), 1u);
  for (const auto& request : log) EXPECT_FALSE(request.pending);
  EXPECT_EQ(usb::ParkedRequests(), 0u);
}

// The abort has an OVERLAPPED and an event of its own: when the driver
// leaves it pending and completes it later, the transfer waits for it, and
// nothing the driver holds is left behind.
TEST_F(Transfers, AnAbortLeftPendingIsWaitedFor) {
  sim::RequestFault late;
  late.code = driverside::CodeNamed("AbortEndpoint");
  late.outcome = sim::FaultOutcome::Late;
  late.delayMs = 300;
  board.AddRequestFault(late);
  board.ClearLogs();
  in->timeoutMs = 100;
  std::uint8_t data[64] = {};
  std::int32_t length = sizeof data;
  const auto start = Clock::now();
  EXPECT_FALSE(in->Transfer(data, length));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(380));
  const auto log = board.Requests();
  EXPECT_EQ(Count(log, "AbortEndpoint"), 1u);
  for (const auto& request : log) EXPECT_FALSE(request.pending);
  EXPECT_EQ(board.PendingRequests(), 0u);
}

TEST_F(Transfers, ABoardRemovedUnderAnOpenHandle) {
  ASSERT_TRUE(board.Detach(board.Boards().at(0)));
  std::uint8_t data[4] = {0xFE, 0, 0, 0};
  std::int32_t length = sizeof data;
  board.ClearLogs();
  EXPECT_FALSE(device.bulkOutEndpoint->Transfer(data, length));
  const auto log = board.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(device.CountDevices(), 0);
  EXPECT_EQ(board.OpenFiles(), 1u);  // until the library closes it
}

TEST_F(Transfers, APendingInOfARemovedBoardEnds) {
  std::thread remover([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    channel::RemoteControl other;
    other.DetachAll();
  });
  std::uint8_t data[64] = {};
  std::int32_t length = sizeof data;
  const auto start = Clock::now();
  EXPECT_FALSE(in->Transfer(data, length));
  remover.join();
  // Ended by the removal, not by the time-out and its abort.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(in->timeoutMs / 2));
  EXPECT_EQ(Count(board.Requests(), "AbortEndpoint"), 0u);
  EXPECT_EQ(board.PendingRequests(), 0u);
}

}  // namespace
}  // namespace wine
