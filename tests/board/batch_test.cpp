/*
 * Runs batches of register reads and writes against an emulated driver and compares them with
 * single operations, frame by frame and value by value. The fault tests make one chosen transfer
 * misbehave, then check what the batch reports for the positions before, at and after it. The last
 * test lets a second thread write to the same board and looks for its frames inside a batch. The
 * driver's logs and faults persist between batches, so the tests clear them around the part they
 * measure.
 */
#include "board/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board/held_answers.h"
#include "sim/emulated_driver.h"
#include "tests/support/scripted_driver.h"
#include "usb/driver_request.h"
#include "usb/overlapped_io.h"

namespace {

using Frame = std::vector<std::uint8_t>;

// More than a batch keeps in flight, so that some are sent only as the
// first come back.
constexpr std::size_t kCount = board::kBatchDepth + 2;

// Makes a register frame comparable with the byte vectors that the driver logs.
Frame FrameOf(const board::RegisterFrame& frame) {
  return Frame(frame.begin(), frame.end());
}

std::vector<std::uint16_t> Addresses() {
  std::vector<std::uint16_t> addresses;
  for (std::size_t i = 0; i < kCount; ++i)
    addresses.push_back(static_cast<std::uint16_t>(0x100 + i));
  return addresses;
}

// These addresses start at 0x200, apart from those that are read from 0x100, so the writes leave
// the expected read values alone. Each write has an address of its own, which makes its frame
// recognizable in the log.
std::vector<std::pair<std::uint16_t, std::uint8_t>> Writes() {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  for (std::size_t i = 0; i < kCount; ++i)
    writes.emplace_back(static_cast<std::uint16_t>(0x200 + i), static_cast<std::uint8_t>(i + 1));
  return writes;
}

class RegisterBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record of answers held is kept outside the session, by device path, so a mark left by
    // one test could otherwise reach the next.
    board::ForgetAnswersHeld();
    // The value is the low byte of three times the address: 0x100 gives 0x00, 0x101 gives 0x03,
    // 0x102 gives 0x06. Neighbours differ, so an answer credited to the wrong position shows.
    for (std::uint16_t address : Addresses())
      driver.SetRegister(0, address, static_cast<std::uint8_t>(address * 3));
  }
  void TearDown() override { board::ForgetAnswersHeld(); }

  // The values of the first `count` addresses. A batch that fails at position k is expected to
  // give Expected(k), which is empty for k = 0.
  std::vector<std::uint8_t> Expected(std::size_t count) {
    std::vector<std::uint8_t> values;
    for (std::size_t i = 0; i < count; ++i)
      values.push_back(static_cast<std::uint8_t>(Addresses()[i] * 3));
    return values;
  }

  // Counts questions and answers alike, from the last ClearLogs on.
  std::size_t DirectTransfers() {
    std::size_t count = 0;
    for (const sim::LoggedRequest& request : driver.Requests())
      count += request.code == usb::DirectTransfer ? 1 : 0;
    return count;
  }

  // Declared before `scope`, which points to it: members are destroyed in reverse order, so the
  // scope ends first.
  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
};

// The three boards of trameursim::attach -profile: full speed with 64-byte
// bulk packets, high speed with 512-byte and with 64-byte ones.
sim::BoardConfig Profile(std::uint32_t speed, std::uint16_t packetSize) {
  sim::BoardConfig config;
  config.answers.speed = speed;
  sim::InterfaceFields fields;
  // Bit 7 of a USB endpoint address is its direction, so 0x01 is OUT and 0x81 is IN; type 2 is
  // bulk.
  fields.endpoints = {{0x01, 2, packetSize, 0}, {0x81, 2, packetSize, 0}};
  config.configurations[0] = sim::MakeConfiguration({fields});
  return config;
}

