// Configuration streams and register batches with transfers in flight
// through the libusb driver, against the board played at the USB level: at
// every depth and frames a transfer the board gets the frames of depth 1,
// and a fault at any queued position leaves it with a run from the first
// frame that the outcome tells truly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/batch.h"
#include "board/byte_source.h"
#include "board/frames.h"
#include "board/session.h"
#include "board/stream.h"
#include "sim/descriptors.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"
#include "tests/usbhost/board_rig.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usb/deadline.h"
#include "usb/overlapped_io.h"
#include "usbhost/libusb_driver.h"
#include "winapi/winapi.h"

namespace {

using sim::Bytes;
using support::MemorySource;
using support::Pattern;
using support::StreamOf;

// The default board with bulk endpoints of `packet` bytes.
sim::BoardConfig WithPackets(std::uint16_t packet) {
  sim::BoardConfig config;
  sim::InterfaceFields fields;
  fields.endpoints = {{0x01, 2, packet, 0}, {0x81, 2, packet, 0}};
  if (config.configurations.empty()) config.configurations.emplace_back();
  config.configurations[0] = sim::MakeConfiguration({fields});
  return config;
}

using Rig = usbtest::BoardRig;

struct StreamRun {
  board::StreamOutcome outcome;
  board::Failure failure;
  std::vector<Bytes> frames;  // what the board got in this run
};

StreamRun Stream(usbtest::UsbBoardFixture& fixture, const Bytes& content, unsigned frames,
                 unsigned queue) {
  StreamRun run;
  const std::size_t before = fixture.Frames().size();
  MemorySource source(content);
  board::Session session(0, true);
  EXPECT_FALSE(session.failure().failed());
  run.outcome = board::StreamConfiguration(session, source, {}, frames, queue);
  run.failure = session.failure();
  session.Close();
  const std::vector<Bytes> got = fixture.Frames();
  run.frames.assign(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
  return run;
}

// What the board got is a run from the first frame, and the outcome tells
// each frame truly: those before the failed transfer, the bytes the driver
// said it carried and the frames it calls reached behind it are in the run;
// those it calls not sent are not.
void ExpectToldTruly(const StreamRun& run, const std::vector<Bytes>& all) {
  ASSERT_LE(run.frames.size(), all.size());
  EXPECT_EQ(run.frames, std::vector<Bytes>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(
                                                                          run.frames.size())));
  const board::StreamOutcome& told = run.outcome;
  ASSERT_EQ(told.status, board::StreamOutcome::FrameFailed);
  const std::uint64_t got = run.frames.size();
  EXPECT_GE(got, told.frame - 1 + std::uint64_t(run.failure.transferred) / 64);
  if (told.reachedBehind > 0) {
    EXPECT_GE(got, told.lastFrame + told.reachedBehind);
  }
  if (told.notSentBehind > 0) {
    EXPECT_LE(got, told.lastFrame + told.reachedBehind + told.mayHaveBehind);
  }
  EXPECT_LE(told.lastFrame + told.queuedBehind(), all.size());
}

TEST(QueuedStream, EveryDepthGivesTheBoardTheFramesOfDepthOne) {
  struct Case {
    std::uint16_t packet;
    unsigned frames;
    std::size_t bytes;  // of the image
  };
  // Each a few transfers at least: past a 1024-frame transfer as well.
  const Case cases[] = {{64, 1, 63 * 300 + 17},
                        {64, 64, 63 * 1100 + 17},
                        {64, 1024, 63 * 1100 + 17},
                        {512, 64, 63 * 300 + 17}};
  for (const Case& c : cases) {
    Rig rig(WithPackets(c.packet));
    const Bytes content = Pattern(c.bytes);
    const std::vector<Bytes> all = StreamOf(content);
    {
      const unsigned frames = c.frames;
      std::vector<Bytes> atDepthOne;
      for (unsigned queue : {1u, 2u, 7u, 128u, 0u}) {
        SCOPED_TRACE(std::to_string(c.packet) + "-byte packets, " + std::to_string(frames) +
                     " frames, queue " + std::to_string(queue));
        const StreamRun run = Stream(rig.fixture, content, frames, queue);
        EXPECT_EQ(run.outcome.status, board::StreamOutcome::Sent);
        EXPECT_EQ(run.outcome.frames, all.size());
        if (queue == 1) atDepthOne = run.frames;
        EXPECT_EQ(run.frames, atDepthOne);
        EXPECT_EQ(run.frames, all);
        const Bytes image = rig.fixture.Image();
        ASSERT_GE(image.size(), content.size());
        EXPECT_TRUE(std::equal(content.begin(), content.end(), image.begin()));
      }
    }
    EXPECT_EQ(rig.driver.PendingTransfers(), 0u);
  }
}

// The frames of the transfers from `first` (from 0) up to `end`, of
// `frames` frames each but the last.
std::uint64_t FramesOf(std::size_t first, std::size_t end, unsigned frames, std::size_t all) {
  return std::min<std::uint64_t>(all, std::uint64_t(end) * frames) -
         std::min<std::uint64_t>(all, std::uint64_t(first) * frames);
}

// A stall at every transfer, with the queue full behind it: the board gets
// every frame before it and none after, and those queued behind it are
// told as not sent (the halted endpoint held them until they were discarded).
TEST(QueuedStream, AStallAtEveryQueuedPositionIsToldTruly) {
  Rig rig;
  const Bytes content = Pattern(63 * 24);
  const std::vector<Bytes> all = StreamOf(content);
  struct Case {
    unsigned frames, queue;
  };
  for (const Case c : {Case{1, 7}, Case{4, 3}, Case{16, 2}}) {
    const std::size_t transfers = (all.size() + c.frames - 1) / c.frames;
    for (std::size_t position = 0; position < transfers; ++position) {
      SCOPED_TRACE(std::to_string(c.frames) + " frames, queue " + std::to_string(c.queue) +
                   ", stall at transfer " + std::to_string(position));
      rig.fixture.StallOut(1, static_cast<unsigned>(position));
      const StreamRun run = Stream(rig.fixture, content, c.frames, c.queue);
      ExpectToldTruly(run, all);
      EXPECT_EQ(run.outcome.frame, position * c.frames + 1);
      EXPECT_EQ(run.frames.size(), position * c.frames);
      const std::size_t behind = std::min<std::size_t>(c.queue - 1, transfers - position - 1);
      EXPECT_EQ(run.outcome.reachedBehind, 0u);
      EXPECT_EQ(run.outcome.mayHaveBehind, 0u);
      EXPECT_EQ(run.outcome.notSentBehind,
                FramesOf(position + 1, position + 1 + behind, c.frames, all.size()));
      EXPECT_EQ(run.failure.error, static_cast<std::uint32_t>(ERROR_GEN_FAILURE));
    }
  }
  EXPECT_EQ(rig.fixture.HeldUrbs(), 0u);
  EXPECT_EQ(rig.driver.PendingTransfers(), 0u);
  EXPECT_EQ(usb::ParkedRequests(), 0u);
}

// Unplugged after every packet of the first transfers in flight: the board
// keeps exactly the packets it got, and the failure and the frames behind it
// agree with them.
TEST(QueuedStream, ARemovalAtEveryQueuedPositionIsToldTruly) {
  const Bytes content = Pattern(63 * 20);
  const std::vector<Bytes> all = StreamOf(content);
  struct Case {
    unsigned frames, queue, packets;
  };
  for (const Case c : {Case{1, 7, 8}, Case{4, 3, 13}}) {
    for (unsigned packets = 1; packets <= c.packets; ++packets) {
      SCOPED_TRACE(std::to_string(c.frames) + " frames, queue " + std::to_string(c.queue) +
                   ", removed after " + std::to_string(packets) + " packets");
      Rig rig;
      rig.fixture.RemoveAfter(packets);
      const StreamRun run = Stream(rig.fixture, content, c.frames, c.queue);
      ExpectToldTruly(run, all);
      EXPECT_EQ(run.frames.size(), packets);
      EXPECT_EQ(run.outcome.frame, packets / c.frames * c.frames + 1);
      EXPECT_EQ(run.failure.transferred, static_cast<std::int32_t>(packets % c.frames * 64));
      EXPECT_EQ(run.failure.error, static_cast<std::uint32_t>(ERROR_DEVICE_NOT_CONNECTED));
      EXPECT_EQ(run.outcome.reachedBehind, 0u);
      EXPECT_EQ(rig.driver.PendingTransfers(), 0u);
    }
  }
}

constexpr unsigned kBatch = 8;

std::vector<std::uint16_t> BatchAddresses() {
  std::vector<std::uint16_t> addresses;
  for (unsigned i = 0; i < kBatch; ++i) addresses.push_back(static_cast<std::uint16_t>(0x40 + i));
  return addresses;
}

// A batch of reads whose answers stop coming at each position: the batch
// gives the answers before it and says where it failed; the answers left
// behind do not reach the next batch, which reads every register anew.
TEST(QueuedBatch, AHeldAnswerAtEveryPositionIsToldAndLeftBehind) {
  Rig rig;
  const std::vector<std::uint16_t> addresses = BatchAddresses();
  std::vector<std::uint8_t> values;
  for (unsigned i = 0; i < kBatch; ++i) {
    values.push_back(static_cast<std::uint8_t>(0x90 + i));
    rig.fixture.SetRegister(addresses[i], values.back());
  }
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  for (unsigned position = 0; position < kBatch; ++position) {
    SCOPED_TRACE("answers held from " + std::to_string(position));
    rig.fixture.HoldInAfter(position);
    board::BatchOutcome outcome;
    {
      // The answer's wait ends 200 ms in, short of the reserve for what follows.
      usb::DeadlineScope bound(usb::kFollowUpReserveMs + 200);
      EXPECT_FALSE(board::ReadRegisters(session, addresses, outcome));
    }
    EXPECT_EQ(outcome.failed, position);
    EXPECT_EQ(outcome.values, std::vector<std::uint8_t>(values.begin(), values.begin() + position));
    EXPECT_EQ(session.failure().direction, board::Direction::In)
        << int(session.failure().problem) << " " << session.failure().error << " "
        << session.failure().timedOut;
    EXPECT_EQ(rig.fixture.HeldUrbs(), 0u);
    rig.fixture.HoldIn(false);
    board::BatchOutcome after;
    ASSERT_TRUE(board::ReadRegisters(session, addresses, after)) << "after the failure";
    EXPECT_EQ(after.values, values);
  }
  session.Close();
  EXPECT_EQ(rig.driver.PendingTransfers(), 0u);
  EXPECT_EQ(usb::ParkedRequests(), 0u);
}

// A batch of writes whose frame stalls at each position: the registers
// before it are written, none after, and each position is told as such.
TEST(QueuedBatch, AStalledWriteAtEveryPositionIsToldTruly) {
  Rig rig;
  const std::vector<std::uint16_t> addresses = BatchAddresses();
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  for (unsigned position = 0; position < kBatch; ++position) {
    SCOPED_TRACE("stall at " + std::to_string(position));
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    for (unsigned i = 0; i < kBatch; ++i) {
      rig.fixture.SetRegister(addresses[i], 0);
      writes.emplace_back(addresses[i], static_cast<std::uint8_t>(position * 16 + i + 1));
    }
    rig.fixture.StallOut(1, position);
    board::BatchOutcome outcome;
    EXPECT_FALSE(board::WriteRegisters(session, writes, outcome));
    EXPECT_EQ(outcome.failed, position);
    ASSERT_EQ(outcome.reach.size(), kBatch);
    for (unsigned i = 0; i < kBatch; ++i) {
      const std::uint8_t got = rig.fixture.Register(addresses[i]);
      if (outcome.reach[i] == usb::Reach::Reached) {
        EXPECT_EQ(got, writes[i].second) << i;
      }
      if (outcome.reach[i] == usb::Reach::NotSent) {
        EXPECT_EQ(got, 0) << i;
      }
      EXPECT_EQ(got, i < position ? writes[i].second : 0) << i;
    }
    EXPECT_EQ(outcome.reach[position], usb::Reach::MayHave);
    EXPECT_EQ(rig.fixture.HeldUrbs(), 0u);
  }
  session.Close();
  EXPECT_EQ(rig.driver.PendingTransfers(), 0u);
}

}  // namespace
