// The modelled bus time: each sequence of requests costs what the named
// constants say, at both speeds; the (micro)frame scheduling gives a
// one-packet transfer the assumed range; the driver charges the requests it
// serves to the board they reach.
#include "sim/bus_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "tests/sim/sim_calls.h"

namespace {

using namespace simtest;
using namespace sim::bus;
using sim::BusClock;
using sim::BusFigures;
using sim::PipeKind;

// Speed codes used in two places: handed to a BusClock, and put in a board's answers so that the
// driver's clock for that board runs at the same speed.
constexpr std::uint32_t kHigh = 2;
constexpr std::uint32_t kFull = 1;
constexpr std::uint64_t F = kFrameNs;
constexpr std::uint64_t M = kMicroframeNs;

// Rounds `ns` up to the start of a (micro)frame of `frame` ns.
constexpr std::uint64_t Up(std::uint64_t ns, std::uint64_t frame) {
  // The integer division drops the remainder, so adding `frame - 1` first moves a time inside a
  // frame to the next start and leaves a time already on a start where it is: Up(250, 100) is 300,
  // and so is Up(300, 100). `frame` must not be zero.
  return (ns + frame - 1) / frame * frame;
}
// The number of (micro)frames that hold `packets`, a part-filled one counting whole: 19 packets at
// 19 a frame take (19 + 18) / 19 = 1, and 20 take 38 / 19 = 2. Zero packets give 0, so the row for
// a zero-length transfer, which still costs one packet, states its cost directly.
constexpr std::uint64_t Frames(std::uint64_t packets, std::uint64_t perFrame) {
  return (packets + perFrame - 1) / perFrame;
}

TEST(BusTimeTest, EachSequenceCostsWhatItsConstantsSay) {
  using Step = std::function<void(BusClock&)>;
  const Step control = [](BusClock& c) { c.Control(); };
  const Step query = [](BusClock& c) { c.Query(); };
  auto bulk = [](std::size_t packets, std::size_t size = 64) {
    return Step([=](BusClock& c) { c.Transfer(PipeKind::Bulk, packets, size); });
  };
  // Sent while the transfer before it was still pending.
  auto beside = [](std::size_t packets) {
    return Step([=](BusClock& c) { c.Transfer(PipeKind::Bulk, packets, 64, 1, true); });
  };
  const struct {
    const char* name;
    std::uint32_t speed;
    std::vector<Step> steps;
    std::uint64_t ns;
    std::uint64_t waited;
    std::uint64_t bulkPackets;
  } cases[] = {
      {"a control transfer, high speed", kHigh, {control}, kHighSpeedControlNs, 0, 0},
      {"a control transfer, full speed", kFull, {control}, kFullSpeedControlNs, 0, 0},
      {"an enumeration and an open",
       kHigh,
       {[](BusClock& c) { c.Enumeration(); }, [](BusClock& c) { c.Open(); }},
       kEnumerationNs + kOpenNs,
       0,
       0},
      {"a query", kFull, {query}, kQueryNs, 0, 0},
      {"one packet at a microframe's start", kHigh, {bulk(1)}, M, 0, 1},
      {"one packet at a frame's start", kFull, {bulk(1)}, F, 0, 1},
      {"two back to back, high speed", kHigh, {bulk(1), bulk(1)}, 2 * M, 0, 2},
      {"two back to back, full speed", kFull, {bulk(1), bulk(1)}, 2 * F, 0, 2},
      {"after a query, the next microframe", kHigh, {query, bulk(1)}, 2 * M, M - kQueryNs, 1},
      {"after a query, the next frame", kFull, {query, bulk(1)}, 2 * F, F - kQueryNs, 1},
      {"after a control transfer, high speed",
       kHigh,
       {control, bulk(1)},
       Up(kHighSpeedControlNs, M) + M,
       Up(kHighSpeedControlNs, M) - kHighSpeedControlNs,
       1},
      {"after a control transfer, full speed",
       kFull,
       {control, bulk(1)},
       Up(kFullSpeedControlNs, F) + F,
       Up(kFullSpeedControlNs, F) - kFullSpeedControlNs,
       1},
      {"a microframe full", kHigh, {bulk(kHighSpeedBulkPacketsPerMicroframe)}, M, 0, 63},
      {"one packet past a microframe",
       kHigh,
       {bulk(64)},
       Frames(64, kHighSpeedBulkPacketsPerMicroframe) * M,
       0,
       64},
      {"a frame full", kFull, {bulk(kFullSpeedBulkPacketsPerFrame)}, F, 0, 19},
      {"one packet past a frame", kFull, {bulk(20)}, 2 * F, 0, 20},
      {"4 KiB, full speed",
       kFull,
       {bulk(64)},
       Frames(64, kFullSpeedBulkPacketsPerFrame) * F,
       0,
       64},
      {"eight 512-byte packets in one microframe", kHigh, {bulk(8, 512)}, M, 0, 8},
      {"a short last packet takes a whole place", kHigh, {bulk(2, 40)}, M, 0, 2},
      {"a zero-length transfer is one packet", kHigh, {bulk(0)}, M, 0, 1},
      {"a register read in one open device, high speed",
       kHigh,
       {query, bulk(1), bulk(1)},
       3 * M,
       M - kQueryNs,
       2},
      {"an answer asked for beside its question, high speed", kHigh, {bulk(1), beside(1)}, M, 0, 2},
      {"an answer asked for beside its question, full speed", kFull, {bulk(1), beside(1)}, F, 0, 2},
      {"beside a full frame, the next one", kFull, {bulk(19), beside(1)}, 2 * F, 0, 20},
      {"beside what fills a frame, over into the next", kFull, {bulk(18), beside(3)}, 2 * F, 0, 21},
      {"beside, after a query", kHigh, {query, bulk(1), beside(1)}, 2 * M, M - kQueryNs, 2},
      {"beside nothing clocked yet, as any transfer", kHigh, {beside(1)}, M, 0, 1},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    BusClock clock(one.speed);
    for (const Step& step : one.steps) step(clock);
    const BusFigures& f = clock.figures();
    EXPECT_EQ(f.nanoseconds, one.ns);
    EXPECT_EQ(f.waitedNanoseconds, one.waited);
    EXPECT_EQ(f.bulkPackets, one.bulkPackets);
  }
}

// Per speed and packet size, the bulk packets of the standard's tables fill
// one (micro)frame and one more takes the next; a short last packet goes in
// what is left of it by its length, its bytes and a transaction's overhead.
TEST(BusTimeTest, BulkPacketsFillAFrameAsTheTransactionTablesSay) {
  const struct {
    std::uint32_t speed;
    std::size_t size;
    std::size_t perFrame;  // Table 5-9 (full speed), Table 5-10 (high speed)
  } tables[] = {
      {kFull, 8, 71},  {kFull, 32, 33},  {kFull, 64, 19},
      {kHigh, 64, 63}, {kHigh, 256, 24}, {kHigh, 512, 13},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(testing::Message() << "speed " << t.speed << ", " << t.size << " bytes");
    const std::uint64_t frame = t.speed == kHigh ? M : F;
    const std::uint64_t room = t.speed == kHigh ? 7500 : 1500;
    const std::uint64_t overhead = t.speed == kHigh ? 55 : 13;
    struct Case {
      std::size_t packets, bytes;
      std::uint64_t frames;
    };
    std::vector<Case> cases = {
        {t.perFrame, t.perFrame * t.size, 1},
        {t.perFrame + 1, (t.perFrame + 1) * t.size, 2},
        {2 * t.perFrame, 2 * t.perFrame * t.size, 2},
        {1, 1, 1},
    };
    // What is left of a full (micro)frame, where it has room for a short
    // packet of `left` bytes: it fits there, one byte more does not.
    const std::uint64_t rest = room - t.perFrame * (overhead + t.size);
    ASSERT_LT(rest, overhead + t.size);
    const std::size_t left = rest >= overhead ? static_cast<std::size_t>(rest - overhead) : 0;
    if (rest >= overhead) {
      cases.push_back({t.perFrame + 1, t.perFrame * t.size + left, 1});
      cases.push_back({t.perFrame + 1, t.perFrame * t.size + left + 1, 2});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.packets << " packets, " << c.bytes << " bytes");
      BusClock clock(t.speed);
      clock.Transfer(PipeKind::Bulk, c.packets, t.size, 1, false, c.bytes);
      EXPECT_EQ(clock.figures().nanoseconds, c.frames * frame);
      EXPECT_EQ(clock.figures().bulkPackets, c.packets);
    }
    if (rest < overhead) continue;
    // Queued behind the full (micro)frame, a transfer of that short packet
    // goes in it; the next, of one byte, in the next (micro)frame.
    BusClock clock(t.speed);
    clock.Transfer(PipeKind::Bulk, t.perFrame, t.size);
    clock.Transfer(PipeKind::Bulk, 1, t.size, 1, true, left);
    EXPECT_EQ(clock.figures().nanoseconds, frame);
    clock.Transfer(PipeKind::Bulk, 1, t.size, 1, true, 1);
    EXPECT_EQ(clock.figures().nanoseconds, 2 * frame);
  }
}

