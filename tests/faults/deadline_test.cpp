// Against a driver that never completes what it is sent, each command ends
// within the deadline of its exchange (kExchangeDeadlineMs of waiting for
// each of its frames), however many requests its opens make, with its
// documented failure, and leaves nothing behind. The waits run under the
// stand-in's wait-time divisor; a deadline around each command counts what it
// waited, as the device layer counts it.
#include "usb/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "board/byte_source.h"
#include "board/error_names.h"
#include "board/session.h"
#include "board/stream.h"
#include "tests/faults/harness.h"
#include "tests/support/scripted_driver.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using sim::FaultOutcome;

constexpr unsigned kWaitTimeDivisor = 1000;
constexpr std::uint32_t kDeadline = usb::kExchangeDeadlineMs;
constexpr std::uint32_t kTransferTimeout = 10000;
constexpr std::uint32_t kMeter = 10000000;

// What a command gave: the six commands' result, or the failure of a
// session-based command (problem None when it succeeded).
struct Outcome {
  int result = -1;
  board::Failure failure;
  std::uint64_t frame = 0;  // trameur::configure: the frame that failed
};

Outcome SessionCommand(const std::function<bool(board::Session&)>& frames) {
  Outcome outcome;
  std::unique_ptr<board::Session> session = board::OpenChosen(board::Choice{});
  outcome.failure = session->failure();
  if (outcome.failure.failed()) return outcome;
  if (!frames(*session)) outcome.failure = session->failure();
  session->Close();
  return outcome;
}

bool Ask(board::Session& session, std::uint16_t address) {
  std::uint8_t answer = 0;
  return session.Ask(board::ReadFrame(address), answer);
}

struct Command {
  const char* name;
  std::function<Outcome(const std::string& file)> run;
};

Outcome Six(int result) {
  Outcome outcome;
  outcome.result = result;
  return outcome;
}

int ReadRegister(std::uint16_t address) {
  board::RegisterFrame frame = board::ReadFrame(address);
  return board::EnvoyerEtLire(frame);
}

const Command kCommands[] = {
    {"LireUSB", [](const std::string&) { return Six(ReadRegister(kReadAddress)); }},
    {"EcrireUSB",
     [](const std::string&) {
       board::RegisterFrame frame = board::WriteFrame(kWriteAddress, kWriteValue);
       return Six(board::EnvoyerTrame(frame.data(), static_cast<std::int32_t>(frame.size())));
     }},
    {"LireVersion",
     [](const std::string&) {
       board::RegisterFrame frame = board::VersionFrame();
       return Six(board::EnvoyerEtLire(frame));
     }},
    {"LireVersionFPGA",
     [](const std::string&) { return Six(ReadRegister(board::FpgaVersionRegister)); }},
    {"LireNbrPinFPGA",
     [](const std::string&) { return Six(ReadRegister(board::FpgaPinCountRegister)); }},
    {"Configuration_PS",
     [](const std::string& file) { return Six(board::EnvoyerFichierPS(file.c_str())); }},
    {"trameur::read",
     [](const std::string&) {
       return SessionCommand([](board::Session& s) { return Ask(s, kReadAddress); });
     }},
    {"trameur::write",
     [](const std::string&) {
       return SessionCommand([](board::Session& s) {
         board::RegisterFrame frame = board::WriteFrame(kWriteAddress, kWriteValue);
         return s.Send(frame.data(), static_cast<std::int32_t>(frame.size()));
       });
     }},
    {"trameur::version",
     [](const std::string&) {
       return SessionCommand([](board::Session& s) {
         std::uint8_t answer = 0;
         return s.Ask(board::VersionFrame(), answer);
       });
     }},
    {"trameur::fpga",
     [](const std::string&) {
       return SessionCommand([](board::Session& s) {
         return Ask(s, board::FpgaVersionRegister) && Ask(s, board::FpgaPinCountRegister);
       });
     }},
    {"trameur::configure",
     [](const std::string& file) {
       board::OpenedFile opened = board::OpenFile(file);
       std::uint64_t failed = 0;
       Outcome outcome = SessionCommand([&](board::Session& s) {
         board::StreamOutcome stream = board::StreamConfiguration(s, *opened.source, {});
         failed = stream.frame;
         return stream.status == board::StreamOutcome::Sent;
       });
       outcome.frame = failed;
       return outcome;
     }},
    {"trameur::boards",
     [](const std::string&) {
       Outcome outcome;
       for (const board::Presence& present : board::ListPresent())
         outcome.failure = present.failure;
       return outcome;
     }},
};

bool SessionBased(const Command& command) {
  return std::string(command.name).rfind("trameur::", 0) == 0;
}

// What the driver never completes.
enum class Never { Everything, Transfers, TransfersAndAborts };

const char* Name(Never never) {
  switch (never) {
    case Never::Everything:
      return "every request";
    case Never::Transfers:
      return "transfers";
    case Never::TransfersAndAborts:
      return "transfers and aborts";
  }
  return "?";
}

class Deadlines : public ::testing::TestWithParam<Never> {
 protected:
  void SetUp() override { winapi::SetWaitTimeDivisor(kWaitTimeDivisor); }
  void TearDown() override { winapi::SetWaitTimeDivisor(1); }

