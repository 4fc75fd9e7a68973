// Every driver request of a command's run, made to fail, to complete with
// status words, to report 0 bytes or to complete late, one position at a
// time: the command gives the result its phase calls for, the board gets
// the frames it should, nothing stays open, and the next command works.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "tests/faults/harness.h"
#include "tests/faults/oracle.h"
#include "tests/support/fault_names.h"
#include "tests/support/scripted_driver.h"

namespace faults {
namespace {

constexpr unsigned kLateMs = 2;

Run Observe(sim::EmulatedDriver& driver, Command command, const std::string& file) {
  Run run;
  run.result = RunExchange(command, file);
  run.frames = driver.Frames(0);
  std::vector<sim::LoggedRequest> log = driver.Requests();
  for (const sim::LoggedRequest& request : log)
    if (IsTransfer(request.code)) run.transfers.push_back(TransferOf(request));
  run.resets = driver.WithBoard(0, [](sim::Board& b) { return b.resets(); });
  run.aborts = CountCode(log, usb::AbortEndpoint);
  run.answersLeft = AnswersLeft(driver);
  return run;
}

Healthy Record(sim::EmulatedDriver& driver, Command command, const std::string& file) {
  Healthy healthy;
  Run run = Observe(driver, command, file);
  healthy.result = run.result;
  healthy.frames = run.frames;
  healthy.resets = run.resets;
  std::vector<sim::LoggedRequest> log = driver.Requests();
  healthy.positions = Classify(log);
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!IsTransfer(log[i].code)) continue;
    healthy.transfers.push_back(TransferOf(log[i]));
    healthy.transferExchanges.push_back(healthy.positions[i].exchange);
  }
  return healthy;
}

sim::RequestFault FaultAt(std::size_t index, FaultOutcome outcome) {
  sim::RequestFault fault;
  fault.ordinal = static_cast<unsigned>(index + 1);
  fault.outcome = outcome;
  fault.delayMs = kLateMs;
  return fault;
}

// Runs the command with a fault at request `index` (and the standing faults
// `setup` adds) and checks the run against the oracle, then that nothing is
// left and a healthy run gives the healthy result again.
void CheckFaultAt(sim::EmulatedDriver& driver, Command command, Mode mode, const std::string& file,
                  const std::function<void()>& setup, const Healthy& healthy, std::size_t index,
                  FaultOutcome outcome) {
  const Position& position = healthy.positions[index];
  SCOPED_TRACE(Describe(command, mode, index, position, outcome));
  const Expectation expected = Expect(command, healthy, position, outcome);

  PrepareBoard(driver, mode);
  setup();
  if (expected.stray) driver.QueueIn(0, AnswerEndpoint(driver), {kStray});
  driver.AddRequestFault(FaultAt(index, outcome));
  const Run run = Observe(driver, command, file);

  EXPECT_EQ(run.result, expected.run.result);
  EXPECT_EQ(run.frames, expected.run.frames);
  EXPECT_EQ(run.transfers, expected.run.transfers);
  EXPECT_EQ(run.resets, expected.run.resets);
  EXPECT_EQ(run.aborts, expected.run.aborts);
  EXPECT_EQ(run.answersLeft, expected.run.answersLeft);
  EXPECT_TRUE(NothingLeft(driver));

  driver.ClearFaults();
  DrainAnswers(driver);
  driver.ClearLogs();
  EXPECT_EQ(RunExchange(command, file), healthy.result) << "the next command";
  EXPECT_TRUE(NothingLeft(driver));
}

const Command kCommands[] = {Command::LireUSB, Command::EcrireUSB, Command::LireVersion,
                             Command::ConfigurationPS};
const Mode kModes[] = {Mode::Direct, Mode::Buffered};
const FaultOutcome kQuickOutcomes[] = {FaultOutcome::Fail, FaultOutcome::Status,
                                       FaultOutcome::ZeroBytes, FaultOutcome::Late};

int HealthyResult(Command command) {
  switch (command) {
    case Command::LireUSB:
      return kRegisterValue;
    case Command::LireVersion:
      return kBoardVersion;
    case Command::EcrireUSB:
      return 1;
    case Command::ConfigurationPS:
      return 0;
  }
  return -1;
}

class Sweep : public ::testing::Test {
 protected:
  ScratchFile file{kStreamFileSize};
  sim::EmulatedDriver driver;
  support::DriverScope scope{&driver};
};