// One clock serves all three transfers, so each expected time is a running total: three packets at
// one a microframe give 3 * M, three more at three a microframe add one M, and two isochronous
// packets add two. Each transfer ends on a boundary, so no waiting enters the sums.
TEST(BusTimeTest, InterruptAndIsochronousPipesTakeTheirTransactionsPerFrame) {
  BusClock clock(kHigh);
  clock.Transfer(PipeKind::Interrupt, 3, 64);
  EXPECT_EQ(clock.figures().nanoseconds, 3 * M);
  clock.Transfer(PipeKind::Interrupt, 3, 1024, 3);  // high bandwidth: three a microframe
  EXPECT_EQ(clock.figures().nanoseconds, 4 * M);
  clock.Transfer(PipeKind::Isochronous, 2, 1023);
  EXPECT_EQ(clock.figures().nanoseconds, 6 * M);
  EXPECT_EQ(clock.figures().interruptPackets, 6u);
  EXPECT_EQ(clock.figures().isochronousPackets, 2u);
  EXPECT_EQ(clock.figures().transfers, 3u);
  EXPECT_EQ(clock.figures().bulkPackets, 0u);
}

// Started at each phase a query reaches within one (micro)frame, a one-packet
// transfer costs one (micro)frame at its start and up to two after it: the
// assumed range, its mean the assumed central value within one query's step.
TEST(BusTimeTest, TheFrameScheduleGivesAOnePacketTransferTheAssumedRange) {
  const struct {
    std::uint32_t speed;
    std::uint64_t frame;
    std::uint64_t central;
  } speeds[] = {{kHigh, M, kHighSpeedOnePacketNs}, {kFull, F, kFullSpeedOnePacketNs}};
  for (const auto& s : speeds) {
    SCOPED_TRACE(s.speed);
    std::vector<std::uint64_t> costs;
    // Stops short of a whole frame, since queries that filled it exactly would bring the clock
    // back to a frame start and count that phase twice.
    for (std::uint64_t queries = 0; queries * kQueryNs < s.frame; ++queries) {
      BusClock clock(s.speed);
      for (std::uint64_t i = 0; i < queries; ++i) clock.Query();
      // Taken after the queries, so that their own time is left out and just the wait they cause
      // is charged to the transfer.
      const std::uint64_t before = clock.figures().nanoseconds;
      clock.Transfer(PipeKind::Bulk, 1, 64);
      costs.push_back(clock.figures().nanoseconds - before);
    }
    EXPECT_EQ(*std::min_element(costs.begin(), costs.end()), s.frame);
    // The dearest phase is one query after a frame start: the transfer waits frame - kQueryNs,
    // then takes a frame. Later phases wait less, and the phase with no query is the minimum
    // checked above.
    EXPECT_EQ(*std::max_element(costs.begin(), costs.end()), 2 * s.frame - kQueryNs);
    std::uint64_t sum = 0;
    for (std::uint64_t cost : costs) sum += cost;
    const double mean = static_cast<double>(sum) / static_cast<double>(costs.size());
    // For a frame four queries long the costs, in queries, would be 4, 7, 6 and 5, with a mean of
    // 5.5 where one and a half frames is 6. Sampling in whole queries causes that gap, so the
    // tolerance is one query.
    EXPECT_NEAR(mean, static_cast<double>(s.central), static_cast<double>(kQueryNs));
  }
}