TEST_F(RegisterBatches, SendTheFramesOfSingleOperationsEachInATransferOfItsOwn) {
  for (const sim::BoardConfig& config : {Profile(1, 64), Profile(2, 512), Profile(2, 64)}) {
    // The board of the round before has to go, so that the new one is found at index 0.
    driver.DetachAll();
    driver.Attach(config);
    // Run again because the register values were set on the board just detached.
    SetUp();
    board::Session session(0, true);
    ASSERT_FALSE(session.failure().failed());
    SCOPED_TRACE(session.device().bulkOutEndpoint->maxPacketSize);

    // Whatever opening the session sent must not count among the frames compared.
    driver.ClearLogs();
    std::vector<std::uint8_t> single;
    for (std::uint16_t address : Addresses()) {
      std::uint8_t value = 0;
      ASSERT_TRUE(session.Read(address, value));
      single.push_back(value);
    }
    for (const auto& write : Writes()) ASSERT_TRUE(session.Write(write.first, write.second));
    const std::vector<sim::Bytes> singleFrames = driver.Frames(0);

    driver.ClearLogs();
    board::BatchOutcome read;
    ASSERT_TRUE(board::ReadRegisters(session, Addresses(), read));
    EXPECT_EQ(DirectTransfers(), 2 * kCount);
    board::BatchOutcome written;
    ASSERT_TRUE(board::WriteRegisters(session, Writes(), written));
    // The log was not cleared after the reads, so this is a running total: two transfers for each
    // read and one for each write. With a kCount of 10 it would go from 20 to 30.
    EXPECT_EQ(DirectTransfers(), 3 * kCount);

    EXPECT_EQ(read.values, single);
    EXPECT_EQ(read.values, Expected(kCount));
    // The log holds the read batch and then the write batch, the order in which the single
    // operations ran, so content and order are both compared.
    EXPECT_EQ(driver.Frames(0), singleFrames);
    for (const auto& write : Writes()) EXPECT_EQ(driver.Register(0, write.first), write.second);
    EXPECT_EQ(written.reach, std::vector<usb::Reach>(kCount, usb::Reach::Reached));
    session.Close();
  }
}

// One way for a transfer to go wrong and the problem it must be reported as. Problem::None means
// that the batch must still succeed.
struct FaultCase {
  const char* name;
  sim::FaultOutcome outcome;
  board::Problem out;  // what the failure is when an OUT has it
  board::Problem in;
};

// Only zero bytes are told apart by direction: a question cut short is a ShortTransfer, an empty
// answer is NoAnswer.
const FaultCase kFaults[] = {
    {"fail", sim::FaultOutcome::Fail, board::Problem::TransferFailed,
     board::Problem::TransferFailed},
    {"status", sim::FaultOutcome::Status, board::Problem::TransferFailed,
     board::Problem::TransferFailed},
    {"zerobytes", sim::FaultOutcome::ZeroBytes, board::Problem::ShortTransfer,
     board::Problem::NoAnswer},
    {"late", sim::FaultOutcome::Late, board::Problem::None, board::Problem::None},
    {"pendabort", sim::FaultOutcome::PendUntilAbort, board::Problem::TransferFailed,
     board::Problem::TransferFailed},
};

// A short wait for what never completes; a late one still comes within it.
void ShortWaits(board::Session& session) {
  session.device().bulkOutEndpoint->timeoutMs = 60;
  session.device().bulkInEndpoint->timeoutMs = 60;
}

// `ordinal` counts the direct transfers from 1. The delay of 10 ms stays well within the 60 ms of
// ShortWaits, which is why a late transfer is expected to succeed.
sim::RequestFault FaultAt(const FaultCase& c, unsigned ordinal) {
  sim::RequestFault fault;
  fault.code = usb::DirectTransfer;
  fault.outcome = c.outcome;
  fault.ordinal = ordinal;
  fault.delayMs = 10;
  return fault;
}

// The first two, the last of those sent at once, the first sent as one
// came back, the last.
constexpr std::size_t kPositions[] = {0, 1, board::kBatchDepth - 1, board::kBatchDepth, kCount - 1};

