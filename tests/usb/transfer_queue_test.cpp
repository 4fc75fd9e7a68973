// Transfers in flight on one endpoint (usb::TransferQueue): the device gets
// them in the order they were sent, whatever the depth; Take gives them back
// oldest first; a fault at any queued position is told for each transfer as
// reached, may have or not sent, and that agrees with what the device got;
// the deadline stops what it leaves no time for; a withdrawal settles every
// request against one bound; and nothing is left with the driver after it.
// The faults run on a scripted endpoint that carries its requests in order,
// and on the emulated driver and board.
#include "usb/transfer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driverside/status_words.h"
#include "sim/emulated_driver.h"
#include "tests/support/scripted_driver.h"
#include "usb/deadline.h"
#include "usb/driver_request.h"
#include "usb/overlapped_io.h"
#include "usb/usb_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using usb::Reach;
using usb::Taken;
using usb::TransferQueue;
using winapi::IoRequestPtr;

constexpr std::size_t kFrameSize = 64;
constexpr std::uint8_t kOut = 0x01;
const std::array<std::uint8_t, 7> kBulkOut = {7, 5, kOut, 2, 64, 0, 0};

// What the scripted endpoint does with one transfer.
enum class Act {
  Ok,         // carried and completed whole
  Fail,       // completed at once with an error, not carried
  Status,     // completed at once with failed status words, not carried
  Zero,       // carried, 0 bytes reported
  Late,       // carried, completed a while later; those behind it wait
  PendAbort,  // held until the endpoint is aborted or the request cancelled
  Never,      // held whatever happens, until the file closes
};

const char* NameOf(Act act) {
  switch (act) {
    case Act::Ok:
      return "ok";
    case Act::Fail:
      return "fail";
    case Act::Status:
      return "status";
    case Act::Zero:
      return "zero";
    case Act::Late:
      return "late";
    case Act::PendAbort:
      return "pendabort";
    case Act::Never:
      return "never";
  }
  return "?";
}

void PutStatus(const IoRequestPtr& request, std::uint32_t requestStatus,
               std::uint32_t transferStatus) {
  auto* record = static_cast<std::uint8_t*>(request->input());
  for (int i = 0; i < 4; ++i) {
    record[14 + i] = static_cast<std::uint8_t>(requestStatus >> (8 * i));
    record[18 + i] = static_cast<std::uint8_t>(transferStatus >> (8 * i));
  }
}

// A bulk OUT endpoint that carries its requests one after the other in the
// order they arrive, each as its position in `script` says (Ok past its end).
// An abort ends every request still waiting except those held for good.
class ScriptedBus {
 public:
  explicit ScriptedBus(support::ScriptedDriver& driver) : driver_(driver) {
    driver.onIoControl = [this](const IoRequestPtr& request) { Arrive(request); };
  }
  ~ScriptedBus() {
    for (std::thread& thread : late_) thread.join();
  }

