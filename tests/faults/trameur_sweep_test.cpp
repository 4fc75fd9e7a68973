// Every driver request of a ::trameur command's run, made to fail, to
// complete with status words, to report 0 bytes, to complete late or to stay
// pending until aborted, one position at a time, through the commands as a
// script calls them: the command ends with the -errorcode its position calls
// for, the board gets the frames it should, the progress command is told
// what was sent, nothing stays open, and the next command works.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "tests/faults/fault_kinds.h"
#include "tests/faults/harness.h"
#include "tests/faults/package.h"
#include "tests/faults/session_oracle.h"
#include "tests/support/fault_names.h"
#include "tests/support/scripted_driver.h"

namespace faults {
namespace {

// Queries left pending pass their 10 s bound in 0.1 s.
constexpr unsigned kWaitTimeDivisor = 100;
// The follow-up read in CheckFaultAt asks for this register and must get 0xCD, which Tcl gives
// back as 205.
constexpr std::uint16_t kOtherAddress = 0x0124;
constexpr std::uint8_t kOtherValue = 0xCD;
// The fpga command reads these two registers in one session, so its healthy result is "version 33
// pins 144".
constexpr std::uint8_t kFpgaVersion = 0x21;
constexpr std::uint8_t kFpgaPins = 0x90;

// ConfigureReading is left out: its log holds one file per progress read, while the shape test
// that walks this list expects a single open. It has a shape test of its own.
const TclCommand kTclCommands[] = {TclCommand::Read, TclCommand::Write, TclCommand::Fpga,
                                   TclCommand::Boards, TclCommand::Configure};
const TclCommand kSweptCommands[] = {TclCommand::Read,      TclCommand::Write,
                                     TclCommand::Fpga,      TclCommand::Boards,
                                     TclCommand::Configure, TclCommand::ConfigureReading};
const Mode kModes[] = {Mode::Direct, Mode::Buffered};
const FaultOutcome kOutcomes[] = {FaultOutcome::Fail, FaultOutcome::Status, FaultOutcome::ZeroBytes,
                                  FaultOutcome::Late, FaultOutcome::PendUntilAbort};

std::string Script(TclCommand command, const std::string& file) {
  switch (command) {
    case TclCommand::Read:
      return "trameur::read " + std::to_string(kReadAddress);
    case TclCommand::Write:
      return "trameur::write " + std::to_string(kWriteAddress) + " " + std::to_string(kWriteValue);
    case TclCommand::Fpga:
      return "trameur::fpga";
    case TclCommand::Boards:
      return "trameur::boards";
    case TclCommand::Configure:
      return "set ::told {}; trameur::configure {" + file + "} -queue 1 -progress tell";
    case TclCommand::ConfigureReading:
      return "set ::told {}; trameur::configure {" + file + "} -queue 1 -progress tellRead";
  }
  return "";
}

// The file bytes each frame of the stream carries: none in the start frame,
// 63 in each data frame, the rest in the last (none when the size is a
// multiple of 63).
std::vector<std::size_t> FrameBytes(std::size_t size) {
  std::vector<std::size_t> bytes{0};
  // The loop ends only on a frame that is not full, and tests for it before subtracting, so left
  // cannot wrap below zero. A size of 130 gives 0, 63, 63, 4; a size of 126 gives 0, 63, 63, 0.
  for (std::size_t left = size;; left -= board::ConfigurationPayload) {
    bytes.push_back(left < board::ConfigurationPayload ? left : board::ConfigurationPayload);
    if (left < board::ConfigurationPayload) break;
  }
  return bytes;
}

// Only these commands have a progress procedure; for the others ::told is not set by their script,
// so Observe must not ask for it.
bool Streams(TclCommand command) {
  return command == TclCommand::Configure || command == TclCommand::ConfigureReading;
}

// Gives the text of the flat Tcl list that the tell procedures build with lappend: each count is
// followed by the total, so counts of 0 and 63 read "0 N 63 N", with N the stream file's size.
std::string Told(const std::vector<std::uint64_t>& told) {
  std::string text;
  for (std::uint64_t sent : told)
    text +=
        (text.empty() ? "" : " ") + std::to_string(sent) + " " + std::to_string(kStreamFileSize);
  return text;
}

void PrepareSession(sim::EmulatedDriver& driver, Mode mode) {
  PrepareBoard(driver, mode);
  driver.SetRegister(0, kOtherAddress, kOtherValue);
  driver.SetRegister(0, board::FpgaVersionRegister, kFpgaVersion);
  driver.SetRegister(0, board::FpgaPinCountRegister, kFpgaPins);
}

// What one run left behind, in the same terms as SessionPrediction, so that CheckFaultAt can
// compare them field by field. Here told is the Tcl list as text, which Told makes from the
// predicted counts.
struct SessionRun {
  Evaluation evaluation;
  std::vector<Bytes> frames;
  unsigned resets = 0;
  std::size_t aborts = 0;
  std::size_t answersLeft = 0;
  std::string told;
};

sim::RequestFault FaultAt(std::size_t index, FaultOutcome outcome) {
  sim::RequestFault fault;
  // Positions count from 0 and ordinals from 1: the fault for positions[4] has ordinal 5, the same
  // number the trace in CheckFaultAt prints.
  fault.ordinal = static_cast<unsigned>(index + 1);
  fault.outcome = outcome;
  fault.delayMs = kLateMs;
  return fault;
}

class TrameurSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(package.ready());
    ASSERT_EQ(package.Eval("proc tell {sent total} {lappend ::told $sent $total}").code, TCL_OK);
    // A read that gives another byte is an error the oracle never predicts.
    ASSERT_EQ(package
                  .Eval("proc tellRead {sent total} {lappend ::told $sent $total\n"
                        "  if {[trameur::read " +
                        std::to_string(kReadAddress) + "] != " + std::to_string(kRegisterValue) +
                        "} {error {another byte} {} WRONG}}")
                  .code,
              TCL_OK);
  }

