// Several transfers in flight on one endpoint through the libusb driver,
// against the board played at the USB level: each its own URB, submitted
// and carried in order, withdrawn newest first, each taken back once with
// what the kernel reported of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "board/frames.h"
#include "sim/descriptors.h"
#include "tests/support/scripted_driver.h"
#include "tests/usbhost/board_rig.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usb/driver_request.h"
#include "usb/overlapped_io.h"
#include "usb/transfer_queue.h"
#include "usb/usb_device.h"
#include "usbhost/libusb_driver.h"
#include "winapi/winapi.h"

namespace {

using sim::Bytes;
using usb::Reach;
using usb::Taken;
using usb::TransferQueue;

using usbtest::BoardIds;

class QueuedTransfers : public ::testing::Test, protected usbtest::BoardRig {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.Open(0));
    ASSERT_NE(device.bulkOutEndpoint, nullptr);
    ASSERT_NE(device.bulkInEndpoint, nullptr);
  }
  void TearDown() override {
    device.Close();
    EXPECT_EQ(driver.PendingTransfers(), 0u);
    EXPECT_EQ(usb::ParkedRequests(), 0u);
  }

  // `count` register frames, one a transfer, each writing `first + i`.
  std::vector<Bytes> WriteFrames(unsigned count, std::uint16_t first) {
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < count; ++i) {
      const board::RegisterFrame frame =
          board::WriteFrame(static_cast<std::uint16_t>(first + i), static_cast<std::uint8_t>(i));
      frames.emplace_back(frame.begin(), frame.end());
    }
    return frames;
  }

  // What the queue gives back, in order: taken while each reached the board,
  // the rest withdrawn after the first that did not.
  static std::vector<Taken> TakeToTheFirstFailureThenWithdraw(TransferQueue& queue) {
    std::vector<Taken> taken;
    while (!queue.Empty()) {
      taken.push_back(queue.Take());
      if (taken.back().reach != Reach::Reached) break;
    }
    const std::vector<Taken> rest = queue.Withdraw();
    taken.insert(taken.end(), rest.begin(), rest.end());
    return taken;
  }

  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
};

TEST_F(QueuedTransfers, EveryDepthCarriesTheFramesInOrder) {
  std::vector<Bytes> frames = WriteFrames(40, 0x100);
  for (unsigned depth : {1u, 2u, 7u, 40u}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const std::size_t before = fixture.Frames().size();
    TransferQueue queue(*device.bulkOutEndpoint, depth);
    std::vector<Taken> taken;
    std::size_t next = 0;
    while (next < frames.size() || !queue.Empty()) {
      while (next < frames.size() && !queue.Full()) {
        queue.Send(frames[next].data(), static_cast<std::int32_t>(frames[next].size()), next);
        ++next;
      }
      taken.push_back(queue.Take());
    }
    ASSERT_EQ(taken.size(), frames.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].tag, i);
      EXPECT_EQ(taken[i].reach, Reach::Reached);
      EXPECT_EQ(taken[i].outcome.count, 4);
    }
    const std::vector<Bytes> got = fixture.Frames();
    EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
              frames);
  }
}

// IN transfers held by the board: all of them with the kernel at once, then
// one abort of the endpoint discards every one, the newest first, so that
// none behind a discarded one is carried; each is taken back cancelled with
// nothing carried, and the board's answers wait for the next reads.
TEST_F(QueuedTransfers, AnAbortDiscardsTheQueueNewestFirst) {
  constexpr unsigned kReads = 6;
  fixture.HoldIn(true);
  std::vector<std::uint8_t> answers(kReads, 0xEE);
  {
    TransferQueue queue(*device.bulkInEndpoint, kReads);
    for (unsigned i = 0; i < kReads; ++i) queue.Send(&answers[i], 1, i);
    EXPECT_EQ(driver.PendingTransfers(), kReads);
    EXPECT_EQ(fixture.HeldUrbs(), kReads);
    const std::vector<Taken> taken = queue.Withdraw();
    ASSERT_EQ(taken.size(), kReads);
    for (unsigned i = 0; i < kReads; ++i) {
      EXPECT_EQ(taken[i].tag, i);
      EXPECT_EQ(taken[i].reach, Reach::NotSent);
      EXPECT_EQ(taken[i].outcome.count, 0);
      EXPECT_EQ(taken[i].outcome.resultError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
  }
  const std::vector<unsigned> order = fixture.DiscardOrder();
  ASSERT_EQ(order.size(), kReads);
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << "not newest first";
  EXPECT_EQ(fixture.HeldUrbs(), 0u);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 0xEE), kReads);
}