// The shape the oracle relies on: per exchange, the constructor's open and a
// second open of 16 requests plus 2 for the one configuration, then the
// transfers on the second open's file.
TEST_F(Sweep, AHealthyExchangeIsTwoOpensOf18RequestsThenItsTransfers) {
  for (Mode mode : kModes) {
    for (Command command : kCommands) {
      SCOPED_TRACE(std::string(Name(command)) + " " + Name(mode));
      PrepareBoard(driver, mode);
      Healthy healthy = Record(driver, command, file.path());
      EXPECT_EQ(healthy.result, HealthyResult(command));

      const std::size_t exchanges = command == Command::ConfigurationPS ? 3 : 1;
      const std::vector<Phase> transfers = Reads(command)
                                               ? std::vector<Phase>{Phase::Out, Phase::In}
                                               : std::vector<Phase>{Phase::Out};
      std::vector<Phase> phases;
      for (std::size_t e = 0; e < exchanges; ++e) {
        phases.insert(phases.end(), 18, Phase::FirstOpen);
        phases.insert(phases.end(), 18, Phase::SecondOpen);
        phases.insert(phases.end(), transfers.begin(), transfers.end());
      }
      std::vector<Phase> seen;
      for (const Position& p : healthy.positions) seen.push_back(p.phase);
      EXPECT_EQ(seen, phases);
      ASSERT_EQ(healthy.frames.size(), exchanges);
      const DWORD code = mode == Mode::Direct ? usb::DirectTransfer : usb::BufferedTransfer;
      for (const Transfer& t : healthy.transfers) EXPECT_EQ(t.code, code);
    }
  }
}

using SweepParam = std::tuple<Command, Mode, FaultOutcome>;

class RequestSweep : public Sweep, public ::testing::WithParamInterface<SweepParam> {};

TEST_P(RequestSweep, EveryPositionGivesItsPhasesResult) {
  const auto [command, mode, outcome] = GetParam();
  PrepareBoard(driver, mode);
  const Healthy healthy = Record(driver, command, file.path());
  for (std::size_t index = 0; index < healthy.positions.size(); ++index)
    CheckFaultAt(
        driver, command, mode, file.path(), [] {}, healthy, index, outcome);
}

INSTANTIATE_TEST_SUITE_P(Faults, RequestSweep,
                         ::testing::Combine(::testing::ValuesIn(kCommands),
                                            ::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kQuickOutcomes)),
                         support::SweepName<SweepParam>);

// With the second open's configuration head failing, the exchange resets
// and opens a third time: a fault there leaves the handle open without
// endpoints, so nothing is sent, and a failed reset changes nothing.
class ResetPathSweep : public Sweep, public ::testing::WithParamInterface<SweepParam> {};

TEST_P(ResetPathSweep, EveryPositionOfTheResetAndTheThirdOpenGivesItsResult) {
  const auto [command, mode, outcome] = GetParam();
  PrepareBoard(driver, mode);
  const Healthy plain = Record(driver, command, file.path());
  std::size_t head = 0;
  while (head < plain.positions.size() && !(plain.positions[head].phase == Phase::SecondOpen &&
                                            plain.positions[head].asks == Asks::ConfigurationHead))
    ++head;
  ASSERT_LT(head, plain.positions.size());
  auto failSecondOpen = [&] { driver.AddRequestFault(FaultAt(head, FaultOutcome::Fail)); };

  PrepareBoard(driver, mode);
  failSecondOpen();
  const Healthy healthy = Record(driver, command, file.path());
  EXPECT_EQ(healthy.result, plain.result);
  EXPECT_EQ(healthy.resets, 1u);
  std::size_t swept = 0;
  for (std::size_t index = head + 1; index < healthy.positions.size(); ++index) {
    const Phase phase = healthy.positions[index].phase;
    if (healthy.positions[index].exchange != 0 ||
        (phase != Phase::Reset && phase != Phase::ThirdOpen))
      continue;
    CheckFaultAt(driver, command, mode, file.path(), failSecondOpen, healthy, index, outcome);
    ++swept;
  }
  EXPECT_EQ(swept, 1u + 18u);
}

INSTANTIATE_TEST_SUITE_P(Faults, ResetPathSweep,
                         ::testing::Combine(::testing::ValuesIn(kCommands),
                                            ::testing::Values(Mode::Direct),
                                            ::testing::ValuesIn(kQuickOutcomes)),
                         support::SweepName<SweepParam>);

// A transfer that stays pending is aborted once its 10 s time-out has passed;
// these two cases pay that wait, each in a test of its own.
void CheckPendingTransfer(sim::EmulatedDriver& driver, const std::string& file, Command command,
                          Mode mode, std::size_t exchange, Phase phase) {
  PrepareBoard(driver, mode);
  const Healthy healthy = Record(driver, command, file);
  std::size_t index = 0;
  while (index < healthy.positions.size() && !(healthy.positions[index].exchange == exchange &&
                                               healthy.positions[index].phase == phase))
    ++index;
  ASSERT_LT(index, healthy.positions.size());

  const auto start = std::chrono::steady_clock::now();
  CheckFaultAt(
      driver, command, mode, file, [] {}, healthy, index, FaultOutcome::PendUntilAbort);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(10000));
  EXPECT_LT(waited, std::chrono::milliseconds(20000));
}

TEST_F(Sweep, AReadLeftPendingIsAbortedAfterItsTimeoutAndGivesZero) {
  CheckPendingTransfer(driver, file.path(), Command::LireUSB, Mode::Direct, 0, Phase::In);
}

TEST_F(Sweep, ABufferedFrameLeftPendingIsAbortedAndTheStreamStopsThere) {
  CheckPendingTransfer(driver, file.path(), Command::ConfigurationPS, Mode::Buffered, 1,
                       Phase::Out);
}

}  // namespace
}  // namespace faults