  std::vector<Act> script;
  unsigned lateMs = 20;

  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  unsigned Transfers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }
  unsigned Aborts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborts_;
  }

 private:
  struct Item {
    IoRequestPtr request;
    Act act;
  };

  void Arrive(const IoRequestPtr& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request->code() == usb::AbortEndpoint) {
      ++aborts_;
      AbortLocked();
      request->Complete(0, 0);
      return;
    }
    if (request->code() != usb::DirectTransfer) {
      request->Complete(ERROR_INVALID_FUNCTION, 0);
      return;
    }
    const Act act = arrived_ < script.size() ? script[arrived_] : Act::Ok;
    ++arrived_;
    // The file's close completes whatever is still held.
    driver_.Keep(request);
    if (act == Act::PendAbort) {
      request->SetCancelRoutine([this, request] {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if (it->request != request) continue;
          const bool head = it == waiting_.begin();
          Cancel(request);
          waiting_.erase(it);
          if (head) busy_ = false;
          PumpLocked();
          return;
        }
      });
    }
    waiting_.push_back({request, act});
    PumpLocked();
  }

  static void Cancel(const IoRequestPtr& request) {
    PutStatus(request, driverside::kRequestStatusCancelled, driverside::kTransferStatusCancelled);
    request->Complete(ERROR_OPERATION_ABORTED, 0);
  }

  void Carry(const IoRequestPtr& request) {
    auto* data = static_cast<const std::uint8_t*>(request->output());
    received_.emplace_back(data, data + request->outputSize());
  }

  void PumpLocked() {
    while (!busy_ && !waiting_.empty()) {
      Item item = waiting_.front();
      const IoRequestPtr& request = item.request;
      switch (item.act) {
        case Act::Ok:
          Carry(request);
          request->Complete(0, request->outputSize());
          break;
        case Act::Fail:
          PutStatus(request, driverside::kRequestStatusFailed, driverside::kTransferStatusStall);
          request->Complete(ERROR_GEN_FAILURE, 0);
          break;
        case Act::Status:
          PutStatus(request, driverside::kRequestStatusFailed, driverside::kTransferStatusStall);
          request->Complete(0, 0);
          break;
        case Act::Zero:
          Carry(request);
          request->Complete(0, 0);
          break;
        case Act::Late:
          Carry(request);
          busy_ = true;
          late_.emplace_back([this, request] {
            std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
            std::lock_guard<std::mutex> lock(mutex_);
            request->Complete(0, request->outputSize());
            waiting_.pop_front();
            busy_ = false;
            PumpLocked();
          });
          return;
        case Act::PendAbort:
        case Act::Never:
          busy_ = true;
          return;
      }
      waiting_.pop_front();
    }
  }

  void AbortLocked() {
    // A late one is on the bus already and completes of itself; one held for
    // good stays held; the rest end without being carried.
    if (!waiting_.empty() && waiting_.front().act == Act::Late) return;
    std::deque<Item> kept;
    for (Item& item : waiting_) {
      if (item.act == Act::Never) {
        kept.push_back(item);
      } else {
        Cancel(item.request);
      }
    }
    waiting_.swap(kept);
    busy_ = !waiting_.empty();
  }

  support::ScriptedDriver& driver_;
  std::mutex mutex_;
  std::deque<Item> waiting_;
  bool busy_ = false;
  std::vector<Bytes> received_;
  std::vector<std::thread> late_;
  unsigned arrived_ = 0;
  unsigned aborts_ = 0;
};

Bytes FrameOf(unsigned index) {
  Bytes frame(kFrameSize);
  for (std::size_t i = 0; i < kFrameSize; ++i) frame[i] = static_cast<std::uint8_t>(index * 7 + i);
  return frame;
}

// Sends `count` frames through a queue of `depth`, taking the oldest back
// whenever it is full; at the first failure the rest are withdrawn and the
// frames not yet sent are dropped. Gives every outcome, oldest first.
std::vector<Taken> SendAll(usb::UsbEndpoint& endpoint, unsigned depth, unsigned count,
                           std::vector<Bytes>& frames) {
  frames.clear();
  for (unsigned i = 0; i < count; ++i) frames.push_back(FrameOf(i));
  std::vector<Taken> taken;
  TransferQueue queue(endpoint, depth);
  unsigned next = 0;
  while (next < count || !queue.Empty()) {
    if (next < count && !queue.Full()) {
      queue.Send(frames[next].data(), static_cast<std::int32_t>(kFrameSize), next);
      ++next;
      continue;
    }
    Taken oldest = queue.Take();
    const bool whole = oldest.reach == Reach::Reached;
    taken.push_back(oldest);
    if (!whole) {
      for (const Taken& rest : queue.Withdraw()) taken.push_back(rest);
      break;
    }
  }
  return taken;
}

// The check that the reports agree with the device: it got the frames in
// the order they were sent, possibly with gaps only where a report allows
// one; every frame called reached is among them, none called not sent is,
// and the tags come back oldest first.
void ExpectTold(const std::vector<Taken>& taken, const std::vector<Bytes>& frames,
                const std::vector<Bytes>& received) {
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].tag, i) << "taken out of order";
  std::size_t at = 0;
  for (const Taken& t : taken) {
    const Bytes& frame = frames[t.tag];
    const bool there = at < received.size() && received[at] == frame;
    if (there) ++at;
    switch (t.reach) {
      case Reach::Reached:
        EXPECT_TRUE(there) << "frame " << t.tag << " told as reached, not received in its place";
        EXPECT_TRUE(t.outcome.done);
        EXPECT_EQ(t.outcome.count, t.length);
        break;
      case Reach::NotSent:
        EXPECT_FALSE(there) << "frame " << t.tag << " told as not sent, yet received";
        EXPECT_FALSE(t.outcome.done);
        break;
      case Reach::MayHave:
        EXPECT_FALSE(t.outcome.done && t.outcome.count == t.length);
        break;
    }
  }
  EXPECT_EQ(at, received.size()) << "the device got frames out of order or never sent";
}

class QueueScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.classGuid = usb::DefaultInterfaceClassGuid;
    driver.interfaces.entries = {{"\\\\?\\usb#board"}};
    handle = CreateFileA("\\\\?\\usb#board", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    endpoint = std::make_unique<usb::BulkEndpoint>(handle, kBulkOut.data());
    endpoint->timeoutMs = 50;
  }
  void TearDown() override {
    endpoint.reset();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    winapi::SetWaitTimeDivisor(1);
  }

  std::size_t Pending() { return winapi::CurrentCensus().pending; }

  support::ScriptedDriver driver;
  support::DriverScope scope{&driver};
  ScriptedBus bus{driver};
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::unique_ptr<usb::BulkEndpoint> endpoint;
};

TEST_F(QueueScripted, EveryDepthDeliversInTheOrderOfDepthOne) {
  // Some completions come late, so that several are in flight at once.
  std::vector<Bytes> frames;
  std::vector<Bytes> atDepthOne;
  for (unsigned depth = 1; depth <= 8; ++depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const unsigned before = bus.Transfers();
    bus.script.assign(before, Act::Ok);
    for (unsigned i = 0; i < 20; ++i) bus.script.push_back(i % 3 == 1 ? Act::Late : Act::Ok);
    bus.lateMs = 3;
    const std::size_t start = bus.Received().size();
    std::vector<Taken> taken = SendAll(*endpoint, depth, 20, frames);
    std::vector<Bytes> received = bus.Received();
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(start));
    ASSERT_EQ(taken.size(), 20u);
    for (const Taken& t : taken) EXPECT_EQ(t.reach, Reach::Reached);
    ExpectTold(taken, frames, received);
    if (depth == 1) atDepthOne = received;
    EXPECT_EQ(received, atDepthOne);
  }
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(QueueScripted, AQueueKeepsItsDepthInFlight) {
  // Everything is held until the abort: the queue sends its depth and no more.
  bus.script.assign(8, Act::PendAbort);
  Bytes frame = FrameOf(0);
  TransferQueue queue(*endpoint, 5);
  while (!queue.Full()) queue.Send(frame.data(), 64, queue.inFlight());
  EXPECT_EQ(queue.inFlight(), 5u);
  EXPECT_EQ(bus.Transfers(), 5u);
  std::vector<Taken> withdrawn = queue.Withdraw();
  ASSERT_EQ(withdrawn.size(), 5u);
  for (const Taken& t : withdrawn) EXPECT_EQ(t.reach, Reach::NotSent);
  EXPECT_EQ(bus.Aborts(), 1u);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(Pending(), 0u);
  // Taken from an empty queue: nothing, and nothing goes out.
  EXPECT_EQ(queue.Take().reach, Reach::NotSent);
  EXPECT_EQ(bus.Transfers(), 5u);
  // Depths out of range are brought within it.
  EXPECT_EQ(TransferQueue(*endpoint, 0).depth(), 1u);
  EXPECT_EQ(TransferQueue(*endpoint, 5000).depth(), usb::kMostQueued);
}

