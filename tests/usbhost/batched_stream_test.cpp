// A configuration stream of many frames to a transfer through the libusb
// driver, against the board played at the USB level: the board gets the
// frames one frame a transfer gives, and a transfer cut short says what it
// carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "board/byte_source.h"
#include "board/session.h"
#include "board/stream.h"
#include "sim/descriptors.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"
#include "tests/usbhost/board_rig.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usbhost/libusb_driver.h"
#include "winapi/winapi.h"

namespace {

using sim::Bytes;

using support::MemorySource;
using support::Pattern;
using support::StreamOf;

// Drives board::StreamConfiguration through a real session and compares what it reports with the
// frames the board logged. The rig is a base class, so board and driver exist before a test body
// runs and outlive every session that Stream opens. The board's log keeps growing across the
// streams of one test, so a test that streams repeatedly notes the log's length first and compares
// only what came after.
class BatchedStream : public ::testing::Test, protected usbtest::BoardRig {
 protected:
  board::StreamOutcome Stream(const Bytes& content, unsigned frames,
                              board::Failure* failure = nullptr) {
    MemorySource source(content);
    board::Session session(0, true);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this helper has to
    // return an outcome.
    EXPECT_TRUE(session.IsOpen());
    board::StreamOutcome outcome = board::StreamConfiguration(session, source, {}, frames);
    // Copied out before the session is closed and goes out of scope.
    if (failure != nullptr) *failure = session.failure();
    session.Close();
    return outcome;
  }
};

TEST_F(BatchedStream, TheBoardGetsTheFramesOfOneFrameATransfer) {
  // Sizes sit around the 63 content bytes a 64-byte frame carries: 3906 is exactly 62 payloads,
  // while 4033 is 64 payloads and one byte.
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 3906u, 4033u, 4096u, 4159u}) {
    const Bytes content = Pattern(size);
    // The expected frames don't depend on this count. 256 exceeds what even 4159 bytes need, so
    // the transfer is never filled.
    for (unsigned frames : {1u, 2u, 64u, 256u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(frames) + " frames");
      const std::size_t before = fixture.Frames().size();
      const board::StreamOutcome outcome = Stream(content, frames);
      EXPECT_EQ(outcome.status, board::StreamOutcome::Sent);
      EXPECT_EQ(outcome.sent, size);
      const std::vector<Bytes> got = fixture.Frames();
      EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
                StreamOf(content));
    }
  }
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

// Unplugged 100 packets in: the first transfer of 64 frames arrives whole,
// the second fails after 36 packets, and the driver says so.
TEST_F(BatchedStream, ATransferCutShortReportsTheBytesItCarried) {
  const Bytes content = Pattern(20000);
  const std::vector<Bytes> all = StreamOf(content);
  fixture.RemoveAfter(100);
  board::Failure failure;
  const board::StreamOutcome outcome = Stream(content, 64, &failure);
  EXPECT_EQ(outcome.status, board::StreamOutcome::FrameFailed);
  EXPECT_EQ(outcome.frame, 65u);
  EXPECT_EQ(outcome.lastFrame, 128u);
  // Only the whole first transfer counts: 64 frames, one of them without content, leave 63
  // payloads of 63 bytes, 3969 in all. The 36 packets of the failed transfer show only in the
  // failure below.
  EXPECT_EQ(outcome.sent, 63u * 63);
  EXPECT_EQ(failure.problem, board::Problem::TransferFailed);
  EXPECT_EQ(failure.requested, 64 * 64);
  // 100 packets less the 64 of the first transfer, at 64 bytes each: 2304 of the 4096 requested.
  EXPECT_EQ(failure.transferred, 36 * 64);
  EXPECT_EQ(failure.error, static_cast<std::uint32_t>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(fixture.Frames(), std::vector<Bytes>(all.begin(), all.begin() + 100));
  EXPECT_EQ(driver.OpenFiles(), 0u);
  EXPECT_EQ(driver.PendingTransfers(), 0u);
}

TEST_F(BatchedStream, AMebibyteArrivesWhole) {
  const Bytes content = Pattern(1 << 20);
  for (unsigned frames : {64u, 256u}) {
    SCOPED_TRACE(frames);
    const std::size_t before = fixture.Frames().size();
    const auto start = std::chrono::steady_clock::now();
    const board::StreamOutcome outcome = Stream(content, frames);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome.status, board::StreamOutcome::Sent);
    // 1048576 / 63 gives 16644 full payloads; the 4 bytes left over take one more frame, and the
    // frame without content makes 16646.
    EXPECT_EQ(outcome.frames, content.size() / 63 + 2);
    const Bytes image = fixture.Image();
    // Must stop the test here, because std::equal below reads content.size() bytes from the image.
    ASSERT_GE(image.size(), content.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), image.begin()));
    const std::vector<Bytes> got = fixture.Frames();
    EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
              StreamOf(content));
    // The rate is printed, not checked, and its time includes opening and closing the session.
    std::printf("stream of %zu bytes, %u frames a transfer: %.0f frames/s through umockdev\n",
                content.size(), frames, static_cast<double>(outcome.frames) / seconds);
  }
}

}  // namespace