  // Takes the driver's logs and counts as they stand, so PrepareSession has to come before it. The
  // evaluation is stored first because asking for ::told is an evaluation too, with a result of
  // its own.
  SessionRun Observe(TclCommand command) {
    SessionRun run;
    run.evaluation = package.Eval(Script(command, file.path()));
    run.frames = driver.Frames(0);
    run.resets = driver.WithBoard(0, [](sim::Board& b) { return b.resets(); });
    run.aborts = CountCode(driver.Requests(), usb::AbortEndpoint);
    run.answersLeft = AnswersLeft(driver);
    run.told = Streams(command) ? package.Eval("set ::told").result : "";
    return run;
  }

  // Records the run that faulted ones are measured against. It also replaces frames_, which
  // CheckFaultAt compares with, so it must run before CheckFaultAt and for the same command and
  // mode. The run has to succeed, but need not be free of faults: the reset sweep records one
  // whose first open fails.
  SessionHealthy Record(TclCommand command) {
    SessionHealthy healthy;
    const SessionRun run = Observe(command);
    EXPECT_EQ(run.evaluation.code, TCL_OK) << run.evaluation.result;
    healthy.result = run.evaluation.result;
    healthy.frames = run.frames.size();
    healthy.resets = run.resets;
    healthy.positions = command == TclCommand::ConfigureReading
                            ? ClassifyNested(driver.Requests())
                            : ClassifySession(driver.Requests());
    // In a stream with reads the frame's length alone tells the two kinds apart. Frames that
    // alternate stream, read, stream, read give streamAt 0, 2 and readAt 1, 3. For the other
    // commands the split is made too, but the oracle does not use it.
    for (std::size_t f = 0; f < run.frames.size(); ++f)
      (run.frames[f].size() == board::ConfigurationFrameLength ? healthy.streamAt : healthy.readAt)
          .push_back(f);
    if (Streams(command)) {
      healthy.frameBytes = FrameBytes(kStreamFileSize);
      std::uint64_t sent = 0;
      // The last frame is left out of the sum because the call before it already tells everything
      // sent up to then; the call after it tells the whole size. Frames of 0, 63, 63 and 4 bytes
      // give 0, 63, 126, 130: as many calls as frames. With a size of 126 the last two calls both
      // tell 126.
      for (std::size_t f = 0; f + 1 < healthy.frameBytes.size(); ++f) {
        sent += healthy.frameBytes[f];
        healthy.told.push_back(sent);
      }
      healthy.told.push_back(kStreamFileSize);
    }
    frames_ = run.frames;
    return healthy;
  }