// Questions and answers go out in turn: the question at position k is the
// (2k + 1)th transfer of the batch, its answer the next.
TEST_F(RegisterBatches, AReadThatFailsAnywhereGivesTheAnswersBeforeItAndShiftsNoLaterOne) {
  // One session serves all the cases, so each failed batch must leave it fit for the next.
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  ShortWaits(session);
  for (const FaultCase& c : kFaults) {
    for (board::Direction direction : {board::Direction::Out, board::Direction::In}) {
      for (std::size_t at : kPositions) {
        SCOPED_TRACE(std::string(c.name) + (direction == board::Direction::Out ? " OUT " : " IN ") +
                     std::to_string(at));
        const board::Problem problem = direction == board::Direction::Out ? c.out : c.in;
        // At position 1 the question is transfer 3 and its answer is transfer 4.
        driver.AddRequestFault(FaultAt(
            c, static_cast<unsigned>(2 * at + (direction == board::Direction::Out ? 1 : 2))));
        board::BatchOutcome outcome;
        const bool done = board::ReadRegisters(session, Addresses(), outcome);
        // Cleared before anything is asserted, so that no fault carries over into the batch that
        // checks recovery.
        driver.ClearFaults();
        ASSERT_EQ(done, problem == board::Problem::None);
        if (done) {
          EXPECT_EQ(outcome.values, Expected(kCount));
        } else {
          EXPECT_EQ(outcome.failed, at);
          EXPECT_EQ(outcome.values, Expected(at));
          EXPECT_EQ(session.failure().problem, problem);
          EXPECT_EQ(session.failure().direction, direction);
          // Only the transfer that pends until it is aborted runs out its wait; the others fail by
          // completing.
          EXPECT_EQ(session.failure().timedOut, c.outcome == sim::FaultOutcome::PendUntilAbort);
        }
        // A failed batch must not leave later transfers in flight, neither with the driver nor
        // parked on this side.
        EXPECT_EQ(driver.PendingRequests(), 0u);
        EXPECT_EQ(usb::ParkedRequests(), 0u);
        // Whatever the board was left holding, the next batch's answers are its own.
        ASSERT_TRUE(board::ReadRegisters(session, Addresses(), outcome));
        EXPECT_EQ(outcome.values, Expected(kCount));
      }
    }
  }
  session.Close();
}

TEST_F(RegisterBatches, AWriteThatFailsAnywhereTellsWhatReachedTheBoardWhatMayHaveAndWhatDidNot) {
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  ShortWaits(session);
  const auto writes = Writes();
  for (const FaultCase& c : kFaults) {
    for (std::size_t at : kPositions) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(at));
      driver.ClearLogs();
      // A write has no answer to wait for, so position k is simply transfer k + 1.
      driver.AddRequestFault(FaultAt(c, static_cast<unsigned>(at + 1)));
      board::BatchOutcome outcome;
      const bool done = board::WriteRegisters(session, writes, outcome);
      driver.ClearFaults();
      ASSERT_EQ(done, c.out == board::Problem::None);
      // The reach has an entry for every position even after a failure, so a caller can tell which
      // writes are in doubt.
      ASSERT_EQ(outcome.reach.size(), kCount);
      std::vector<sim::Bytes> frames = driver.Frames(0);
      if (done) {
        EXPECT_EQ(outcome.reach, std::vector<usb::Reach>(kCount, usb::Reach::Reached));
        EXPECT_EQ(frames.size(), kCount);
        continue;
      }
      EXPECT_EQ(outcome.failed, at);
      EXPECT_EQ(session.failure().problem, c.out);
      // Either NotSent or in doubt is accepted here, since the fault decides which; the walk below
      // holds it against the log.
      EXPECT_NE(outcome.reach[at], usb::Reach::Reached);
      for (std::size_t j = 0; j < at; ++j) EXPECT_EQ(outcome.reach[j], usb::Reach::Reached) << j;
      // Reached: on the board; not sent: not on it; nothing else is there
      // but what may have reached it, in order.
      std::size_t next = 0;
      // Walks the log beside the writes, moving `next` on only at a match. With frames 0 and 2 on
      // the board, position 0 matches, 1 does not and 2 does, so `next` ends at 2, the size of the
      // log. A repeated or reordered frame would stop it short.
      for (std::size_t j = 0; j < kCount; ++j) {
        const Frame frame = FrameOf(board::WriteFrame(writes[j].first, writes[j].second));
        const bool there = next < frames.size() && frames[next] == frame;
        if (there) ++next;
        if (outcome.reach[j] == usb::Reach::Reached) {
          EXPECT_TRUE(there) << j;
        }
        if (outcome.reach[j] == usb::Reach::NotSent) {
          EXPECT_FALSE(there) << j;
        }
      }
      EXPECT_EQ(next, frames.size()) << "a frame on the board that no position accounts for";
      EXPECT_EQ(driver.PendingRequests(), 0u);
      EXPECT_EQ(usb::ParkedRequests(), 0u);
    }
  }
  session.Close();
}

