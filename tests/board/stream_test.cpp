/*
 * Checks how configuration data is cut into frames, grouped into transfers and sent to an emulated
 * board. A byte source feeds the stream, hooks watch or stop it, and the outcome is compared with
 * the frames the driver received, StreamOf giving the expected ones. The first frame carries no
 * content and each full data frame carries 63 bytes, which is why counts of frames and of bytes
 * differ by one step throughout. The end of the file covers the watch that notes SIGINT, which
 * must give the earlier handler back.
 */
#include "board/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "board/byte_source.h"
#include "board/exchanges.h"
#include "board/frame_reader.h"
#include "board/interruption.h"
#include "driverside/request_decoding.h"
#include "sim/emulated_driver.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"

namespace {

using sim::Bytes;

using support::MemorySource;
using support::Pattern;
using support::StreamOf;

// Each frame is written whole: what was done to the last one (a driver that
// writes into the buffer it is handed) shows in none after it.
TEST(FrameReader, WritesEveryFrameWholeWhateverBecameOfTheLastOne) {
  // The sizes lie around 63, the content bytes of one frame: nothing, one short of a frame,
  // exactly one, one over, and several frames with a remainder.
  for (std::size_t size : {0u, 62u, 63u, 64u, 200u}) {
    SCOPED_TRACE(size);
    Bytes content = Pattern(size, 5, 3);
    MemorySource source(content, size);
    board::FrameReader reader(source);
    board::ConfigurationFrame frame;
    std::vector<Bytes> frames;
    while (reader.Next(frame) == board::FrameReader::Frame) {
      frames.emplace_back(frame.begin(), frame.end());
      // Spoils the buffer after the copy was taken, so a byte that the reader relied on from the
      // frame before would appear as 0xEE in the next one.
      frame.fill(0xEE);
    }
    EXPECT_EQ(frames, StreamOf(content));
    EXPECT_EQ(reader.read(), size);
  }
}

// The driver is declared before the scope that points at it, so it is destroyed after the scope
// has ended.
class Streams : public ::testing::Test {
 protected:
  support::ScratchFolder scratch{"stream"};
  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
};

using Report = std::pair<std::uint64_t, std::uint64_t>;

// The announced size is only a forecast. Whatever it says, the stream sends what the source really
// holds, and the outcome and the last report give that amount as both sent and total.
TEST_F(Streams, TheTotalFollowsWhatIsReadWhenTheSizeWasWrong) {
  struct Case {
    const char* name;
    std::size_t held;
    std::uint64_t announced;
  };
  const Case cases[] = {
      {"grown", 3000, 100},
      {"grown from empty", 130, 0},
      {"shrunk", 100, 3000},
      {"shrunk to nothing", 0, 3000},
      {"unknown size", 700, board::UnknownSize},
      {"right", 700, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one driver, so its logs are emptied to leave only the frames of the current
    // stream.
    driver.ClearLogs();
    Bytes content = Pattern(c.held, 5, 3);
    MemorySource source(content, c.announced);
    std::vector<Report> reports;
    board::StreamHooks hooks;
    hooks.progress = [&](std::uint64_t sent, std::uint64_t total) {
      reports.emplace_back(sent, total);
      return true;
    };
    board::Session session(0, true);
    board::StreamOutcome outcome = board::StreamConfiguration(session, source, hooks);
    session.Close();

    EXPECT_EQ(outcome.status, board::StreamOutcome::Sent);
    EXPECT_EQ(outcome.sent, c.held);
    EXPECT_EQ(outcome.total, c.held);
    EXPECT_EQ(driver.Frames(0), StreamOf(content));
    // An assertion rather than an expectation, because front() and back() on an empty list would
    // be undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().first, 0u);
    EXPECT_EQ(reports.back(), Report(c.held, c.held));
    // In the grown cases the content passes the announced size, for example 130 bytes against 0.
    // The total has to rise along with the count, or a caller would show more than 100 %.
    for (const Report& r : reports) EXPECT_LE(r.first, r.second) << r.first << " of " << r.second;
  }
}

TEST_F(Streams, AStreamInsideAnotherToTheSameBoardIsRefusedWithNothingSent) {
  unsigned second = driver.Attach(sim::BoardConfig{});  // index 1
  Bytes outer = Pattern(630, 5, 3);
  Bytes inner = Pattern(100, 5, 3);
  std::string innerPath = scratch.Write("inner.bin", inner);
  MemorySource source(outer, outer.size());

  // Each starting value differs from the one expected below, so a callback that never reached its
  // inner streams would fail the test.
  int oldInner = -1;
  board::StreamOutcome::Status sameBoard = board::StreamOutcome::Sent;
  board::StreamOutcome::Status otherBoard = board::StreamOutcome::Nested;
  board::StreamHooks hooks;
  hooks.progress = [&](std::uint64_t sent, std::uint64_t) {
    // The inner streams start in the middle of the outer one, after its first data frame, when 63
    // bytes have been sent.
    if (sent != 63) return true;
    oldInner = board::EnvoyerFichierPS(innerPath);
    MemorySource again(inner, inner.size());
    // This session is on the thread that already has the board, so the lock lets it in. What
    // refuses the stream is the claim of the outer one, hence Nested and not Busy.
    board::Session same(0, true);
    sameBoard = board::StreamConfiguration(same, again, {}).status;
    same.Close();
    MemorySource elsewhere(inner, inner.size());
    // The claim is per board: a stream to index 1 goes through while the one to index 0 is still
    // running.
    board::Session other(1, true);
    otherBoard = board::StreamConfiguration(other, elsewhere, {}).status;
    other.Close();
    return true;
  };
  board::Session session(0, true);
  board::StreamOutcome outcome = board::StreamConfiguration(session, source, hooks);
  session.Close();

  EXPECT_EQ(outcome.status, board::StreamOutcome::Sent);
  EXPECT_EQ(oldInner, 1);
  EXPECT_EQ(sameBoard, board::StreamOutcome::Nested);
  EXPECT_EQ(otherBoard, board::StreamOutcome::Sent);
  // The outer frames are complete and in order, with nothing of the two refused streams between
  // them.
  EXPECT_EQ(driver.Frames(0), StreamOf(outer));
  EXPECT_EQ(driver.Frames(second), StreamOf(inner));

  // The claim ends with its stream.
  driver.ClearLogs();
  EXPECT_EQ(board::EnvoyerFichierPS(innerPath), 0);
  EXPECT_EQ(driver.Frames(0), StreamOf(inner));
}

TEST_F(Streams, AnInterruptionStopsBeforeTheNextDataFrame) {
  Bytes content = Pattern(630, 5, 3);
  for (std::size_t after : {1u, 2u, 11u}) {
    SCOPED_TRACE(after);
    driver.ClearLogs();
    MemorySource source(content, content.size());
    board::StreamHooks hooks;
    std::size_t asked = 0;
    // Asks to stop once the board has received the wanted number of frames. The limit of 100
    // questions ends the stream even if that number is never reached.
    hooks.interrupted = [&] { return driver.Frames(0).size() >= after || ++asked > 100; };
    board::Session session(0, true);
    board::StreamOutcome outcome = board::StreamConfiguration(session, source, hooks);
    session.Close();

    std::vector<Bytes> all = StreamOf(content);
    std::vector<Bytes> sent(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(after));
    EXPECT_EQ(driver.Frames(0), sent);
    // The first frame has no content, so stopping after 1, 2 or 11 frames means 0, 63 or 630 bytes
    // sent.
    EXPECT_EQ(outcome.sent, 63 * (after - 1));
    // After 11 frames all 630 bytes are out, yet the twelfth frame is still missing, so the status
    // is Interrupted and not Sent.
    EXPECT_EQ(outcome.status,
              after < all.size() ? board::StreamOutcome::Interrupted : board::StreamOutcome::Sent);
  }
}

// With 5 frames to a transfer the question comes before each transfer but
// the first: a stop leaves whole transfers sent.
TEST_F(Streams, AnInterruptionStopsBeforeTheNextTransfer) {
  Bytes content = Pattern(630, 5, 3);
  std::vector<Bytes> all = StreamOf(content);  // 12 frames
  for (std::size_t after : {1u, 5u, 6u, 12u}) {
    SCOPED_TRACE(after);
    driver.ClearLogs();
    MemorySource source(content, content.size());
    board::StreamHooks hooks;
    hooks.interrupted = [&] { return driver.Frames(0).size() >= after; };
    board::Session session(0, true);
    board::StreamOutcome outcome = board::StreamConfiguration(session, source, hooks, 5);
    session.Close();

    // Rounds up to whole transfers of 5 frames, but no further than the stream: 1 and 5 give 5, 6
    // gives 10, and 12 gives 15, cut to 12.
    const std::size_t whole = std::min<std::size_t>((after + 4) / 5 * 5, all.size());
    EXPECT_EQ(driver.Frames(0),
              std::vector<Bytes>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(whole)));
    EXPECT_EQ(outcome.frames, whole);
    // With 12 the last transfer has gone before the stop could be noticed, so nothing was cut off
    // and the status is Sent.
    EXPECT_EQ(outcome.status,
              whole < all.size() ? board::StreamOutcome::Interrupted : board::StreamOutcome::Sent);
  }
}

// Told after each transfer: the bytes of the frames sent so far and the
// total, the frames already on the board; the transfers stay as they are.
TEST_F(Streams, TheCountsAfterEachTransferAreToldWithoutChangingTheTransfers) {
  Bytes content = Pattern(630, 5, 3);  // 12 frames: 5 + 5 + 2 at 5 to a transfer
  std::vector<Bytes> all = StreamOf(content);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  std::vector<std::size_t> onBoard;
  MemorySource source(content, content.size());
  board::StreamHooks hooks;
  hooks.carried = [&](std::uint64_t sent, std::uint64_t total) {
    told.emplace_back(sent, total);
    // Read inside the hook, the driver's own count shows that the transfer was complete before the
    // hook was called, and not merely about to be made.
    onBoard.push_back(driver.Frames(0).size());
  };
  board::Session session(0, true);
  board::StreamOutcome outcome = board::StreamConfiguration(session, source, hooks, 5);
  session.Close();

  using Told = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The first transfer holds the opening frame and 4 data frames, 252 bytes. The second adds 5
  // data frames for 567, and the last brings the remaining 63; its other frame has no content.
  EXPECT_EQ(told, (Told{{4 * 63, 630}, {9 * 63, 630}, {630, 630}}));
  EXPECT_EQ(onBoard, (std::vector<std::size_t>{5, 10, 12}));
  EXPECT_EQ(driver.Frames(0), all);
  EXPECT_EQ(outcome.status, board::StreamOutcome::Sent);
}

// A source whose reads fail once `good` bytes were read.
class FailingSource : public board::ByteSource {
 public:
  // good must not be larger than the number of bytes, as Read checks its range against good alone.
  FailingSource(Bytes bytes, std::size_t good) : bytes_(std::move(bytes)), good_(good) {}
  std::size_t Read(std::uint8_t* into, std::size_t length) override {
    // A read that would pass the limit fails as a whole: it copies nothing and sets the error. The
    // 0 it returns means a failure only together with error(), since 0 bytes without an error is
    // the end of the data.
    if (at_ + length > good_) {
      error_ = EIO;
      return 0;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), length, into);
    at_ += length;
    return length;
  }
  int error() const override { return error_; }
  // Announces the full length although the reads stop earlier, as with a file that becomes
  // unreadable part of the way through.
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t good_;
  std::size_t at_ = 0;
  int error_ = 0;
};