  // The listing against the healthy one, as the prediction has it.
  void CheckListing(Listing listing, const std::string& healthy, const std::string& got) {
    // The listings are handed over as global variables instead of being pasted into the
    // conditions, so their own braces and spaces need no quoting.
    Tcl_SetVar(package.interp(), "healthy", healthy.c_str(), TCL_GLOBAL_ONLY);
    Tcl_SetVar(package.interp(), "got", got.c_str(), TCL_GLOBAL_ONLY);
    auto holds = [&](const std::string& condition) {
      // A condition that raises an error, such as one asking for a missing key, gives a message
      // instead of 1 and so counts as not holding.
      return package.Eval("expr {" + condition + "}").result == "1";
    };
    // The cases below look at entry 0 only, so there must be exactly one. A failure here leaves
    // CheckListing but not its caller, which goes on with its other checks.
    ASSERT_TRUE(holds("[llength $got] == 1")) << got;
    const std::string entry = "[lindex $got 0]";
    const bool error = holds("[dict exists " + entry + " error]");
    switch (listing) {
      case Listing::Same:
        EXPECT_EQ(got, healthy);
        break;
      case Listing::NoInterface:
        EXPECT_TRUE(holds("[dict get " + entry + " error] eq {NOINTERFACE}")) << got;
        break;
      case Listing::NoRoles:
        EXPECT_FALSE(error) << got;
        EXPECT_EQ(got.find("role bulk"), std::string::npos) << got;
        break;
      case Listing::VersionZero:
        // The comparison is of text, so the order of the keys counts: dict replace keeps a key
        // that exists in its place, and only the version may differ from the healthy entry.
        EXPECT_TRUE(
            holds("[list [dict replace [lindex $healthy 0] driverversion 0x00000000]] eq "
                  "$got"))
            << got;
        break;
      case Listing::SameEndpoints:
        EXPECT_FALSE(error) << got;
        // Only the configurations are compared, since the lost query may have changed another part
        // of the entry.
        EXPECT_TRUE(holds("[dict get " + entry +
                          " configurations] eq [dict get [lindex $healthy 0] configurations]"))
            << got;
        break;
    }
  }

  // Runs the command with a fault at request `index` (and the standing
  // faults `setup` adds) and checks the run against the oracle; then, with
  // what a lost answer left on the board taken away when `drain`, that
  // nothing is left and the next commands work.
  void CheckFaultAt(TclCommand command, Mode mode, const std::function<void()>& setup,
                    const SessionHealthy& healthy, std::size_t index, FaultOutcome outcome,
                    bool drain = true) {
    const SessionPosition& position = healthy.positions[index];
    SCOPED_TRACE(std::string("trameur::") + Name(command) + " (" + Name(mode) + "), request " +
                 std::to_string(index + 1) + " (" +
                 (position.nested ? "read " + std::to_string(position.read) + " of the progress, "
                                  : std::string()) +
                 Name(position.step) + ", " + Name(position.asks) + ", frame " +
                 std::to_string(position.frame) + ") " + Name(outcome));
    const SessionPrediction expected = PredictSession(command, healthy, position, outcome);

    PrepareSession(driver, mode);
    setup();
    driver.AddRequestFault(FaultAt(index, outcome));
    const bool fast = outcome == FaultOutcome::PendUntilAbort && position.step != Step::Out &&
                      position.step != Step::In;
    if (fast) winapi::SetWaitTimeDivisor(kWaitTimeDivisor);
    const SessionRun run = Observe(command);
    winapi::SetWaitTimeDivisor(1);

    if (expected.errorCode.empty()) {
      EXPECT_EQ(run.evaluation.code, TCL_OK) << run.evaluation.result;
      if (command == TclCommand::Boards)
        CheckListing(expected.listing, healthy.result, run.evaluation.result);
      else
        EXPECT_EQ(run.evaluation.result, healthy.result);
    } else {
      EXPECT_EQ(run.evaluation.code, TCL_ERROR) << run.evaluation.result;
      EXPECT_EQ(run.evaluation.errorCode, expected.errorCode) << run.evaluation.result;
    }
    EXPECT_EQ(run.frames,
              std::vector<Bytes>(frames_.begin(),
                                 frames_.begin() + static_cast<std::ptrdiff_t>(expected.frames)));
    EXPECT_EQ(run.resets, expected.resets);
    EXPECT_EQ(run.aborts, expected.aborts);
    EXPECT_EQ(run.answersLeft, expected.answersLeft);
    EXPECT_EQ(run.told, Told(expected.told));
    EXPECT_TRUE(NothingLeft(driver));

    driver.ClearFaults();
    if (drain) DrainAnswers(driver);
    driver.ClearLogs();
    const Evaluation other = package.Eval("trameur::read " + std::to_string(kOtherAddress));
    EXPECT_EQ(other.result, std::to_string(kOtherValue)) << "a read of another register next";
    EXPECT_EQ(AnswersLeft(driver), 0u);
    const Evaluation again = package.Eval(Script(command, file.path()));
    EXPECT_EQ(again.code, TCL_OK) << again.result;
    if (command != TclCommand::Boards) {
      EXPECT_EQ(again.result, healthy.result) << "the same command next";
    }
    EXPECT_TRUE(NothingLeft(driver));
  }