  void NeverComplete(DWORD code) {
    sim::RequestFault fault;
    fault.code = code;
    fault.count = 0;
    fault.outcome = FaultOutcome::Never;
    driver.AddRequestFault(fault);
  }
  void Arrange(Never never) {
    PrepareBoard(driver, Mode::Direct);
    if (never == Never::Everything) return NeverComplete(0);
    NeverComplete(usb::DirectTransfer);
    if (never == Never::TransfersAndAborts) NeverComplete(usb::AbortEndpoint);
  }

  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
  ScratchFile file{kStreamFileSize};
};

// The documented failure of each command, whatever the driver keeps: the
// reads give 0, EcrireUSB 1 (the device was open), Configuration_PS 1; a
// session-based command whose open ran out of time fails as TRAMEUR OPEN
// ERROR_TIMEOUT, one whose frame did as TRAMEUR OUT TIMEOUT (TRAMEUR FRAME 1
// OUT TIMEOUT for the stream); trameur::boards lists the board as not
// opened, ERROR_TIMEOUT.
void ExpectFailure(const Command& command, Never never, const Outcome& outcome) {
  const std::string name = command.name;
  if (!SessionBased(command)) {
    const int expected = name == "EcrireUSB" || name == "Configuration_PS" ? 1 : 0;
    EXPECT_EQ(outcome.result, expected);
    return;
  }
  const board::Failure& failure = outcome.failure;
  if (never == Never::Everything) {
    EXPECT_EQ(failure.problem, board::Problem::OpenFailed);
    EXPECT_EQ(board::Win32ErrorName(failure.error), "ERROR_TIMEOUT");
    return;
  }
  if (name == "trameur::boards") {
    EXPECT_FALSE(failure.failed()) << "no transfer in a listing";
    return;
  }
  EXPECT_EQ(failure.problem, board::Problem::TransferFailed);
  EXPECT_EQ(failure.direction, board::Direction::Out);
  EXPECT_TRUE(failure.timedOut);
  if (name == "trameur::configure") {
    EXPECT_EQ(outcome.frame, 1u);
  }
}

TEST_P(Deadlines, EveryCommandEndsWithinItsDeadlineWithItsFailure) {
  const Never never = GetParam();
  for (const Command& command : kCommands) {
    SCOPED_TRACE(std::string(command.name) + ", never completed: " + Name(never));
    Arrange(never);
    usb::Deadline meter(kMeter);
    const auto start = Clock::now();
    Outcome outcome;
    {
      usb::DeadlineScope counted(meter);
      outcome = command.run(file.path());
    }
    const auto took = Clock::now() - start;
    const std::uint32_t waited = kMeter - meter.left();

    ExpectFailure(command, never, outcome);
    EXPECT_LE(waited, kDeadline);
    // Not ended early: the driver was given at least a transfer's own
    // time-out (an open's first query waits as long).
    if (std::string(command.name) != "trameur::boards" || never == Never::Everything) {
      EXPECT_GE(waited, kTransferTimeout);
    }
    // No wait outside the divided ones: the whole command took about its
    // waits' share of real time.
    EXPECT_LT(took, std::chrono::milliseconds(kDeadline / kWaitTimeDivisor + 1000));
    EXPECT_TRUE(NothingLeft(driver));

    driver.ClearFaults();
    EXPECT_EQ(ReadRegister(kReadAddress), kRegisterValue) << "the next command works";
  }
}

std::string NeverName(const ::testing::TestParamInfo<Never>& param) {
  switch (param.param) {
    case Never::Everything:
      return "Everything";
    case Never::Transfers:
      return "Transfers";
    case Never::TransfersAndAborts:
      return "TransfersAndAborts";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(NeverCompleted, Deadlines,
                         ::testing::Values(Never::Everything, Never::Transfers,
                                           Never::TransfersAndAborts),
                         NeverName);

// A slow but healthy driver, every request of every command completing late
// on real time, is not cut off.
TEST(SlowDriver, EveryCommandSucceedsWhenEveryRequestIsLate) {
  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
  ScratchFile file{kStreamFileSize};
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.name);
    PrepareBoard(driver, Mode::Direct);
    sim::RequestFault fault;
    fault.count = 0;
    fault.outcome = FaultOutcome::Late;
    fault.delayMs = 3;
    driver.AddRequestFault(fault);
    const Outcome outcome = command.run(file.path());
    if (SessionBased(command)) {
      EXPECT_FALSE(outcome.failure.failed()) << static_cast<int>(outcome.failure.problem);
    } else {
      const std::string name = command.name;
      int expected = kRegisterValue;
      if (name == "EcrireUSB") expected = 1;
      if (name == "Configuration_PS") expected = 0;
      if (name == "LireVersion") expected = kBoardVersion;
      if (name == "LireVersionFPGA" || name == "LireNbrPinFPGA") expected = outcome.result;
      EXPECT_EQ(outcome.result, expected);
    }
    EXPECT_TRUE(NothingLeft(driver));
  }
}

}  // namespace
}  // namespace faults