// Whatever the frames to a transfer, the frames read before a failed read
// reach the board, and the transfers are as long as asked.
TEST_F(Streams, ManyFramesToATransferSendTheFramesReadBeforeAFailedRead) {
  Bytes content = Pattern(6300, 5, 3);
  std::vector<Bytes> all = StreamOf(content);
  // Covers single frames, a number that does not divide the 71 frames, and 2000, which is more
  // than the stream has.
  for (unsigned frames : {1u, 3u, 64u, 2000u}) {
    SCOPED_TRACE(frames);
    driver.ClearLogs();
    // Seventy data frames can be read before the failure; with the opening frame that makes the 71
    // expected below.
    FailingSource source(content, 63 * 70);
    board::Session session(0, true);
    board::StreamOutcome outcome = board::StreamConfiguration(session, source, {}, frames);
    session.Close();

    EXPECT_EQ(outcome.status, board::StreamOutcome::ReadFailed);
    EXPECT_EQ(outcome.error, EIO);
    EXPECT_EQ(outcome.frames, 71u);
    EXPECT_EQ(outcome.sent, 63u * 70);
    EXPECT_EQ(driver.Frames(0), std::vector<Bytes>(all.begin(), all.begin() + 71));
    std::vector<std::size_t> lengths;
    // Opening a session makes other requests too, so only the direct transfers are measured.
    for (const sim::LoggedRequest& request : driver.Requests())
      if (driverside::DecodeCode(request.code) == driverside::Operation::DirectTransfer)
        lengths.push_back(request.bytes);
    // A request for more frames than the limit is cut to the limit, not refused.
    const std::size_t per = std::min(frames, board::kMostFramesPerTransfer);
    // Full transfers first, then what is left, at 64 bytes a frame: 71 frames by 3 are 23
    // transfers of 192 bytes and one of 128.
    std::vector<std::size_t> expected;
    for (std::size_t left = 71; left > 0; left -= std::min(left, per))
      expected.push_back(64 * std::min(left, per));
    EXPECT_EQ(lengths, expected);
  }
}

// A signal handler may write this type without a data race with the code it interrupts.
std::sig_atomic_t mine = 0;
void Mine(int) {
  mine = 1;
}

TEST(SigintWatch, NotesSigintAndGivesThePreviousHandlerBack) {
  // Puts a known handler in place, so that the test can tell whether the watch gives it back, and
  // keeps the one that was there before.
  auto before = std::signal(SIGINT, Mine);
  {
    board::SigintWatch watch;
    EXPECT_FALSE(board::SigintWatch::Raised());
    std::raise(SIGINT);
    std::raise(SIGINT);  // still noted where a handler is reset on delivery
    EXPECT_TRUE(board::SigintWatch::Raised());
  }
  // While the watch was in place it took both signals, and none of them reached the earlier
  // handler.
  EXPECT_EQ(mine, 0);
  std::raise(SIGINT);
  EXPECT_EQ(mine, 1);
  {
    // A new watch starts clear, even though the one before it had noted a signal.
    board::SigintWatch again;
    EXPECT_FALSE(board::SigintWatch::Raised());
  }
  // signal() returns the handler it replaces, so this one call checks that the second watch gave
  // Mine back and also restores the handler from before the test.
  EXPECT_EQ(std::signal(SIGINT, before), Mine);
}

}  // namespace