TEST(BusTimeTest, InPacketsEndAtAShortOrZeroLengthPacket) {
  const struct {
    // A full packet does not end a transfer unless it fills the buffer: 64 bytes of 64 is one
    // packet, but 64 of 128 needs a zero-length packet after it, so two. 100 of 128 is 64 and then
    // a short 36. A packet size of 0 must give one packet rather than a division by zero.
    std::size_t moved, length, packetSize, packets;
  } cases[] = {
      {1, 1, 64, 1},     {0, 64, 64, 1},    {64, 64, 64, 1}, {64, 128, 64, 2},
      {100, 128, 64, 2}, {128, 128, 64, 2}, {0, 0, 64, 1},   {5, 64, 0, 1},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(testing::Message() << one.moved << " of " << one.length);
    EXPECT_EQ(sim::InPackets(one.moved, one.length, one.packetSize), one.packets);
  }
}

// The address goes high byte first: 0x0010 becomes FE 00 00 10.
Bytes RegisterRead(std::uint16_t address) {
  return {0xFE, 0x00, static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address & 0xFF)};
}

// The requests of an open device, served by the driver, charged to its board.
TEST(BusTimeTest, TheDriverChargesWhatItServesToItsBoard) {
  for (std::uint32_t speed : {kHigh, kFull}) {
    SCOPED_TRACE(speed);
    const std::uint64_t frame = speed == kHigh ? M : F;
    const std::uint64_t perFrame =
        speed == kHigh ? kHighSpeedBulkPacketsPerMicroframe : kFullSpeedBulkPacketsPerFrame;
    const std::uint64_t controlNs = speed == kHigh ? kHighSpeedControlNs : kFullSpeedControlNs;
    sim::EmulatedDriver driver(false);
    sim::BoardConfig config;
    config.answers.speed = speed;
    const unsigned board = driver.Attach(config);
    const unsigned other = driver.Attach();
    const winapi::FileId file = OpenFirst(driver);

    BusFigures f = driver.BusTime(board, true);
    EXPECT_EQ(f.speed, speed);
    EXPECT_EQ(f.frameNanoseconds, frame);
    EXPECT_EQ(f.bulkPacketsPerFrame, perFrame);
    EXPECT_EQ(f.enumerations, 1u);
    EXPECT_EQ(f.opens, 1u);
    EXPECT_EQ(f.nanoseconds, kEnumerationNs + kOpenNs);
    EXPECT_EQ(driver.BusTime(other, false).enumerations, 1u);  // listed too, never opened
    EXPECT_EQ(driver.BusTime(other, false).opens, 0u);
    EXPECT_EQ(driver.BusTime(board, false).nanoseconds, 0u);  // the reading reset it

    // A register read, a query, 4 KiB of configuration frames, a descriptor.
    const std::uint8_t answers =
        driver.WithBoard(board, [](sim::Board& b) { return b.answerEndpoint(); });
    Call write(kBufferedTransfer, BufferedBulk(0x01, RegisterRead(0x10)));
    Call read(kBufferedTransfer, BufferedBulk(answers, Bytes(1)));
    Call query(kDeviceSpeed, Bytes(4));
    Bytes frames(4096);
    for (std::size_t i = 0; i < frames.size(); i += 64) frames[i] = 0xA5;
    Call stream(kBufferedTransfer, BufferedBulk(0x01, frames));
    Call descriptor(kControlRequest, DescriptorRead(1, 0, 18));
    for (Call* call : {&write, &read, &query, &stream, &descriptor}) {
      call->On(driver, file);
      ASSERT_TRUE(call->done());
      ASSERT_EQ(call->error(), 0u);
    }
    f = driver.BusTime(board, false);
    const std::uint64_t streamStart = Up(2 * frame + kQueryNs, frame);
    EXPECT_EQ(f.nanoseconds, streamStart + Frames(64, perFrame) * frame + controlNs);
    EXPECT_EQ(f.waitedNanoseconds, streamStart - 2 * frame - kQueryNs);
    EXPECT_EQ(f.queries, 1u);
    EXPECT_EQ(f.controls, 1u);
    EXPECT_EQ(f.transfers, 3u);
    EXPECT_EQ(f.bulkPackets, 1u + 1u + 64u);
    EXPECT_EQ(driver.BusTime(other, false).nanoseconds, kEnumerationNs);

    // A read whose answer is asked for while its question is still pending
    // (completed late, as a real driver completes every transfer) takes one
    // (micro)frame, not two; the next read, sent after, waits for its own.
    sim::RequestFault late;
    late.code = kBufferedTransfer;
    late.outcome = sim::FaultOutcome::Late;
    late.delayMs = 20;
    driver.AddRequestFault(late);
    driver.BusTime(board, true);
    Call pendingWrite(kBufferedTransfer, BufferedBulk(0x01, RegisterRead(0x10)));
    Call besideRead(kBufferedTransfer, BufferedBulk(answers, Bytes(1)));
    pendingWrite.On(driver, file);
    besideRead.On(driver, file);
    EXPECT_FALSE(pendingWrite.done());
    ASSERT_TRUE(besideRead.done());
    ASSERT_TRUE(pendingWrite.WaitDone());
    EXPECT_EQ(driver.BusTime(board, false).nanoseconds, frame);
    Call nextWrite(kBufferedTransfer, BufferedBulk(0x01, RegisterRead(0x10)));
    Call nextRead(kBufferedTransfer, BufferedBulk(answers, Bytes(1)));
    nextWrite.On(driver, file);
    nextRead.On(driver, file);
    ASSERT_TRUE(nextWrite.done() && nextRead.done());
    EXPECT_EQ(driver.BusTime(board, false).nanoseconds, 3 * frame);

    // A transfer cut after 10 packets costs the 10 that went.
    sim::RequestFault cut;
    cut.outcome = sim::FaultOutcome::AfterPackets;
    cut.packets = 10;
    driver.AddRequestFault(cut);
    driver.BusTime(board, true);
    Call cutStream(kBufferedTransfer, BufferedBulk(0x01, frames));
    cutStream.On(driver, file);
    f = driver.BusTime(board, false);
    EXPECT_EQ(f.bulkPackets, 10u);
    EXPECT_EQ(f.nanoseconds, Frames(10, perFrame) * frame);

    driver.Close(file);
    EXPECT_TRUE(driver.Detach(board));
    EXPECT_THROW(driver.BusTime(board, false), std::invalid_argument);
    driver.Reset();
    EXPECT_EQ(driver.BusTime(0, false).nanoseconds, 0u);
  }
}

}  // namespace