  ScratchFile file{kStreamFileSize};
  // The order of these members matters: the package is built while the scope has the emulated
  // driver in place, and on the way out it goes first, then the scope, then the driver the scope
  // points to.
  sim::EmulatedDriver driver;
  support::DriverScope scope{&driver};
  Package package;
  std::vector<Bytes> frames_;  // the healthy run's frames
};

// Results as Tcl returns them, in decimal. A write returns nothing, and the empty text for the
// listing is not compared with anything.
std::string HealthyResult(TclCommand command) {
  switch (command) {
    case TclCommand::Read:
      return std::to_string(kRegisterValue);
    case TclCommand::Fpga:
      return "version " + std::to_string(kFpgaVersion) + " pins " + std::to_string(kFpgaPins);
    case TclCommand::Configure:
    case TclCommand::ConfigureReading:
      return std::to_string(kStreamFileSize);
    case TclCommand::Write:
    case TclCommand::Boards:
      return "";
  }
  return "";
}

// The shape the oracle relies on: one open of 18 requests on one file, then
// the frames' transfers on it, an IN after each question.
TEST_F(TrameurSweep, ASessionIsOneOpenOf18RequestsThenItsTransfers) {
  for (Mode mode : kModes) {
    for (TclCommand command : kTclCommands) {
      SCOPED_TRACE(std::string(Name(command)) + " " + Name(mode));
      PrepareSession(driver, mode);
      const SessionHealthy healthy = Record(command);
      if (command != TclCommand::Boards) {
        EXPECT_EQ(healthy.result, HealthyResult(command));
      }
      // No Reset or Reopen may appear in a healthy run. For fpga the full list is 18 opens, then
      // OUT, IN, OUT, IN: 22 requests.
      std::vector<Step> steps(18, Step::Open);
      const std::size_t frames = command == TclCommand::Fpga ? 2
                                 : command == TclCommand::Configure
                                     ? FrameBytes(kStreamFileSize).size()
                                 : command == TclCommand::Boards ? 0
                                                                 : 1;
      for (std::size_t f = 0; f < frames; ++f) {
        steps.push_back(Step::Out);
        if (AsksBack(command)) steps.push_back(Step::In);
      }
      std::vector<Step> seen;
      for (const SessionPosition& p : healthy.positions) seen.push_back(p.step);
      EXPECT_EQ(seen, steps);
      EXPECT_EQ(healthy.frames, frames);
      if (command == TclCommand::Configure) {
        // Record works its told list out from the frame sizes; this holds it against what the
        // progress procedure was really given.
        EXPECT_EQ(package.Eval("set ::told").result, Told(healthy.told));
      }
    }
  }
}

