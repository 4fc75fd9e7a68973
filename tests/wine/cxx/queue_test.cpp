// Transfers in flight on the platform's own overlapped calls, against the
// fixture board driver: every depth carries the frames of depth 1, and a
// transfer held at each queued position is withdrawn with those behind it,
// which the board never gets.
#include <cstdint>
#include <string>
#include <vector>

#include "board/frames.h"
#include "driverside/request_decoding.h"
#include "tests/wine/cxx/fixture.h"
#include "usb/overlapped_io.h"
#include "usb/transfer_queue.h"
#include "usb/usb_device.h"

namespace wine {
namespace {

using sim::Bytes;
using usb::Reach;
using usb::Taken;
using usb::TransferQueue;

class Queue : public BoardTest {
 protected:
  void SetUp() override {
    for (unsigned i = 0; i < 24; ++i) {
      const board::RegisterFrame frame = board::WriteFrame(static_cast<std::uint16_t>(0x100 + i),
                                                           static_cast<std::uint8_t>(i + 1));
      frames.emplace_back(frame.begin(), frame.end());
    }
    BoardTest::SetUp();
    ASSERT_TRUE(device.Open(0));
    out = device.bulkOutEndpoint;
    ASSERT_NE(out, nullptr);
  }
  void TearDown() override {
    device.Close();
    BoardTest::TearDown();
  }

  // Sends `count` frames at `depth`, taking each back in turn; stops at the
  // first that did not reach the board and withdraws the rest.
  std::vector<Taken> SendAll(unsigned depth, std::size_t count) {
    TransferQueue queue(*out, depth);
    std::vector<Taken> taken;
    std::size_t next = 0;
    while (next < count || !queue.Empty()) {
      for (; next < count && !queue.Full(); ++next)
        queue.Send(frames[next].data(), static_cast<std::int32_t>(frames[next].size()), next);
      taken.push_back(queue.Take());
      if (taken.back().reach != Reach::Reached) {
        for (const Taken& t : queue.Withdraw()) taken.push_back(t);
        break;
      }
    }
    return taken;
  }

  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
  usb::UsbEndpoint* out = nullptr;
  std::vector<Bytes> frames;
};

TEST_F(Queue, EveryDepthCarriesTheFramesOfDepthOne) {
  const unsigned id = board.Boards().at(0);
  std::vector<Bytes> atDepthOne;
  for (unsigned depth : {1u, 2u, 7u, 24u}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    board.ClearLogs();
    const std::vector<Taken> taken = SendAll(depth, frames.size());
    ASSERT_EQ(taken.size(), frames.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].tag, i);
      EXPECT_EQ(taken[i].reach, Reach::Reached);
    }
    if (depth == 1) atDepthOne = board.Frames(id);
    EXPECT_EQ(board.Frames(id), atDepthOne);
    EXPECT_EQ(atDepthOne, frames);
  }
}

// Held until the abort at each position of a full queue of 5: the board has
// the frames before it, the one held and those waiting behind it are ended
// uncarried and told as not sent, and nothing stays with the driver.
TEST_F(Queue, AHeldTransferAtEachQueuedPositionIsWithdrawnWithThoseBehind) {
  const unsigned id = board.Boards().at(0);
  constexpr unsigned kDepth = 5;
  out->timeoutMs = 100;
  for (unsigned position = 0; position < kDepth; ++position) {
    SCOPED_TRACE("held at " + std::to_string(position));
    board.ClearLogs();
    sim::RequestFault held;
    held.code = driverside::CodeNamed("DirectTransfer");
    held.outcome = sim::FaultOutcome::PendUntilAbort;
    held.ordinal = position + 1;
    board.AddRequestFault(held);
    const std::vector<Taken> taken = SendAll(kDepth, kDepth);
    board.ClearFaults();
    ASSERT_EQ(taken.size(), kDepth);
    for (unsigned i = 0; i < kDepth; ++i) {
      EXPECT_EQ(taken[i].tag, i);
      EXPECT_EQ(taken[i].reach, i < position ? Reach::Reached : Reach::NotSent) << "transfer " << i;
    }
    EXPECT_EQ(board.Frames(id), std::vector<Bytes>(frames.begin(), frames.begin() + position));
    EXPECT_EQ(board.PendingRequests(), 0u);
    EXPECT_EQ(usb::ParkedRequests(), 0u);
  }
}

}  // namespace
}  // namespace wine
