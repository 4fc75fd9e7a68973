// Steering built from the list of operations: the same calls made on one
// emulator directly and on another through the control channel's client and
// dispatch give the same answers; what a call throws arrives as thrown; a
// call whose bytes do not fit is refused; the relay runs each call through
// its host's guard.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/channel/client.h"
#include "sim/channel/serve.h"
#include "sim/emulator_steering.h"
#include "sim/relay.h"
#include "tests/sim/sim_calls.h"

namespace {

using namespace simtest;

// Every field holds a different non-zero value, so a GUID field that the channel drops, swaps or
// cuts short shows up when the attached board's summary is compared with this constant.
constexpr GUID kOtherGuid = {0x1234abcd, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// One emulator steered directly, one over the channel.
struct Ends {
  sim::EmulatedDriver directDriver;
  sim::EmulatedDriver servedDriver;
  // With a null guard the relay makes each call straight away, which makes this the plain
  // reference that the channel is held against.
  sim::Relay<sim::EmulatorSteering> direct{sim::EmulatorSteering(directDriver), nullptr};
  sim::EmulatorSteering served{servedDriver};
  channel::Client client{[this](const channel::Bytes& call) {
    return channel::Serve(served, call.data(), call.size());
  }};
};

// What one run of every operation showed.
struct Seen {
  unsigned id = 0;
  std::vector<unsigned> boards;
  sim::BoardSummary summary;
  std::uint8_t registerValue = 0;
  std::uint8_t version = 0;
  unsigned pendingBefore = 0, pendingAfter = 0, openFiles = 0;
  std::vector<Bytes> frames, framesCleared;
  Bytes image;
  std::vector<sim::LoggedRequest> requests;
  // Starts as true, the opposite of the expected answer, so a run that never stores the second
  // detach fails the check.
  bool detached = false, detachedAgain = true;
  winapi::Census census;
  sim::BusFigures busTime, busTimeReset;
};

// Makes the same calls in the same order on whichever Control it is given and keeps every answer
// for the caller to compare. `driver` must be the emulator that `control` steers: files are opened
// and requests sent on it directly, while their effects are read back through `control`. The order
// is part of the test, since ids, pending counts, logs and bus time all depend on what came
// before.
Seen RunEveryOperation(sim::Control& control, sim::EmulatedDriver& driver) {
  Seen seen;
  control.Reset();
  sim::BoardConfig config;
  config.path = "\\\\?\\usb#vid_1234&pid_5678#channel";
  config.classGuid = kOtherGuid;
  config.answers.driverVersion = 0x01050400;
  config.answers.deviceName = "channel board";
  config.answers.alternateSetting = 2;
  seen.id = control.Attach(config);
  seen.boards = control.Boards();
  seen.summary = control.Summary(seen.id);
  control.SetRegister(seen.id, 0x1234, 0xAB);
  seen.registerValue = control.Register(seen.id, 0x1234);
  control.SetBoardVersion(seen.id, 0x56);
  seen.version = control.BoardVersion(seen.id);

  // Requests on the first board through the driver contract.
  winapi::FileId file = OpenFirst(driver);
  Call frame(kBufferedTransfer, BufferedBulk(0x01, {0xFD, 0x10, 0x00, 42}));
  frame.On(driver, file);
  const std::uint8_t answers = control.Summary(0).answerEndpoint;
  Call in(kBufferedTransfer, BufferedBulk(answers, Bytes(1)));
  // No answer is queued yet, so this read stays pending and the count taken next is 1. The one
  // byte queued after it completes the read, and the count falls to 0. `in` has to live until
  // then.
  in.On(driver, file);
  seen.pendingBefore = control.PendingRequests();
  control.QueueIn(0, answers, {7});
  seen.pendingAfter = control.PendingRequests();
  sim::RequestFault fault;
  fault.code = kBufferedTransfer;
  fault.error = ERROR_NOT_FOUND;
  // Armed only after the first two requests, so it strikes the next buffered transfer: the frame
  // ending in 43 fails and never joins the frames of board 0.
  control.AddRequestFault(fault);
  Call failed(kBufferedTransfer, BufferedBulk(0x01, {0xFD, 0x11, 0x00, 43}));
  failed.On(driver, file);
  // These three faults only have to make the trip through `control`. They are cleared before
  // anything enumerates or opens again, so they do not change the rest of the run.
  control.FailEnumeration(1, ERROR_NO_MORE_ITEMS, false);
  control.FailDetail(0, ERROR_ACCESS_DENIED);
  control.FailCalls(sim::CallFault::Open, ERROR_ACCESS_DENIED, 1);
  control.ClearFaults();

  seen.frames = control.Frames(0);
  seen.image = control.Image(0);
  seen.requests = control.Requests();
  // Read while `file` is still open, so the answer is 1; after the Close below it would no longer
  // count that file.
  seen.openFiles = control.OpenFiles();
  seen.census = control.Census();
  // The first reading also resets the figures, so the second, with nothing sent in between, must
  // show zero nanoseconds. Swapping the two flags would make both readings the same.
  seen.busTime = control.BusTime(0, true);
  seen.busTimeReset = control.BusTime(0, false);
  // Frames, image and requests have to be read before this; the frames read after it show that the
  // log was emptied.
  control.ClearLogs();
  seen.framesCleared = control.Frames(0);
  driver.Close(file);
  // Detached twice on purpose: the first call finds the board and answers true, the second finds
  // none and answers false.
  seen.detached = control.Detach(seen.id);
  seen.detachedAgain = control.Detach(seen.id);
  return seen;
}

TEST(ChannelTest, EveryOperationAnswersAsTheDirectCallDoes) {
  Ends ends;
  const Seen direct = RunEveryOperation(ends.direct, ends.directDriver);
  const Seen remote = RunEveryOperation(ends.client, ends.servedDriver);

  // The direct run did what the calls say, so that equal runs mean something.
  EXPECT_EQ(direct.boards, (std::vector<unsigned>{1, direct.id}));
  EXPECT_EQ(direct.summary.path, "\\\\?\\usb#vid_1234&pid_5678#channel");
  EXPECT_EQ(direct.summary.alternateSetting, 2);
  EXPECT_EQ(direct.registerValue, 0xAB);
  EXPECT_EQ(direct.version, 0x56);
  EXPECT_EQ(direct.pendingBefore, 1u);
  EXPECT_EQ(direct.pendingAfter, 0u);
  EXPECT_EQ(direct.frames, (std::vector<Bytes>{{0xFD, 0x10, 0x00, 42}}));
  // The frame, the read and the failed frame. An assertion, because the next line indexes the
  // third entry.
  ASSERT_EQ(direct.requests.size(), 3u);
  EXPECT_EQ(direct.requests[2].error, static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(direct.openFiles, 1u);
  EXPECT_TRUE(direct.framesCleared.empty());
  EXPECT_TRUE(direct.detached);
  EXPECT_FALSE(direct.detachedAgain);
  EXPECT_EQ(direct.busTime.opens, 1u);
  EXPECT_EQ(direct.busTime.bulkPackets, 2u);  // the failed transfer went nowhere
  EXPECT_GT(direct.busTime.nanoseconds, 0u);
  EXPECT_EQ(direct.busTimeReset.nanoseconds, 0u);

  EXPECT_EQ(remote.id, direct.id);
  EXPECT_EQ(remote.boards, direct.boards);
  EXPECT_EQ(remote.summary.id, direct.summary.id);
  EXPECT_EQ(remote.summary.path, direct.summary.path);
  // Compared as raw bytes, which is sound because a GUID has no padding: 4 + 2 + 2 + 8 bytes.
  EXPECT_EQ(std::memcmp(&remote.summary.classGuid, &kOtherGuid, sizeof(GUID)), 0);
  EXPECT_EQ(remote.summary.alternateSetting, direct.summary.alternateSetting);
  EXPECT_EQ(remote.summary.resets, direct.summary.resets);
  EXPECT_EQ(remote.summary.answerEndpoint, direct.summary.answerEndpoint);
  EXPECT_EQ(remote.registerValue, direct.registerValue);
  EXPECT_EQ(remote.version, direct.version);
  EXPECT_EQ(remote.pendingBefore, direct.pendingBefore);
  EXPECT_EQ(remote.pendingAfter, direct.pendingAfter);
  EXPECT_EQ(remote.openFiles, direct.openFiles);
  EXPECT_EQ(remote.frames, direct.frames);
  EXPECT_EQ(remote.framesCleared, direct.framesCleared);
  EXPECT_EQ(remote.image, direct.image);
  // Stops the test on a difference in length, as the loop indexes both lists by the length of the
  // direct one.
  ASSERT_EQ(remote.requests.size(), direct.requests.size());
  for (std::size_t i = 0; i < direct.requests.size(); ++i) {
    const sim::LoggedRequest& a = direct.requests[i];
    const sim::LoggedRequest& b = remote.requests[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(b.sequence, a.sequence);
    EXPECT_EQ(b.boardId, a.boardId);
    EXPECT_EQ(b.file, a.file);
    EXPECT_EQ(b.code, a.code);
    EXPECT_EQ(b.input, a.input);
    EXPECT_EQ(b.outputSize, a.outputSize);
    EXPECT_EQ(b.overlapped, a.overlapped);
    EXPECT_EQ(b.pending, a.pending);
    EXPECT_EQ(b.error, a.error);
    EXPECT_EQ(b.bytes, a.bytes);
    EXPECT_EQ(b.requestStatus, a.requestStatus);
    EXPECT_EQ(b.transferStatus, a.transferStatus);
  }
  EXPECT_EQ(remote.detached, direct.detached);
  EXPECT_EQ(remote.detachedAgain, direct.detachedAgain);
  EXPECT_EQ(remote.census.handles, direct.census.handles);
  for (const auto& pair : {std::make_pair(direct.busTime, remote.busTime),
                           std::make_pair(direct.busTimeReset, remote.busTimeReset)}) {
    const sim::BusFigures& a = pair.first;
    const sim::BusFigures& b = pair.second;
    EXPECT_EQ(b.speed, a.speed);
    EXPECT_EQ(b.frameNanoseconds, a.frameNanoseconds);
    EXPECT_EQ(b.bulkPacketsPerFrame, a.bulkPacketsPerFrame);
    EXPECT_EQ(b.nanoseconds, a.nanoseconds);
    EXPECT_EQ(b.waitedNanoseconds, a.waitedNanoseconds);
    EXPECT_EQ(b.enumerations, a.enumerations);
    EXPECT_EQ(b.opens, a.opens);
    EXPECT_EQ(b.queries, a.queries);
    EXPECT_EQ(b.controls, a.controls);
    EXPECT_EQ(b.transfers, a.transfers);
    EXPECT_EQ(b.bulkPackets, a.bulkPackets);
    EXPECT_EQ(b.interruptPackets, a.interruptPackets);
    EXPECT_EQ(b.isochronousPackets, a.isochronousPackets);
  }
  EXPECT_EQ(ends.client.Version(), sim::kControlVersion);
}

// What a call threw where it ran, as the caller sees it: the class, the
// text and, for a refusal, its code.
struct Thrown {
  std::string kind;
  std::string text;
  std::vector<std::string> code;
};

// Handlers are tried from the top, so Refused comes first to keep its code, whatever base class it
// has. An exception of another type passes through and fails the test; a call that returns gives
// "nothing".
Thrown Catch(const std::function<void()>& call) {
  try {
    call();
  } catch (const sim::Refused& refused) {
    return {"refused", refused.what(), refused.code()};
  } catch (const std::invalid_argument& error) {
    return {"invalid argument", error.what(), {}};
  } catch (const std::runtime_error& error) {
    return {"runtime error", error.what(), {}};
  }
  return {"nothing", "", {}};
}

TEST(ChannelTest, WhatACallThrowsArrivesAsThrown) {
  Ends ends;
  const struct {
    const char* name;
    std::function<void(sim::Control&)> call;
    const char* kind;
  } cases[] = {
      {"no such board", [](sim::Control& c) { c.Register(99, 0); }, "invalid argument"},
      {"no such board's bus time", [](sim::Control& c) { c.BusTime(99, false); },
       "invalid argument"},
      {"the platform's own call",
       [](sim::Control& c) { c.FailCalls(sim::CallFault::Unregister, ERROR_GEN_FAILURE, 1); },
       "refused"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const Thrown direct = Catch([&] { one.call(ends.direct); });
    const Thrown remote = Catch([&] { one.call(ends.client); });
    // Checking the direct run against the named kind first keeps two calls that both threw nothing
    // from passing as equal.
    EXPECT_EQ(direct.kind, one.kind);
    EXPECT_EQ(remote.kind, direct.kind);
    EXPECT_EQ(remote.text, direct.text);
    EXPECT_EQ(remote.code, direct.code);
  }
  EXPECT_EQ(Catch([&] { ends.client.FailCalls(sim::CallFault::CreateEvent, 0, 1); }).code,
            (std::vector<std::string>{"UNSUPPORTED", "createevent"}));
}

TEST(ChannelTest, BytesThatDoNotFitAnOperationAreRefused) {
  sim::EmulatedDriver driver;
  sim::EmulatorSteering steering(driver);
  // Begins a call with its operation id. Plain `auto` returns the Writer by value, so the cases
  // can go on appending arguments after the temporary is gone.
  auto call = [](channel::Operation operation) {
    return channel::Writer().U32(static_cast<std::uint32_t>(operation));
  };
  const struct {
    const char* name;
    channel::Bytes bytes;
  } cases[] = {
      {"no operation id", {}},
      {"an id of no operation", channel::Writer().U32(9999).bytes()},
      {"an argument missing", call(channel::Operation::Register).U64(0).bytes()},
      {"a byte past the arguments", call(channel::Operation::Detach).U64(1).U8(0).bytes()},
      {"an address past 16 bits", call(channel::Operation::Register).U64(0).U64(0x10000).bytes()},
      {"no such call fault", call(channel::Operation::FailCalls).U32(99).U64(1).U64(1).bytes()},
      {"a cut board", call(channel::Operation::Attach).U32(3).U8(1).bytes()},
      {"a flag past a boolean", call(channel::Operation::BusTime).U64(0).U64(2).bytes()},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    EXPECT_THROW(channel::Serve(steering, one.bytes.data(), one.bytes.size()), std::out_of_range);
  }
  EXPECT_EQ(driver.Boards().size(), 1u);  // nothing attached, nothing detached
}

// The guard that the relay runs each call through: counts, or refuses.
int guarded = 0;
bool refuse = false;
void Guard(const std::function<void()>& call) {
  // Counted before the refusal, so a refused call counts too. The throw comes before `call()`,
  // which is what keeps the operation from running.
  ++guarded;
  if (refuse) throw sim::Busy("held");
  call();
}

TEST(ChannelTest, TheRelayRunsEachCallThroughItsGuard) {
  sim::EmulatedDriver driver;
  sim::Relay<sim::EmulatorSteering> relay(sim::EmulatorSteering(driver), Guard);
  // Both variables outlive a test, so they are set here rather than trusted to hold their first
  // values, for instance when tests are repeated in one process.
  guarded = 0;
  refuse = false;
  relay.SetRegister(0, 0x20, 9);
  EXPECT_EQ(relay.Register(0, 0x20), 9);
  EXPECT_EQ(guarded, 2);
  refuse = true;
  EXPECT_THROW(relay.SetRegister(0, 0x20, 10), sim::Busy);
  refuse = false;
  // Read from the driver itself, past the relay and its guard; had the refused call run, the
  // register would hold 10.
  EXPECT_EQ(driver.Register(0, 0x20), 9);  // the refused call did nothing
}

}  // namespace