// A stream whose progress command reads the board: each read a session of
// its own on a file of its own, between the stream's frames.
TEST_F(TrameurSweep, AReadingProgressOpensOneSessionPerCallBetweenTheFrames) {
  PrepareSession(driver, Mode::Direct);
  const SessionHealthy healthy = Record(TclCommand::ConfigureReading);
  EXPECT_EQ(healthy.result, HealthyResult(TclCommand::ConfigureReading));
  std::vector<std::size_t> stream;
  std::vector<std::size_t> reads;
  for (std::size_t f = 0; f < FrameBytes(kStreamFileSize).size(); ++f) {
    // Each frame is followed by one read, the last frame too, because of the closing call with the
    // whole size. Four frames would give the stream 0, 2, 4, 6 and the reads 1, 3, 5, 7.
    stream.push_back(2 * f);
    reads.push_back(2 * f + 1);
  }
  EXPECT_EQ(healthy.streamAt, stream);
  EXPECT_EQ(healthy.readAt, reads);
  std::size_t nested = 0;
  for (const SessionPosition& p : healthy.positions) nested += p.nested ? 1 : 0;
  // Each read costs its 18 open requests, one OUT and one IN, so four reads would make 80 nested
  // requests.
  EXPECT_EQ(nested, reads.size() * (18 + 2));
}

using SweepParam = std::tuple<TclCommand, Mode, FaultOutcome>;

class TrameurRequestSweep : public TrameurSweep,
                            public ::testing::WithParamInterface<SweepParam> {};