// A stall at each queued position: those before it reach the board, the
// stalled one fails, and those behind it wait on the halted endpoint until
// the withdrawal discards them, with nothing carried, as the kernel tells.
TEST_F(QueuedTransfers, AStallAtEachQueuedPositionHoldsThoseBehindIt) {
  constexpr unsigned kDepth = 5;
  const std::vector<Bytes> frames = WriteFrames(kDepth, 0x200);
  for (unsigned position = 0; position < kDepth; ++position) {
    SCOPED_TRACE("stall at " + std::to_string(position));
    const std::size_t before = fixture.Frames().size();
    fixture.StallOut(1, position);
    TransferQueue queue(*device.bulkOutEndpoint, kDepth);
    for (unsigned i = 0; i < kDepth; ++i)
      queue.Send(const_cast<std::uint8_t*>(frames[i].data()), 4, i);
    const std::vector<Taken> taken = TakeToTheFirstFailureThenWithdraw(queue);
    ASSERT_EQ(taken.size(), kDepth);
    for (unsigned i = 0; i < kDepth; ++i) {
      const Reach expected = i < position    ? Reach::Reached
                             : i == position ? Reach::MayHave
                                             : Reach::NotSent;
      EXPECT_EQ(taken[i].reach, expected) << "transfer " << i;
      EXPECT_EQ(taken[i].outcome.count, i < position ? 4 : 0) << "transfer " << i;
    }
    EXPECT_EQ(taken[position].outcome.resultError, static_cast<DWORD>(ERROR_GEN_FAILURE));
    const std::vector<Bytes> got = fixture.Frames();
    EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
              std::vector<Bytes>(frames.begin(), frames.begin() + position));
    EXPECT_EQ(fixture.HeldUrbs(), 0u);
    if (position + 1 == kDepth) break;  // nothing behind it: the halt stays
    // The withdrawal took the halt with it: the endpoint carries again.
    const Bytes again = WriteFrames(1, static_cast<std::uint16_t>(0x300 + position))[0];
    std::int32_t length = 4;
    EXPECT_TRUE(
        device.bulkOutEndpoint->Transfer(const_cast<std::uint8_t*>(again.data()), length).done);
    EXPECT_EQ(fixture.Frames().back(), again);
  }
}

// A transfer stopped part-way at each packet of a full queue, then withdrawn:
// it comes back with the bytes the kernel said it carried, those behind it
// with none, and the board has exactly the packets told.
TEST_F(QueuedTransfers, AWithdrawnTransferKeepsTheBytesItCarried) {
  constexpr unsigned kDepth = 3;
  constexpr unsigned kPackets = 4;  // a transfer
  const unsigned packet = device.bulkOutEndpoint->maxPacketSize;
  const Bytes data = [&] {
    Bytes bytes(kDepth * kPackets * packet);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
  }();
  const auto length = static_cast<std::int32_t>(kPackets * packet);
  device.bulkOutEndpoint->timeoutMs = 100;
  for (unsigned cut = 1; cut < kDepth * kPackets; ++cut) {
    SCOPED_TRACE("held after " + std::to_string(cut) + " packets");
    const std::size_t before = fixture.Frames().size();
    fixture.HoldOutAfter(cut);
    TransferQueue queue(*device.bulkOutEndpoint, kDepth);
    for (unsigned i = 0; i < kDepth; ++i)
      queue.Send(const_cast<std::uint8_t*>(data.data()) + std::size_t(i) * length, length, i);
    const std::vector<Taken> taken = TakeToTheFirstFailureThenWithdraw(queue);
    ASSERT_EQ(taken.size(), kDepth);
    const unsigned held = cut / kPackets;
    const auto carried = static_cast<std::int32_t>(cut % kPackets * packet);
    for (unsigned i = 0; i < kDepth; ++i) {
      const std::int32_t count = i < held ? length : i == held ? carried : 0;
      const Reach reach = i < held                 ? Reach::Reached
                          : i == held && count > 0 ? Reach::MayHave
                                                   : Reach::NotSent;
      EXPECT_EQ(taken[i].outcome.count, count) << "transfer " << i;
      EXPECT_EQ(taken[i].reach, reach) << "transfer " << i;
    }
    const std::vector<Bytes> got = fixture.Frames();
    ASSERT_EQ(got.size() - before, cut);
    for (unsigned p = 0; p < cut; ++p)
      EXPECT_EQ(got[before + p], Bytes(data.begin() + std::ptrdiff_t(p) * packet,
                                       data.begin() + std::ptrdiff_t(p + 1) * packet));
    EXPECT_EQ(fixture.HeldUrbs(), 0u);
  }
}

