// The emulator keeps each endpoint's transfers in order: one behind a held,
// late or waiting transfer waits in the driver and is carried out after it;
// whatever ends the waiting ones without their turn carries nothing out. And
// the clock of a host that tells what it has heard: transfers in flight go
// beside each other, a host that waits for each costs what it cost before.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "sim/bus_time.h"
#include "tests/sim/sim_calls.h"

namespace {

using namespace simtest;
using sim::FaultOutcome;
using sim::RequestFault;

Bytes Frame(std::uint8_t tag) {
  Bytes frame(64, 0);
  frame[0] = 0xA5;
  frame[1] = tag;
  return frame;
}

std::vector<Bytes> Frames(std::initializer_list<std::uint8_t> tags) {
  std::vector<Bytes> frames;
  for (std::uint8_t tag : tags) frames.push_back(Frame(tag));
  return frames;
}

RequestFault FirstOut(FaultOutcome outcome) {
  RequestFault fault;
  fault.code = kBufferedTransfer;
  fault.outcome = outcome;
  fault.delayMs = 50;
  return fault;
}

class Order : public ::testing::Test {
 public:
  sim::EmulatedDriver driver;
  winapi::FileId file = OpenFirst(driver);
  std::vector<std::unique_ptr<Call>> calls;

  Call& Out(std::uint8_t tag, winapi::FileId on = 0) {
    calls.push_back(std::make_unique<Call>(kBufferedTransfer, BufferedBulk(0x01, Frame(tag))));
    return calls.back()->On(driver, on == 0 ? file : on);
  }
  void Abort(std::uint8_t endpoint) {
    Call abort(kAbortEndpoint, Bytes{endpoint});
    abort.On(driver, file);
    ASSERT_TRUE(abort.done());
  }
  ~Order() override {
    if (file != 0) driver.Close(file);
    EXPECT_EQ(driver.PendingRequests(), 0u);
  }
};

// The first OUT is held by its fault; the two behind it wait, carried out
// only when it completes, in their order.
TEST_F(Order, TransfersBehindAHeldOneGoAfterItInTheirOrder) {
  const struct {
    const char* what;
    FaultOutcome outcome;
    std::function<void(Order&)> release;
    std::vector<Bytes> before;  // the board's frames while the first is held
    std::vector<Bytes> after;
    DWORD firstError;
  } cases[] = {
      {"late", FaultOutcome::Late, [](Order& o) { ASSERT_TRUE(o.calls[0]->WaitDone()); },
       Frames({1}), Frames({1, 2, 3}), 0},
      {"pend, cancelled",
       FaultOutcome::PendUntilAbort,
       [](Order& o) { o.calls[0]->request()->Cancel(); },
       {},
       Frames({2, 3}),
       ERROR_OPERATION_ABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver.ClearFaults();
    driver.ClearLogs();
    calls.clear();
    driver.AddRequestFault(FirstOut(c.outcome));
    Out(1);
    Out(2);
    Out(3);
    EXPECT_FALSE(calls[1]->done());
    EXPECT_FALSE(calls[2]->done());
    EXPECT_EQ(driver.Frames(0), c.before);
    EXPECT_EQ(driver.PendingRequests(), 3u);
    c.release(*this);
    ASSERT_TRUE(calls[2]->WaitDone());
    EXPECT_EQ(calls[0]->error(), c.firstError);
    EXPECT_EQ(calls[1]->error(), 0u);
    EXPECT_EQ(calls[2]->error(), 0u);
    EXPECT_EQ(calls[2]->bytes(), 38u + 64u);
    EXPECT_EQ(driver.Frames(0), c.after);
  }
}

// Whatever ends the waiting transfers before their turn carries none of them
// out, and gives each the error and status words of a pending request.
TEST_F(Order, WhatEndsTheWaitingOnesCarriesNothingOut) {
  const struct {
    const char* what;
    FaultOutcome outcome;
    std::function<void(Order&)> end;
    DWORD error;
    std::uint32_t requestStatus;
  } cases[] = {
      {"an abort of the endpoint", FaultOutcome::PendUntilAbort, [](Order& o) { o.Abort(0x01); },
       ERROR_OPERATION_ABORTED, driverside::kRequestStatusCancelled},
      {"an abort behind a never", FaultOutcome::Never, [](Order& o) { o.Abort(0x01); },
       ERROR_OPERATION_ABORTED, driverside::kRequestStatusCancelled},
      // Every request named marked before any routine runs, as CancelIoEx does.
      {"CancelIoEx of all three", FaultOutcome::PendUntilAbort,
       [](Order& o) {
         std::vector<std::function<void()>> routines;
         for (const auto& call : o.calls) routines.push_back(call->request()->MarkCancelled());
         for (const auto& routine : routines)
           if (routine) routine();
       },
       ERROR_OPERATION_ABORTED, driverside::kRequestStatusCancelled},
      {"close", FaultOutcome::Never,
       [](Order& o) {
         EXPECT_EQ(o.driver.Close(o.file), 0u);
         o.file = OpenFirst(o.driver);
       },
       ERROR_OPERATION_ABORTED, driverside::kRequestStatusCancelled},
      {"detach", FaultOutcome::PendUntilAbort,
       [](Order& o) {
         EXPECT_TRUE(o.driver.Detach(1));
         o.driver.Attach();
       },
       ERROR_DEVICE_NOT_CONNECTED, driverside::kRequestStatusGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver.Reset();
    file = OpenFirst(driver);
    calls.clear();
    driver.AddRequestFault(FirstOut(c.outcome));
    Out(1);
    Out(2);
    Out(3);
    c.end(*this);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(calls[i]->done());
      EXPECT_EQ(calls[i]->error(), c.error);
      EXPECT_EQ(calls[i]->requestStatus(), c.requestStatus);
    }
    EXPECT_TRUE(driver.Frames(0).empty());
    if (!calls[0]->done()) {  // a never: only a close ends it
      EXPECT_EQ(driver.Close(file), 0u);
      EXPECT_EQ(calls[0]->error(), ERROR_OPERATION_ABORTED);
      file = OpenFirst(driver);
    }
  }
}

// A cancelled one behind leaves the rest in their places; a transfer behind
// another file's held one goes once that file closes; another endpoint, and
// a request that is not a transfer, never wait.
TEST_F(Order, OnlyTheSameEndpointWaitsAndEachWaitsForItsOwnTurn) {
  driver.AddRequestFault(FirstOut(FaultOutcome::PendUntilAbort));
  const winapi::FileId other = OpenFirst(driver);
  Out(1);
  Out(2, other);
  Out(3, other);
  calls[1]->request()->Cancel();
  EXPECT_EQ(calls[1]->error(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(calls[2]->done());
  Call version(kDriverVersion, Bytes(4, 0));
  version.On(driver, other);
  EXPECT_TRUE(version.done());
  driver.QueueIn(0, driver.WithBoard(0, [](sim::Board& b) { return b.answerEndpoint(); }), {7});
  const std::uint8_t answers =
      driver.WithBoard(0, [](sim::Board& b) { return b.answerEndpoint(); });
  Call in(kBufferedTransfer, BufferedBulk(answers, Bytes(1)));
  in.On(driver, other);
  ASSERT_TRUE(in.done());
  EXPECT_EQ(in.error(), 0u);
  EXPECT_TRUE(driver.Frames(0).empty());
  EXPECT_EQ(driver.Close(file), 0u);
  file = 0;
  ASSERT_TRUE(calls[2]->done());
  EXPECT_EQ(calls[2]->error(), 0u);
  EXPECT_EQ(driver.Frames(0), Frames({3}));
  EXPECT_EQ(driver.Close(other), 0u);
}

// An IN behind a held one does not take the board's answer before it: the
// answer waits for its turn.
TEST_F(Order, AnInBehindAHeldOneTakesNoAnswerBeforeIt) {
  const std::uint8_t answers =
      driver.WithBoard(0, [](sim::Board& b) { return b.answerEndpoint(); });
  RequestFault held;
  held.code = kBufferedTransfer;
  held.outcome = FaultOutcome::PendUntilAbort;
  driver.AddRequestFault(held);
  Call first(kBufferedTransfer, BufferedBulk(answers, Bytes(1)));
  Call second(kBufferedTransfer, BufferedBulk(answers, Bytes(1)));
  first.On(driver, file);
  second.On(driver, file);
  driver.QueueIn(0, answers, {0x5A});
  EXPECT_FALSE(second.done());
  first.request()->Cancel();
  EXPECT_EQ(first.error(), ERROR_OPERATION_ABORTED);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.error(), 0u);
  EXPECT_EQ(second.block().at(38), 0x5A);
}

// ---- The host's time.

using sim::bus::kFrameNs;
using sim::bus::kMicroframeNs;

struct Clocked {
  std::uint64_t ns;
  std::uint64_t waited;
};

// Sends `count` OUT frames of 64 bytes on a fresh full-speed board, each
// heard (when the driver is told) before the next when `wait`; a query
// before the third, a control read before the fifth.
Clocked Stream(bool told, bool wait, int count) {
  sim::EmulatedDriver driver(false);
  sim::BoardConfig config;
  config.answers.speed = 1;
  driver.Attach(config);
  if (told) driver.HostTellsHearing();
  const winapi::FileId file = OpenFirst(driver);
  std::vector<std::unique_ptr<Call>> sent;
  auto hear = [&](const Call& call) {
    if (told) driver.Heard(file, *call.request());
  };
  for (int i = 0; i < count; ++i) {
    if (i == 2) {
      Call speed(kDeviceSpeed, Bytes(4));
      speed.On(driver, file);
      hear(speed);
    }
    if (i == 4) {
      Call descriptor(kControlRequest, DescriptorRead(1, 0, 18));
      descriptor.On(driver, file);
      hear(descriptor);
    }
    sent.push_back(std::make_unique<Call>(kBufferedTransfer,
                                          BufferedBulk(0x01, Bytes(64 * (i % 3 + 1), 0xA5))));
    sent.back()->On(driver, file);
    if (wait) hear(*sent.back());
  }
  const sim::BusFigures f = driver.BusTime(0, false);
  driver.Close(file);
  return {f.nanoseconds, f.waitedNanoseconds};
}

TEST(HostTime, AHostThatWaitsForEachCostsWhatAnUntoldDriverCharges) {
  for (int count : {1, 2, 5}) {
    SCOPED_TRACE(count);
    const Clocked untold = Stream(false, true, count);
    const Clocked waited = Stream(true, true, count);
    EXPECT_EQ(waited.ns, untold.ns);
    EXPECT_EQ(waited.waited, untold.waited);
  }
}

// Three one-packet transfers sent before any is heard share a (micro)frame;
// the host that heard the first sends the next at the following one.
TEST(HostTime, TransfersInFlightShareAFrameAndAHeardOneStartsTheNext) {
  for (std::uint32_t speed : {1u, 2u}) {
    SCOPED_TRACE(speed);
    const std::uint64_t frame = speed == 2 ? kMicroframeNs : kFrameNs;
    sim::EmulatedDriver driver(false);
    sim::BoardConfig config;
    config.answers.speed = speed;
    driver.Attach(config);
    EXPECT_FALSE(driver.HostHeard());
    driver.HostTellsHearing();
    EXPECT_TRUE(driver.HostHeard());
    const winapi::FileId file = OpenFirst(driver);
    driver.BusTime(0, true);
    std::vector<std::unique_ptr<Call>> sent;
    auto send = [&] {
      sent.push_back(std::make_unique<Call>(kBufferedTransfer, BufferedBulk(0x01, Frame(1))));
      sent.back()->On(driver, file);
      ASSERT_TRUE(sent.back()->done());
    };
    for (int i = 0; i < 3; ++i) send();
    EXPECT_EQ(driver.BusTime(0, false).nanoseconds, frame);
    driver.Heard(file, *sent[0]->request());
    driver.Heard(file, *sent[0]->request());  // once is what counts
    send();
    EXPECT_EQ(driver.BusTime(0, false).nanoseconds, 2 * frame);
    // Heard after the clock was reset, a transfer of the old count moves nothing.
    driver.BusTime(0, true);
    driver.Heard(file, *sent[3]->request());
    send();
    EXPECT_EQ(driver.BusTime(0, false).nanoseconds, frame);
    driver.Close(file);
  }
}

}  // namespace