// A transfer left pending waits out its time-out: those positions have tests of their own.
TEST_P(TrameurRequestSweep, EveryPositionGivesItsPhasesError) {
  const auto [command, mode, outcome] = GetParam();
  PrepareSession(driver, mode);
  // One healthy run serves all the positions of this command and mode; CheckFaultAt prepares the
  // board again for each.
  const SessionHealthy healthy = Record(command);
  for (std::size_t index = 0; index < healthy.positions.size(); ++index) {
    const Step step = healthy.positions[index].step;
    if (outcome == FaultOutcome::PendUntilAbort && (step == Step::Out || step == Step::In))
      continue;
    CheckFaultAt(
        command, mode, [] {}, healthy, index, outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, TrameurRequestSweep,
                         ::testing::Combine(::testing::ValuesIn(kSweptCommands),
                                            ::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kOutcomes)),
                         support::SweepName<SweepParam>);

// trameur::boards -wait against each request of the open failing: a
// listing whose board opened is given at once, as trameur::boards gives it;
// one whose board did not is tried again, found when the fault was for
// one try, and TRAMEUR WAIT past the bound when it stands.
class TrameurWaitSweep : public TrameurSweep, public ::testing::WithParamInterface<FaultOutcome> {
 protected:
  static constexpr unsigned kBoundMs = 40;

  struct Timed {
    Evaluation evaluation;
    std::chrono::milliseconds took{0};
  };

  Timed Wait(unsigned ms) {
    const auto start = std::chrono::steady_clock::now();
    Timed timed;
    timed.evaluation = package.Eval("trameur::boards -wait " + std::to_string(ms));
    timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return timed;
  }

  bool Opened(const std::string& listing) {
    Tcl_SetVar(package.interp(), "listing", listing.c_str(), TCL_GLOBAL_ONLY);
    return package.Eval("expr {![dict exists [lindex $::listing 0] error]}").result == "1";
  }
};

TEST_P(TrameurWaitSweep, RetriesAFailedOpenWithinItsBound) {
  const FaultOutcome outcome = GetParam();
  PrepareSession(driver, Mode::Direct);
  const SessionHealthy healthy = Record(TclCommand::Boards);
  // Every request from `index` on: each try fails there.
  const bool standing = outcome != FaultOutcome::Late && outcome != FaultOutcome::PendUntilAbort;
  if (outcome == FaultOutcome::PendUntilAbort) winapi::SetWaitTimeDivisor(kWaitTimeDivisor);
  std::size_t retried = 0;
  for (std::size_t index = 0; index < healthy.positions.size(); ++index) {
    SCOPED_TRACE("request " + std::to_string(index + 1) + " " + Name(outcome));
    for (const bool stands : {false, true}) {
      if (stands && !standing) continue;
      sim::RequestFault fault = FaultAt(index, outcome);
      if (stands) fault.count = 0;
      PrepareSession(driver, Mode::Direct);
      driver.AddRequestFault(fault);
      const Evaluation plain = package.Eval("trameur::boards");
      ASSERT_EQ(plain.code, TCL_OK) << plain.result;
      PrepareSession(driver, Mode::Direct);
      driver.AddRequestFault(fault);
      // A request left pending takes its whole (shortened) bound: the try after it must fit.
      const Timed waited = Wait(outcome == FaultOutcome::PendUntilAbort ? 1000 : kBoundMs);
      if (Opened(plain.result)) {
        EXPECT_EQ(waited.evaluation.code, TCL_OK) << waited.evaluation.result;
        EXPECT_EQ(waited.evaluation.result, plain.result) << "what trameur::boards gives";
      } else if (!stands) {
        ++retried;
        EXPECT_EQ(waited.evaluation.code, TCL_OK) << waited.evaluation.result;
        EXPECT_EQ(waited.evaluation.result, healthy.result) << "the listing of the next try";
      } else {
        ++retried;
        EXPECT_EQ(waited.evaluation.code, TCL_ERROR) << waited.evaluation.result;
        EXPECT_EQ(waited.evaluation.errorCode, (std::vector<std::string>{"TRAMEUR", "WAIT"}));
        EXPECT_GE(waited.took.count(), kBoundMs);
      }
      EXPECT_TRUE(NothingLeft(driver));
    }
  }
  winapi::SetWaitTimeDivisor(1);
  // Only an open that fails gives an entry with an error.
  if (outcome == FaultOutcome::Fail || outcome == FaultOutcome::Status) {
    EXPECT_GT(retried, 0u);
  }
}

std::string OutcomeName(const ::testing::TestParamInfo<FaultOutcome>& info) {
  static const char* const names[] = {"Fail", "Status", "ZeroBytes", "Late", "Pend", "Never"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Faults, TrameurWaitSweep, ::testing::ValuesIn(kOutcomes), OutcomeName);

// A board whose open is refused: found once the refusal clears within the
// bound, TRAMEUR WAIT when it outlasts it, whatever the error.
TEST_F(TrameurSweep, AWaitFindsABoardWhoseRefusedOpenClears) {
  for (const DWORD error : {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_FILE_NOT_FOUND}) {
    SCOPED_TRACE("CreateFile failing with " + std::to_string(error));
    PrepareSession(driver, Mode::Direct);
    const Evaluation healthy = package.Eval("trameur::boards");
    driver.FailOpenFor(error, sim::kEvery, 100);
    const auto start = std::chrono::steady_clock::now();
    const Evaluation found = package.Eval("trameur::boards -wait 2000");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(found.code, TCL_OK) << found.result;
    EXPECT_EQ(found.result, healthy.result);
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::milliseconds(1000));

    driver.FailOpenFor(error, sim::kEvery, 1000);
    const Evaluation refused = package.Eval("trameur::boards -wait 30");
    EXPECT_EQ(refused.code, TCL_ERROR) << refused.result;
    EXPECT_EQ(refused.errorCode, (std::vector<std::string>{"TRAMEUR", "WAIT"}));
    driver.ClearFaults();
    EXPECT_TRUE(NothingLeft(driver));
  }
}

// With the open's configuration head failing, the session resets and opens
// once more: a fault there leaves the board without an interface or without
// endpoints, and a reset that was not served changes nothing.
class TrameurResetSweep : public TrameurSweep, public ::testing::WithParamInterface<SweepParam> {};

TEST_P(TrameurResetSweep, EveryPositionOfTheResetAndTheOpenAfterItGivesItsError) {
  const auto [command, mode, outcome] = GetParam();
  PrepareSession(driver, mode);
  const SessionHealthy plain = Record(command);
  // Finds the request whose failure makes the first open fail. The plain run is needed for this,
  // as its positions tell which request asks for the configuration head.
  std::size_t head = 0;
  while (head < plain.positions.size() &&
         plain.positions[head].asks != faults::Asks::ConfigurationHead)
    ++head;
  ASSERT_LT(head, plain.positions.size());
  auto failOpen = [&] { driver.AddRequestFault(FaultAt(head, FaultOutcome::Fail)); };

  // From here the recovered run is the baseline: its positions include the failed open, the reset
  // and the second open, and its extra reset is the one PredictSession takes off when the reset
  // itself fails.
  PrepareSession(driver, mode);
  failOpen();
  const SessionHealthy healthy = Record(command);
  EXPECT_EQ(healthy.result, plain.result);
  EXPECT_EQ(healthy.resets, plain.resets + 1);
  std::size_t swept = 0;
  for (std::size_t index = head + 1; index < healthy.positions.size(); ++index) {
    const Step step = healthy.positions[index].step;
    // Requests of the first open that may still follow the failed head are passed over, and so are
    // the transfers.
    if (step != Step::Reset && step != Step::Reopen) continue;
    CheckFaultAt(command, mode, failOpen, healthy, index, outcome);
    ++swept;
  }
  // One reset and the 18 requests of the open after it: 19 positions, so a sweep that silently
  // skipped some would fail here.
  EXPECT_EQ(swept, 1u + 18u);
}

// The listing is missing because it does not reset and open again, so it has no such positions to
// sweep.
const TclCommand kRecovering[] = {TclCommand::Read, TclCommand::Write, TclCommand::Fpga,
                                  TclCommand::Configure};

INSTANTIATE_TEST_SUITE_P(Faults, TrameurResetSweep,
                         ::testing::Combine(::testing::ValuesIn(kRecovering),
                                            ::testing::Values(Mode::Direct),
                                            ::testing::ValuesIn(kOutcomes)),
                         support::SweepName<SweepParam>);

// A transfer left pending until aborted, on the real clock: its time-out
// passes, the abort ends it, and the command names the time-out.
using PendingParam = std::tuple<TclCommand, std::size_t>;

class TrameurPendingTransfer : public TrameurSweep,
                               public ::testing::WithParamInterface<PendingParam> {};

TEST_P(TrameurPendingTransfer, IsAbortedAndNamedATimeOut) {
  const auto [command, nth] = GetParam();
  PrepareSession(driver, Mode::Direct);
  const SessionHealthy healthy = Record(command);
  std::size_t index = 0;
  // nth counts OUT and IN transfers together, from 0, and is compared only at a transfer. For fpga
  // 0 is the first question, 1 its answer, 2 the second question and 3 its answer.
  for (std::size_t transfers = 0; index < healthy.positions.size(); ++index) {
    const Step step = healthy.positions[index].step;
    if ((step == Step::Out || step == Step::In) && transfers++ == nth) break;
  }
  // Fails when the command makes fewer transfers than nth asks for, before the index is used.
  ASSERT_LT(index, healthy.positions.size());
  const auto start = std::chrono::steady_clock::now();
  CheckFaultAt(
      command, Mode::Direct, [] {}, healthy, index, FaultOutcome::PendUntilAbort);
  // The limit covers the time-out of the faulted run and also the follow-up commands CheckFaultAt
  // makes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

std::string PendingName(const ::testing::TestParamInfo<PendingParam>& info) {
  return std::string(Name(std::get<0>(info.param))) + "_transfer" +
         std::to_string(std::get<1>(info.param) + 1);
}

// Configure's transfer 2 is its third frame, so the code is TRAMEUR FRAME 3 OUT TIMEOUT with 0 and
// 63 told. In ConfigureReading the start frame is transfer 0 and the first read's question is 1,
// so transfer 2 is that read's answer, and the error comes out as PROGRESS with 0 bytes sent.
INSTANTIATE_TEST_SUITE_P(
    Faults, TrameurPendingTransfer,
    ::testing::Values(PendingParam{TclCommand::Read, 0}, PendingParam{TclCommand::Read, 1},
                      PendingParam{TclCommand::Write, 0}, PendingParam{TclCommand::Fpga, 1},
                      PendingParam{TclCommand::Fpga, 2}, PendingParam{TclCommand::Fpga, 3},
                      PendingParam{TclCommand::Configure, 0},
                      PendingParam{TclCommand::Configure, 2},
                      PendingParam{TclCommand::ConfigureReading, 2}),
    PendingName);

// A failed read that leaves its answer on the board (its IN lost, or its
// question delivered but reported unsent): the next read, of another
// register, still gets its own register's byte.
class TrameurLostAnswer
    : public TrameurSweep,
      public ::testing::WithParamInterface<std::tuple<TclCommand, FaultOutcome>> {};

TEST_P(TrameurLostAnswer, TheNextReadGetsItsOwnRegister) {
  const auto [command, outcome] = GetParam();
  PrepareSession(driver, Mode::Direct);
  const SessionHealthy healthy = Record(command);
  std::size_t swept = 0;
  for (std::size_t index = 0; index < healthy.positions.size(); ++index) {
    // The oracle picks the positions: for Fail and Status the lost IN, for ZeroBytes the OUT that
    // arrived but was reported as none.
    if (PredictSession(command, healthy, healthy.positions[index], outcome).answersLeft == 0)
      continue;
    CheckFaultAt(
        command, Mode::Direct, [] {}, healthy, index, outcome, false);
    ++swept;
  }
  // One position per question, whichever the outcome: fpga asks twice, a read once, and a reading
  // progress once per call, of which there are as many as frames.
  EXPECT_EQ(swept, command == TclCommand::Fpga               ? 2u
                   : command == TclCommand::ConfigureReading ? FrameBytes(kStreamFileSize).size()
                                                             : 1u);
}

std::string LostName(const ::testing::TestParamInfo<std::tuple<TclCommand, FaultOutcome>>& info) {
  // Indexed by the enum value as in SweepName, so both tables have to change together.
  static const char* const outcomes[] = {"Fail", "Status", "ZeroBytes", "Late", "Pend", "Never"};
  return std::string(Name(std::get<0>(info.param))) + "_" +
         outcomes[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Faults, TrameurLostAnswer,
                         ::testing::Combine(::testing::Values(TclCommand::Read, TclCommand::Fpga,
                                                              TclCommand::ConfigureReading),
                                            ::testing::Values(FaultOutcome::Fail,
                                                              FaultOutcome::Status,
                                                              FaultOutcome::ZeroBytes)),
                         LostName);

// trameur::configure in the background (-command), waited for with
// trameur::wait, against the same stream in the foreground, a fault at each
// request position: the same result or error, message and -errorcode, the
// same frames on the board, nothing left.
class TrameurBackgroundSweep : public TrameurSweep,
                               public ::testing::WithParamInterface<SweepParam> {};

TEST_P(TrameurBackgroundSweep, EveryPositionEndsAsInTheForeground) {
  const auto [command, mode, outcome] = GetParam();
  const std::string foreground = "trameur::configure {" + file.path() + "}";
  const std::string background =
      "trameur::wait [trameur::configure {" + file.path() + "} -command {apply {t {}}}]";
  PrepareSession(driver, mode);
  const SessionHealthy healthy = Record(command);
  std::size_t swept = 0;
  for (std::size_t index = 0; index < healthy.positions.size(); ++index) {
    const Step step = healthy.positions[index].step;
    // A transfer left pending waits out its time-out.
    if (outcome == FaultOutcome::PendUntilAbort && (step == Step::Out || step == Step::In))
      continue;
    SCOPED_TRACE("request " + std::to_string(index + 1) + " " + Name(step));
    std::vector<Evaluation> ends;
    std::vector<std::vector<Bytes>> frames;
    for (const std::string& script : {foreground, background}) {
      PrepareSession(driver, mode);
      driver.AddRequestFault(FaultAt(index, outcome));
      if (outcome == FaultOutcome::PendUntilAbort) winapi::SetWaitTimeDivisor(kWaitTimeDivisor);
      ends.push_back(package.Eval(script));
      winapi::SetWaitTimeDivisor(1);
      frames.push_back(driver.Frames(0));
      EXPECT_TRUE(NothingLeft(driver));
      driver.ClearFaults();
      DrainAnswers(driver);
      driver.ClearLogs();
    }
    EXPECT_EQ(ends[1].code, ends[0].code);
    EXPECT_EQ(ends[1].result, ends[0].result);
    EXPECT_EQ(ends[1].errorCode, ends[0].errorCode);
    EXPECT_EQ(frames[1], frames[0]);
    ++swept;
  }
  EXPECT_GE(swept, 18u);
}

INSTANTIATE_TEST_SUITE_P(Faults, TrameurBackgroundSweep,
                         ::testing::Combine(::testing::Values(TclCommand::Configure),
                                            ::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kOutcomes)),
                         support::SweepName<SweepParam>);

}  // namespace
}  // namespace faults
