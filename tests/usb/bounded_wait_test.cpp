// Every wait for the driver has a bound: a device request and an abort that
// the driver keeps are cancelled past it, and one that ignores the cancel is
// abandoned with copies of its buffers, never with the caller's.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/scripted_driver.h"
#include "usb/overlapped_io.h"
#include "usb/usb_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using winapi::IoRequestPtr;

constexpr std::uint32_t kBoundMs = 40;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class BoundedWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.classGuid = usb::DefaultInterfaceClassGuid;
    driver.interfaces.entries = {{"\\\\?\\usb#board"}};
    ASSERT_TRUE(device.OpenInterfaceHandle(0));
    device.requestTimeoutMs = kBoundMs;
  }
  void TearDown() override {
    if (late.joinable()) late.join();
    // The close completes whatever the driver still holds.
    device.ReleaseHandle();
  }

  // The driver keeps every request; `cancelable` ones honour CancelIoEx.
  void Keep(bool cancelable) {
    driver.onIoControl = [this, cancelable](const IoRequestPtr& request) {
      held.push_back(request);
      driver.Keep(request);
      if (cancelable)
        request->SetCancelRoutine([request] { request->Complete(ERROR_OPERATION_ABORTED, 0); });
    };
  }

  support::ScriptedDriver driver;
  support::DriverScope scope{&driver};
  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
  std::vector<IoRequestPtr> held;
  std::thread late;
};

TEST_F(BoundedWaits, ARequestKeptPastTheBoundIsCancelledAndFails) {
  Keep(true);
  std::array<std::uint8_t, 4> value = {1, 2, 3, 4};
  const auto start = Clock::now();
  EXPECT_FALSE(device.IoControl(usb::DriverVersion, value.data(), value.size()));
  EXPECT_GE(MsSince(start), kBoundMs);
  EXPECT_LT(MsSince(start), kBoundMs + usb::kCancelWaitMs);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0]->cancelled());
  EXPECT_TRUE(held[0]->completed());
  EXPECT_EQ(value, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(device.bytesReturned, 0u);
}

// A driver that ignores the cancel keeps the request: the call still ends,
// and the answer that comes later lands in a parked copy.
TEST_F(BoundedWaits, ARequestThatIgnoresTheCancelIsAbandonedAndWritesNothingOfTheCallers) {
  Keep(false);
  const std::size_t parked = usb::ParkedRequests();
  std::array<std::uint8_t, 4> value = {1, 2, 3, 4};
  const auto start = Clock::now();
  EXPECT_FALSE(device.IoControl(usb::DriverVersion, value.data(), value.size()));
  EXPECT_GE(MsSince(start), kBoundMs + usb::kCancelWaitMs);
  EXPECT_LT(MsSince(start), kBoundMs + usb::kCancelWaitMs + 1000);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0]->cancelled());
  EXPECT_FALSE(held[0]->completed());
  EXPECT_EQ(usb::ParkedRequests(), parked + 1);

  support::Answer(held[0], {9, 9, 9, 9}, 4);
  EXPECT_EQ(value, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST_F(BoundedWaits, ARequestCompletedWithinTheBoundIsCopiedBack) {
  device.requestTimeoutMs = 2000;
  driver.onIoControl = [this](const IoRequestPtr& request) {
    late = std::thread([request] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      support::Answer(request, {0x2A, 0, 0, 0}, 4);
    });
  };
  std::array<std::uint8_t, 4> value = {};
  EXPECT_TRUE(device.IoControl(usb::DriverVersion, value.data(), value.size()));
  EXPECT_EQ(value[0], 0x2A);
  EXPECT_EQ(device.bytesReturned, 4u);
}

// The abort goes out overlapped with an event of its own and is waited for:
// one that the driver completes later counts, one that it never completes
// ends within its bound.
TEST_F(BoundedWaits, AnAbortLeftPendingIsWaitedForWithinItsBound) {
  const std::array<std::uint8_t, 7> descriptor = {7, 5, 0x81, 2, 64, 0, 0};
  usb::BulkEndpoint endpoint(device.handle, descriptor.data());
  struct Case {
    const char* name;
    int completeAfterMs;  // -1: never
    bool result;
  };
  for (const Case& c : {Case{"completed later", 60, true}, Case{"never completed", -1, false}}) {
    SCOPED_TRACE(c.name);
    if (late.joinable()) late.join();
    driver.onIoControl = [this, c](const IoRequestPtr& request) {
      held.push_back(request);
      if (c.completeAfterMs < 0) return driver.Keep(request);
      late = std::thread([request, c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.completeAfterMs));
        request->Complete(0, 0);
      });
    };
    const std::size_t parked = usb::ParkedRequests();
    const auto start = Clock::now();
    EXPECT_EQ(endpoint.Abort(), c.result);
    const long long waited = MsSince(start);
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(driver.Log().back().overlapped);
    EXPECT_EQ(driver.Log().back().input, std::vector<std::uint8_t>{0x81});
    if (c.result) {
      EXPECT_GE(waited, c.completeAfterMs);
      EXPECT_TRUE(held.back()->completed());
      EXPECT_EQ(usb::ParkedRequests(), parked);
    } else {
      EXPECT_GE(waited, usb::kAbortWaitMs + usb::kCancelWaitMs);
      EXPECT_LT(waited, usb::kAbortWaitMs + usb::kCancelWaitMs + 1000);
      EXPECT_EQ(usb::ParkedRequests(), parked + 1);
    }
  }
}

// A transfer whose request survives its time-out, the abort and the cancel:
// the transfer fails within its bounds, and the data that arrives afterwards
// goes to the transfer's own copy, not to the caller's buffer.
TEST_F(BoundedWaits, ATransferThatOutlivesAbortAndCancelEndsAndKeepsItsCopy) {
  const std::array<std::uint8_t, 7> descriptor = {7, 5, 0x81, 2, 64, 0, 0};
  usb::BulkEndpoint endpoint(device.handle, descriptor.data());
  endpoint.timeoutMs = kBoundMs;
  driver.onIoControl = [this](const IoRequestPtr& request) {
    if (request->code() == usb::AbortEndpoint) return request->Complete(0, 0), void();
    held.push_back(request);
    driver.Keep(request);
  };
  const std::size_t parked = usb::ParkedRequests();
  std::array<std::uint8_t, 2> data = {5, 5};
  std::int32_t length = 2;
  const auto start = Clock::now();
  EXPECT_FALSE(endpoint.Transfer(data.data(), length));
  EXPECT_LT(MsSince(start), kBoundMs + usb::kAbortWaitMs + usb::kCancelWaitMs + 1000);
  EXPECT_EQ(length, 0);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0]->cancelled());
  EXPECT_EQ(usb::ParkedRequests(), parked + 2) << "the block and the pending request";

  auto* out = static_cast<std::uint8_t*>(held[0]->output());
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, data.data());
  out[0] = 0xAB;
  held[0]->Complete(0, 38 + 1);
  EXPECT_EQ(data, (std::array<std::uint8_t, 2>{5, 5}));
}

}  // namespace