// A fault at each position of a queue of 6 with the rest behind it: what the
// device got, and what each transfer is told as. Each case has a driver and
// an endpoint of its own, since a request held for good stays so.
TEST(QueueScriptedSweep, AFaultAtEveryQueuedPositionIsToldForEachTransfer) {
  winapi::SetWaitTimeDivisor(20);
  const Act faults[] = {Act::Fail, Act::Status, Act::Zero, Act::Late, Act::PendAbort, Act::Never};
  constexpr unsigned kCount = 6;
  std::vector<Bytes> frames;
  for (Act fault : faults) {
    for (unsigned position = 0; position < kCount; ++position) {
      SCOPED_TRACE(std::string(NameOf(fault)) + " at " + std::to_string(position));
      std::vector<Taken> taken;
      std::vector<Bytes> received;
      {
        support::ScriptedDriver driver;
        driver.classGuid = usb::DefaultInterfaceClassGuid;
        driver.interfaces.entries = {{"\\\\?\\usb#board"}};
        support::DriverScope scope(&driver);
        ScriptedBus bus(driver);
        bus.script.assign(kCount, Act::Ok);
        bus.script[position] = fault;
        HANDLE file = CreateFileA("\\\\?\\usb#board", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        {
          usb::BulkEndpoint out(file, kBulkOut.data());
          // 100 ms under the divisor: longer than a late completion.
          out.timeoutMs = 2000;
          taken = SendAll(out, kCount, kCount, frames);
        }
        received = bus.Received();
        CloseHandle(file);
      }
      ASSERT_EQ(taken.size(), kCount);
      ExpectTold(taken, frames, received);
      for (unsigned i = 0; i < position; ++i) EXPECT_EQ(taken[i].reach, Reach::Reached);
      const Reach at = taken[position].reach;
      switch (fault) {
        case Act::Late:
          for (const Taken& t : taken) EXPECT_EQ(t.reach, Reach::Reached);
          break;
        case Act::Fail:
        case Act::Status:
        case Act::Zero:
          // Failed without a cancel: it may have reached. The rest were
          // carried before the failure was taken, and are told so.
          EXPECT_EQ(at, Reach::MayHave);
          for (unsigned i = position + 1; i < kCount; ++i)
            EXPECT_EQ(taken[i].reach, Reach::Reached);
          break;
        case Act::PendAbort:
          EXPECT_EQ(at, Reach::NotSent);
          EXPECT_TRUE(taken[position].outcome.timedOut);
          for (unsigned i = position + 1; i < kCount; ++i)
            EXPECT_EQ(taken[i].reach, Reach::NotSent);
          break;
        case Act::Never:
          // Kept by the driver: nothing can be known of it.
          EXPECT_EQ(at, Reach::MayHave);
          EXPECT_EQ(taken[position].outcome.count, 0);
          for (unsigned i = position + 1; i < kCount; ++i)
            EXPECT_EQ(taken[i].reach, Reach::NotSent);
          break;
        case Act::Ok:
          break;
      }
    }
  }
  winapi::SetWaitTimeDivisor(1);
}

TEST_F(QueueScripted, WithdrawSettlesEveryRequestAgainstOneBound) {
  // 64 requests the driver never gives back: one abort, one shared wait and
  // one shared cancel wait, not one of each per request.
  winapi::SetWaitTimeDivisor(10);
  constexpr unsigned kDepth = 64;
  bus.script.assign(kDepth, Act::Never);
  Bytes frame = FrameOf(1);
  const std::size_t parked = usb::ParkedRequests();
  TransferQueue queue(*endpoint, kDepth);
  while (!queue.Full()) queue.Send(frame.data(), 64, queue.inFlight());
  const auto start = std::chrono::steady_clock::now();
  std::vector<Taken> withdrawn = queue.Withdraw();
  const auto took = std::chrono::steady_clock::now() - start;
  // Per request that would be 64 x (abort + cancel) / 10, some 13 s.
  EXPECT_LT(took, std::chrono::milliseconds((usb::kAbortWaitMs + usb::kCancelWaitMs) * 3 / 10));
  EXPECT_EQ(bus.Aborts(), 1u);
  ASSERT_EQ(withdrawn.size(), kDepth);
  for (unsigned i = 0; i < kDepth; ++i) {
    EXPECT_EQ(withdrawn[i].tag, i);
    EXPECT_EQ(withdrawn[i].reach, Reach::MayHave);
  }
  // Each request and its block are parked, never freed.
  EXPECT_EQ(usb::ParkedRequests(), parked + 2 * kDepth);
}

TEST_F(QueueScripted, NothingGoesOutOnceTheDeadlineLeavesNoTime) {
  winapi::SetWaitTimeDivisor(1000);
  // The first transfer is held until its wait runs the deadline down.
  bus.script = {Act::Ok, Act::PendAbort};
  Bytes frame = FrameOf(2);
  usb::DeadlineScope deadline(usb::kFollowUpReserveMs + 200);
  TransferQueue queue(*endpoint, 4);
  queue.Send(frame.data(), 64, 0);
  queue.Send(frame.data(), 64, 1);
  EXPECT_EQ(queue.Take().reach, Reach::Reached);
  endpoint->timeoutMs = 10000;
  const Taken held = queue.Take();
  EXPECT_TRUE(held.outcome.timedOut);
  EXPECT_EQ(held.reach, Reach::NotSent);
  EXPECT_FALSE(usb::TimeLeft());
  queue.Send(frame.data(), 64, 2);
  queue.Send(frame.data(), 64, 3);
  for (std::uint64_t tag = 2; tag <= 3; ++tag) {
    const Taken late = queue.Take();
    EXPECT_EQ(late.tag, tag);
    EXPECT_EQ(late.reach, Reach::NotSent);
    EXPECT_EQ(late.outcome.issueError, usb::kOutOfTime);
    EXPECT_TRUE(late.outcome.timedOut);
  }
  EXPECT_EQ(bus.Transfers(), 2u);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(QueueScripted, NothingGoesOutPastOneThatCouldNot) {
  // The third request gets no event: it and those behind it stay back, so
  // that the device never gets the fourth without the third.
  bus.script = {Act::PendAbort, Act::PendAbort};
  std::vector<Bytes> frames = {FrameOf(0), FrameOf(1), FrameOf(2), FrameOf(3), FrameOf(4)};
  TransferQueue queue(*endpoint, 8);
  queue.Send(frames[0].data(), 64, 0);
  queue.Send(frames[1].data(), 64, 1);
  winapi::FailCreateEvent(ERROR_NOT_ENOUGH_MEMORY, 1);
  for (std::uint64_t tag = 2; tag < 5; ++tag) queue.Send(frames[tag].data(), 64, tag);
  EXPECT_EQ(bus.Transfers(), 2u);
  std::vector<Taken> withdrawn = queue.Withdraw();
  ASSERT_EQ(withdrawn.size(), 5u);
  for (const Taken& t : withdrawn) EXPECT_EQ(t.reach, Reach::NotSent);
  // Once the queue is empty, it sends again.
  queue.Send(frames[0].data(), 64, 9);
  EXPECT_EQ(bus.Transfers(), 3u);
  EXPECT_EQ(queue.Take().reach, Reach::Reached);
}

TEST_F(QueueScripted, ADestroyedQueueLeavesNothingWithTheDriver) {
  winapi::SetWaitTimeDivisor(20);
  const std::size_t parked = usb::ParkedRequests();
  bus.script = {Act::Ok, Act::PendAbort, Act::Ok, Act::Ok};
  Bytes frame = FrameOf(3);
  {
    TransferQueue queue(*endpoint, 4);
    while (!queue.Full()) queue.Send(frame.data(), 64, 0);
    EXPECT_GT(Pending(), 0u);
  }
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(bus.Aborts(), 1u);
  EXPECT_EQ(usb::ParkedRequests(), parked);
  // One the driver keeps for good is parked, not freed.
  bus.script.assign(bus.Transfers(), Act::Ok);
  bus.script.push_back(Act::Never);
  {
    TransferQueue queue(*endpoint, 2);
    queue.Send(frame.data(), 64, 0);
  }
  EXPECT_EQ(usb::ParkedRequests(), parked + 2);
}

// The same on the emulated driver and board, whose bulk OUT endpoint logs
// every frame it gets.
class QueueEmulated : public ::testing::Test {
 protected:
  void SetUp() override {
    board = driver.Attach();
    ASSERT_TRUE(device.Open(0));
    ASSERT_NE(device.bulkOutEndpoint, nullptr);
    ASSERT_EQ(device.bulkOutEndpoint->maxPacketSize, kFrameSize);
  }
  void TearDown() override {
    device.Close();
    winapi::SetWaitTimeDivisor(1);
  }

  std::vector<Bytes> Frames() { return driver.Frames(board); }

  sim::EmulatedDriver driver{false};
  support::DriverScope scope{&driver};
  unsigned board = 0;
  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
};

TEST_F(QueueEmulated, EveryDepthDeliversInTheOrderOfDepthOne) {
  std::vector<Bytes> frames;
  std::vector<Bytes> atDepthOne;
  for (unsigned depth = 1; depth <= 8; ++depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    driver.ClearLogs();
    std::vector<Taken> taken = SendAll(*device.bulkOutEndpoint, depth, 40, frames);
    ASSERT_EQ(taken.size(), 40u);
    for (const Taken& t : taken) EXPECT_EQ(t.reach, Reach::Reached);
    ExpectTold(taken, frames, Frames());
    if (depth == 1) atDepthOne = Frames();
    EXPECT_EQ(Frames(), atDepthOne);
  }
}

TEST_F(QueueEmulated, EachInTransferGetsItsOwnBytesInOrder) {
  // Reads queued before the bytes arrive: each caller's buffer gets the byte
  // its own request carried, the direct copy given back per request.
  usb::UsbEndpoint& in = *device.bulkInEndpoint;
  constexpr unsigned kReads = 8;
  std::vector<std::uint8_t> answers(kReads, 0xEE);
  TransferQueue queue(in, kReads);
  for (unsigned i = 0; i < kReads; ++i) queue.Send(&answers[i], 1, i);
  EXPECT_TRUE(
      std::all_of(answers.begin(), answers.end(), [](std::uint8_t b) { return b == 0xEE; }));
  Bytes sent;
  for (unsigned i = 0; i < kReads; ++i) sent.push_back(static_cast<std::uint8_t>(0x30 + i));
  driver.QueueIn(board, in.address, sent);
  for (unsigned i = 0; i < kReads; ++i) {
    const Taken t = queue.Take();
    EXPECT_EQ(t.tag, i);
    EXPECT_EQ(t.reach, Reach::Reached);
    EXPECT_EQ(t.outcome.count, 1);
  }
  EXPECT_EQ(Bytes(answers.begin(), answers.end()), sent);
}

TEST_F(QueueEmulated, AFaultAtEveryQueuedPositionAgreesWithTheBoardsLog) {
  // 100 ms under the divisor for a transfer: longer than a late completion.
  winapi::SetWaitTimeDivisor(20);
  struct Case {
    sim::FaultOutcome outcome;
    const char* name;
  };
  const Case cases[] = {
      {sim::FaultOutcome::Fail, "fail"},
      {sim::FaultOutcome::Status, "status"},
      {sim::FaultOutcome::ZeroBytes, "zero"},
      {sim::FaultOutcome::Late, "late"},
      {sim::FaultOutcome::PendUntilAbort, "pendabort"},
      {sim::FaultOutcome::Never, "never"},
  };
  constexpr unsigned kCount = 5;
  std::vector<Bytes> frames;
  for (const Case& c : cases) {
    for (unsigned position = 0; position < kCount; ++position) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(position));
      // A fresh open: a request held for good stays with the file.
      device.Close();
      ASSERT_TRUE(device.Open(0));
      device.bulkOutEndpoint->timeoutMs = 2000;
      driver.ClearLogs();
      driver.ClearFaults();
      sim::RequestFault fault;
      fault.code = usb::DirectTransfer;
      fault.ordinal = position + 1;
      fault.outcome = c.outcome;
      fault.delayMs = 20;
      driver.AddRequestFault(fault);
      std::vector<Taken> taken = SendAll(*device.bulkOutEndpoint, kCount, kCount, frames);
      ASSERT_EQ(taken.size(), kCount);
      ExpectTold(taken, frames, Frames());
      for (unsigned i = 0; i < position; ++i) EXPECT_EQ(taken[i].reach, Reach::Reached);
      const Reach at = taken[position].reach;
      switch (c.outcome) {
        case sim::FaultOutcome::Late:
          for (const Taken& t : taken) EXPECT_EQ(t.reach, Reach::Reached);
          break;
        case sim::FaultOutcome::PendUntilAbort:
        case sim::FaultOutcome::Never:
          // Those behind waited in the driver and the abort ended them.
          EXPECT_EQ(at, c.outcome == sim::FaultOutcome::Never ? Reach::MayHave : Reach::NotSent);
          for (unsigned i = position + 1; i < kCount; ++i)
            EXPECT_EQ(taken[i].reach, Reach::NotSent);
          break;
        default:
          EXPECT_EQ(at, Reach::MayHave);
          for (unsigned i = position + 1; i < kCount; ++i)
            EXPECT_EQ(taken[i].reach, Reach::Reached);
          break;
      }
    }
  }
  driver.ClearFaults();
}

}  // namespace