// Unplugged with transfers in flight: the one cut short reports the packets
// it carried, the rest end with no device, and nothing is left pending.
TEST_F(QueuedTransfers, ARemovalMidQueueEndsEveryTransfer) {
  constexpr unsigned kDepth = 6;
  fixture.HoldIn(true);
  std::vector<std::uint8_t> answers(kDepth, 0);
  TransferQueue in(*device.bulkInEndpoint, kDepth);
  for (unsigned i = 0; i < kDepth; ++i) in.Send(&answers[i], 1, i);
  const std::vector<Bytes> frames = WriteFrames(3, 0x400);
  TransferQueue out(*device.bulkOutEndpoint, 3);
  fixture.RemoveAfter(2);
  for (unsigned i = 0; i < 3; ++i) out.Send(const_cast<std::uint8_t*>(frames[i].data()), 4, i);
  const Taken first = out.Take();
  const Taken second = out.Take();
  const Taken third = out.Take();
  EXPECT_EQ(first.reach, Reach::Reached);
  EXPECT_EQ(second.reach, Reach::Reached);
  EXPECT_NE(third.reach, Reach::Reached);
  EXPECT_EQ(third.outcome.count, 0);
  EXPECT_EQ(third.outcome.resultError, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  for (unsigned i = 0; i < kDepth; ++i) {
    const Taken t = in.Take();
    EXPECT_EQ(t.tag, i);
    EXPECT_EQ(t.outcome.count, 0);
    EXPECT_EQ(t.outcome.resultError, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  }
  EXPECT_EQ(fixture.Frames(), std::vector<Bytes>(frames.begin(), frames.begin() + 2));
}

// Close with transfers in flight on a handle cancels every one of them,
// newest first, and returns once each has completed, cancelled, with
// nothing written to its buffer.
TEST(QueuedTransfersClose, CloseWithTransfersInFlightCompletesEachOnce) {
  constexpr unsigned kReads = 8;
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  fixture.HoldIn(true);
  const std::string path = fixture.Path();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::uint8_t records[kReads][38] = {};
  std::uint8_t bytes[kReads] = {};
  OVERLAPPED overlapped[kReads] = {};
  for (unsigned i = 0; i < kReads; ++i) {
    records[i][13] = 0x81;
    bytes[i] = 0x5A;
    overlapped[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(file, usb::DirectTransfer, records[i], sizeof records[i],
                                 &bytes[i], 1, nullptr, &overlapped[i]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  EXPECT_EQ(driver.PendingTransfers(), kReads);
  // CancelIoEx ends that request alone.
  EXPECT_TRUE(CancelIoEx(file, &overlapped[2]));
  EXPECT_EQ(WaitForSingleObject(overlapped[2].hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(overlapped[2].Internal, 0xC0000120u);
  EXPECT_EQ(fixture.Discards(), 1u);
  for (int i = 0; i < 100 && driver.PendingTransfers() != kReads - 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(driver.PendingTransfers(), kReads - 1);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(driver.PendingTransfers(), 0u);
  EXPECT_EQ(fixture.HeldUrbs(), 0u);
  std::vector<unsigned> order = fixture.DiscardOrder();
  ASSERT_EQ(order.size(), kReads);
  order.erase(order.begin());  // the one CancelIoEx ended
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << "not newest first";
  for (unsigned i = 0; i < kReads; ++i) {
    EXPECT_EQ(overlapped[i].Internal, 0xC0000120u) << i;  // cancelled
    EXPECT_EQ(bytes[i], 0x5A) << i;
    CloseHandle(overlapped[i].hEvent);
  }
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

}  // namespace