TEST_F(RegisterBatches, WithoutBulkInNothingIsSentAndWithoutBulkOutTheBoardIsMarked) {
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  driver.ClearLogs();
  // Kept so that each endpoint can be put back after being taken away from the open session.
  usb::UsbEndpoint* in = session.device().bulkInEndpoint;
  usb::UsbEndpoint* out = session.device().bulkOutEndpoint;
  board::BatchOutcome outcome;
  session.device().bulkInEndpoint = nullptr;
  EXPECT_FALSE(board::ReadRegisters(session, Addresses(), outcome));
  EXPECT_EQ(session.failure().problem, board::Problem::NoEndpoint);
  EXPECT_EQ(session.failure().direction, board::Direction::In);
  session.device().bulkInEndpoint = in;
  session.device().bulkOutEndpoint = nullptr;
  EXPECT_FALSE(board::ReadRegisters(session, Addresses(), outcome));
  EXPECT_EQ(session.failure().direction, board::Direction::Out);
  EXPECT_FALSE(board::WriteRegisters(session, Writes(), outcome));
  EXPECT_EQ(outcome.reach, std::vector<usb::Reach>(kCount, usb::Reach::NotSent));
  session.device().bulkOutEndpoint = out;
  EXPECT_TRUE(board::TakeAnswerHeld(session.device().devicePath));
  // Covers all three refused batches, as the log was cleared before the first.
  EXPECT_EQ(DirectTransfers(), 0u);
  session.Close();
}

// One hold spans the batch: another thread's frame never comes between a
// question and its answer, nor anywhere inside the batch.
TEST_F(RegisterBatches, NoOtherThreadsFrameComesInsideABatch) {
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  // Both sessions give the board up between operations; otherwise the two threads could not take
  // turns on it.
  session.HoldPerOperation();
  board::Session other(0, true);
  ASSERT_FALSE(other.failure().failed());
  other.HoldPerOperation();
  // Every transfer completes a little late, so that a batch lasts.
  sim::RequestFault late;
  late.code = usb::DirectTransfer;
  late.outcome = sim::FaultOutcome::Late;
  late.delayMs = 1;
  // With a count of 0 and no ordinal, the fault stays on for every transfer.
  late.count = 0;
  driver.AddRequestFault(late);
  driver.ClearLogs();

  std::atomic<bool> stop{false};
  // The address lies outside both ranges the batches use, so this frame cannot be mistaken for one
  // of theirs.
  const board::RegisterFrame foreign = board::WriteFrame(0x7777, 0x77);
  std::thread writer([&] {
    while (!stop) other.Send(foreign.data(), 4);
  });
  for (int round = 0; round < 5; ++round) {
    board::BatchOutcome outcome;
    // EXPECT and not ASSERT, which would return from the test with the writer still running;
    // destroying a joinable std::thread terminates the process.
    EXPECT_TRUE(board::ReadRegisters(session, Addresses(), outcome));
    EXPECT_EQ(outcome.values, Expected(kCount));
  }
  stop = true;
  // Joined before the log is read and before `other` is closed, as the writer uses both the driver
  // and that session.
  writer.join();
  driver.ClearFaults();

  // The other thread's frames come only between whole batches.
  std::size_t ours = 0;
  for (const sim::Bytes& frame : driver.Frames(0)) {
    if (frame == FrameOf(foreign)) {
      // With a kCount of 10, a foreign frame may come after 0, 10 or 20 of ours; one after 13
      // leaves a remainder of 3 and fails.
      EXPECT_EQ(ours % kCount, 0u) << "a frame inside a batch after " << ours;
    } else {
      ++ours;
    }
  }
  // Each read puts one frame in this log, its question, so five rounds give five times kCount.
  EXPECT_EQ(ours, 5 * kCount);
  other.Close();
  session.Close();
}

}  // namespace
