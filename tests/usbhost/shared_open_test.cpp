// Several opens of one board in one process, and a close racing requests on
// the same handle, through the libusb driver on the board played at the USB
// level.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "sim/descriptors.h"
#include "tests/support/scripted_driver.h"
#include "tests/usbhost/board_rig.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usb/driver_request.h"
#include "usb/usb_device.h"
#include "usbhost/libusb_driver.h"
#include "winapi/winapi.h"

namespace {

using namespace std::chrono_literals;

using usbtest::BoardIds;

HANDLE OpenOverlapped(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

// A one-byte IN transfer on 0x81 sent direct, with its own event.
struct InRequest {
  std::uint8_t record[38] = {};
  std::uint8_t byte = 0x5A;
  OVERLAPPED overlapped{};
  BOOL done = FALSE;
  DWORD error = 0;

  InRequest() {
    record[13] = 0x81;
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~InRequest() { CloseHandle(overlapped.hEvent); }
  InRequest(const InRequest&) = delete;
  InRequest& operator=(const InRequest&) = delete;

  void Send(HANDLE file) {
    done = DeviceIoControl(file, usb::DirectTransfer, record, sizeof record, &byte, 1, nullptr,
                           &overlapped);
    error = done ? 0 : GetLastError();
  }
  bool Pending() const { return overlapped.Internal == STATUS_PENDING; }
};

bool AbortIn(HANDLE file) {
  std::uint8_t in = 0x81;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  BOOL done = DeviceIoControl(file, usb::AbortEndpoint, &in, 1, nullptr, 0, nullptr, &overlapped);
  if (!done && GetLastError() == ERROR_IO_PENDING)
    done = GetOverlappedResult(file, &overlapped, &bytes, TRUE);
  CloseHandle(overlapped.hEvent);
  return done != FALSE;
}

// Opens of one board share its handle and claim; each has its own requests,
// which its abort and its close end without touching another's; the claim
// goes with the last close.
TEST(UsbSharedOpen, OpensOfOneBoardShareItsClaimAndKeepTheirOwnRequests) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  fixture.HoldIn(true);
  HANDLE first = OpenOverlapped(fixture.Path());
  HANDLE second = OpenOverlapped(fixture.Path());
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(driver.OpenFiles(), 2u);
  EXPECT_EQ(driver.OpenBoards(), 1u);
  EXPECT_EQ(fixture.Clients(), 1u) << "the second open opened the device node again";

  InRequest onFirst, onSecond;
  onFirst.Send(first);
  onSecond.Send(second);
  EXPECT_EQ(onFirst.error, ERROR_IO_PENDING);
  EXPECT_EQ(onSecond.error, ERROR_IO_PENDING);
  EXPECT_EQ(driver.PendingTransfers(), 2u);

  EXPECT_TRUE(AbortIn(second));
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(second, &onSecond.overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(onFirst.Pending()) << "an abort on one file ended another's request";

  EXPECT_TRUE(CloseHandle(first));
  EXPECT_EQ(onFirst.overlapped.Internal, 0xC0000120u);  // cancelled by its close
  EXPECT_EQ(driver.PendingTransfers(), 0u);
  EXPECT_FALSE(fixture.KernelDriverBound()) << "the first close gave the board back";

  // A command's own open while `second` stays open: the exchange is served.
  fixture.HoldIn(false);
  {
    usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
    ASSERT_NE(device.bulkOutEndpoint, nullptr);
    std::uint8_t write[4] = {0xFD, 0x6B, 0x00, 0x30};
    std::int32_t length = 4;
    EXPECT_TRUE(device.bulkOutEndpoint->Transfer(write, length));
    std::uint8_t read[4] = {0xFE, 0x00, 0x00, 0x30};
    EXPECT_TRUE(device.bulkOutEndpoint->Transfer(read, length));
    std::uint8_t answer = 0;
    length = 1;
    EXPECT_TRUE(device.bulkInEndpoint->Transfer(&answer, length));
    EXPECT_EQ(answer, 0x6B);
    device.Close();
  }
  EXPECT_EQ(driver.OpenBoards(), 1u);
  EXPECT_FALSE(fixture.KernelDriverBound());

  // Another holder (another process: another libusb context) is still kept off.
  usbhost::LibusbDriver other(BoardIds());
  winapi::FileId file = 0;
  EXPECT_EQ(other.Open(fixture.Path(), &file), 170u);  // ERROR_BUSY

  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(driver.OpenBoards(), 0u);
  EXPECT_TRUE(fixture.KernelDriverBound()) << "the last close kept the claim";
  EXPECT_EQ(other.Open(fixture.Path(), &file), 0u);
  EXPECT_EQ(other.Close(file), 0u);
}

// Fails the test binary when `done` is not set within `limit`: a close that
// never returns cannot be cleaned up after.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "%s did not return within %lld ms\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        std::_Exit(1);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// A close racing requests on the same handle: each request either is served
// and completed by the close (cancelled, after its call returned or before),
// or fails as on a closed handle. None is left with the driver, and the
// board's next file aborts its endpoint safely.
TEST(UsbCloseRace, EachRequestIsCompletedByTheCloseOrRefused) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  fixture.HoldIn(true);
  const std::string path = fixture.Path();
  constexpr int kRounds = 2000;
  const auto end = std::chrono::steady_clock::now() + 15s;
  int round = 0;
  for (; round < kRounds && std::chrono::steady_clock::now() < end; ++round) {
    HANDLE file = OpenOverlapped(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "round " << round << ": " << GetLastError();
    std::array<InRequest, 3> sent;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // One thread sends transfers, another a query that uses the device
    // handle while it is served.
    std::thread sender([&] {
      ++ready;
      while (!go.load()) {
      }
      for (InRequest& request : sent) request.Send(file);
    });
    std::thread querier([&] {
      char name[64] = {};
      DWORD bytes = 0;
      ++ready;
      while (!go.load()) {
      }
      DeviceIoControl(file, usb::FriendlyName, nullptr, 0, name, sizeof name, &bytes, nullptr);
    });
    while (ready.load() < 2) {
    }
    go = true;
    // The close lands at a different point of the requests from round to round.
    for (volatile int spin = 0; spin < (round % 64) * 50; ++spin) {
    }
    {
      Watchdog watchdog(10s, "CloseHandle in round " + std::to_string(round));
      EXPECT_TRUE(CloseHandle(file));
    }
    sender.join();
    querier.join();
    for (const InRequest& request : sent) {
      ASSERT_FALSE(request.done) << "round " << round << ": a held IN completed at once";
      if (request.error == ERROR_IO_PENDING)
        ASSERT_EQ(request.overlapped.Internal, 0xC0000120u)
            << "round " << round << ": a request sent before the close was not cancelled by it";
      else if (request.error == ERROR_OPERATION_ABORTED)  // cancelled before its call returned
        ASSERT_FALSE(request.Pending()) << "round " << round;
      else
        ASSERT_EQ(request.error, DWORD{ERROR_INVALID_HANDLE}) << "round " << round;
    }
    ASSERT_EQ(driver.PendingTransfers(), 0u) << "round " << round << ": a transfer outlived Close";
    ASSERT_EQ(driver.OpenFiles(), 0u);
  }
  std::printf("close race: %d rounds\n", round);
  // A transfer left behind by a close would be cancelled here, on a handle gone.
  HANDLE file = OpenOverlapped(path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  InRequest request;
  request.Send(file);
  EXPECT_TRUE(AbortIn(file));
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(file, &request.overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(CloseHandle(file));
  for (int i = 0; i < 100 && fixture.HeldUrbs() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture.HeldUrbs(), 0u);
}

}  // namespace
