// Register batches on an open board, a fault at each of their transfers in
// turn (failed, status words, 0 bytes, late within and past the time-out,
// pending until aborted) with other questions queued behind it: the batch
// fails at the position the fault hit, the values it gives back are those
// positions' own registers, the writes it calls done are on the board and
// those it calls not written are not, and the next read gets its own byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/faults/fault_kinds.h"
#include "tests/faults/harness.h"
#include "tests/faults/package.h"
#include "tests/support/scripted_driver.h"
#include "winapi/standin/control.h"

namespace faults {
namespace {

// A few more questions than a batch keeps in flight.
constexpr std::size_t kPositions = 20;
constexpr std::uint16_t kOtherAddress = 0x0777;
constexpr std::uint8_t kOtherValue = 0x3C;
constexpr std::uint8_t kUnwritten = 0x55;

std::uint16_t AddressAt(std::size_t position) {
  return static_cast<std::uint16_t>(0x0100 + 3 * position);
}

std::uint8_t ReadValueAt(std::size_t position) {
  return static_cast<std::uint8_t>(0x10 + position);
}

std::uint8_t WrittenValueAt(std::size_t position) {
  return static_cast<std::uint8_t>(0x80 + position);
}

// A transfer of the healthy batch: its request's place in the log, its
// direction and the position it asks or answers.
struct Carrier {
  std::size_t request = 0;
  bool in = false;
  std::size_t position = 0;
};

std::vector<Carrier> Carriers(const std::vector<sim::LoggedRequest>& log) {
  std::vector<Carrier> carriers;
  std::size_t outs = 0;
  std::size_t ins = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!IsTransfer(log[i].code)) continue;
    Carrier carrier;
    carrier.request = i;
    carrier.in = (TransferOf(log[i]).endpoint & 0x80) != 0;
    carrier.position = carrier.in ? ins++ : outs++;
    carriers.push_back(carrier);
  }
  return carriers;
}

// Where each frame of the board's log stands in the batch's frames; the
// batch's size for one that is none of them.
std::vector<std::size_t> Placed(const std::vector<Bytes>& logged,
                                const std::vector<Bytes>& frames) {
  std::vector<std::size_t> at;
  for (const Bytes& frame : logged)
    at.push_back(
        static_cast<std::size_t>(std::find(frames.begin(), frames.end(), frame) - frames.begin()));
  return at;
}

std::vector<std::size_t> Numbers(Package& package, const std::string& list) {
  std::vector<std::size_t> numbers;
  for (const std::string& word : package.ListOf(list)) numbers.push_back(std::stoul(word));
  return numbers;
}

// Positions as a write batch's message gives them: runs "0 2-3", or "none".
std::string Runs(const std::vector<std::size_t>& positions) {
  std::string text;
  for (std::size_t i = 0; i < positions.size();) {
    std::size_t last = i;
    while (last + 1 < positions.size() && positions[last + 1] == positions[last] + 1) ++last;
    text += (text.empty() ? "" : " ") + std::to_string(positions[i]) +
            (last > i ? "-" + std::to_string(positions[last]) : "");
    i = last + 1;
  }
  return text.empty() ? "none" : text;
}

using Param = std::tuple<bool, Fault>;  // writes, the fault

class BatchSweep : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { ASSERT_TRUE(package.ready()); }
  void TearDown() override { winapi::SetWaitTimeDivisor(1); }

  void Prepare() {
    driver.Reset();
    for (std::size_t p = 0; p < kPositions; ++p)
      driver.SetRegister(0, AddressAt(p), writes() ? kUnwritten : ReadValueAt(p));
    driver.SetRegister(0, kOtherAddress, kOtherValue);
    const Evaluation opened = package.Eval("set ::b [trameur::open]");
    ASSERT_EQ(opened.code, TCL_OK) << opened.result;
    driver.ClearLogs();
  }

  bool writes() const { return std::get<0>(GetParam()); }

  std::string Script() const {
    std::string words;
    for (std::size_t p = 0; p < kPositions; ++p) {
      words += " " + std::to_string(AddressAt(p));
      if (writes()) words += " " + std::to_string(WrittenValueAt(p));
    }
    return writes() ? "$::b write {" + words + "}" : "$::b read" + words;
  }

  std::vector<Bytes> Frames() const {
    std::vector<Bytes> frames;
    for (std::size_t p = 0; p < kPositions; ++p) {
      const board::RegisterFrame frame = writes()
                                             ? board::WriteFrame(AddressAt(p), WrittenValueAt(p))
                                             : board::ReadFrame(AddressAt(p));
      frames.emplace_back(frame.begin(), frame.end());
    }
    return frames;
  }

  std::string Healthy() const {
    if (writes()) return "";
    std::string values;
    for (std::size_t p = 0; p < kPositions; ++p)
      values += (p == 0 ? "" : " ") + std::to_string(ReadValueAt(p));
    return values;
  }

  // The single read of another register gives its own byte, and the board
  // closes leaving nothing behind.
  void CheckAfter() {
    // What a failed read left on the board is taken away first, each IN of
    // that drain waiting 50 ms for nothing: shortened, as the board holds
    // its answers queued already.
    winapi::SetWaitTimeDivisor(kPastTimeOutDivisor);
    const Evaluation other = package.Eval("$::b read " + std::to_string(kOtherAddress));
    winapi::SetWaitTimeDivisor(1);
    EXPECT_EQ(other.result, std::to_string(kOtherValue)) << "a single read after the batch";
    const Evaluation closed = package.Eval("$::b close");
    EXPECT_EQ(closed.code, TCL_OK) << closed.result;
    EXPECT_TRUE(NothingLeft(driver));
  }

  sim::EmulatedDriver driver;
  support::DriverScope scope{&driver};
  Package package;
};

TEST_P(BatchSweep, EveryTransferTellsWhatWasDone) {
  const Fault fault = std::get<1>(GetParam());
  const std::vector<Bytes> frames = Frames();
  Prepare();
  const Evaluation healthy = package.Eval(Script());
  ASSERT_EQ(healthy.code, TCL_OK) << healthy.result;
  ASSERT_EQ(healthy.result, Healthy());
  ASSERT_EQ(driver.Frames(0), frames);
  const std::vector<Carrier> carriers = Carriers(driver.Requests());
  ASSERT_EQ(carriers.size(), writes() ? kPositions : 2 * kPositions);
  CheckAfter();

  for (const Carrier& hit : carriers) {
    SCOPED_TRACE(std::string(writes() ? "write" : "read") + " batch, the " +
                 (hit.in ? "answer" : "question") + " of position " + std::to_string(hit.position) +
                 " " + Name(fault));
    Prepare();
    driver.AddRequestFault(FaultAt(hit.request, fault));
    if (WaitsOutTimeOut(fault)) winapi::SetWaitTimeDivisor(kPastTimeOutDivisor);
    const Evaluation run = package.Eval(Script());
    winapi::SetWaitTimeDivisor(1);
    if (fault == Fault::LatePast) LetLateCompletionsCome(driver);
    const std::vector<std::size_t> placed = Placed(driver.Frames(0), frames);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      EXPECT_LT(placed[i], kPositions) << "a frame on the board that is none of the batch's";
      if (i > 0) {
        EXPECT_LT(placed[i - 1], placed[i]) << "the board got frames out of order";
      }
    }
    auto on = [&placed](std::size_t position) {
      return std::find(placed.begin(), placed.end(), position) != placed.end();
    };

    if (fault == Fault::Late) {
      EXPECT_EQ(run.code, TCL_OK) << run.result;
      EXPECT_EQ(run.result, Healthy());
      EXPECT_EQ(placed.size(), kPositions);
      CheckAfter();
      continue;
    }
    ASSERT_EQ(run.code, TCL_ERROR) << run.result;
    const std::vector<std::string>& code = run.errorCode;
    ASSERT_GE(code.size(), 6u) << run.result;
    EXPECT_EQ(code[0], "TRAMEUR");
    EXPECT_EQ(code[1], "BATCH");
    EXPECT_EQ(code[2], writes() ? "WRITE" : "READ");
    EXPECT_EQ(code[3], std::to_string(hit.position)) << run.result;
    EXPECT_NE(run.result.find("failed at position " + std::to_string(hit.position) + " of " +
                              std::to_string(kPositions) + " (address " +
                              std::to_string(AddressAt(hit.position)) + ")"),
              std::string::npos)
        << run.result;
    for (std::size_t p = 0; p < hit.position; ++p)
      EXPECT_TRUE(on(p)) << "position " << p << " before the failed one is not on the board";

    if (!writes()) {
      // The answers before the failed position, each its own register's.
      std::vector<std::size_t> values;
      for (std::size_t p = 0; p < hit.position; ++p) values.push_back(ReadValueAt(p));
      EXPECT_EQ(Numbers(package, code[4]), values) << run.result;
      // An answer of 0 bytes is no answer, as a single read tells it.
      EXPECT_EQ(code[5], !hit.in                     ? "OUT"
                         : fault == Fault::ZeroBytes ? "NOANSWER"
                                                     : "IN")
          << run.result;
    } else {
      ASSERT_GE(code.size(), 7u) << run.result;
      const std::vector<std::size_t> written = Numbers(package, code[4]);
      const std::vector<std::size_t> mayHave = Numbers(package, code[5]);
      EXPECT_EQ(code[6], "OUT") << run.result;
      std::vector<std::size_t> notWritten;
      for (std::size_t p = 0; p < kPositions; ++p) {
        if (std::find(written.begin(), written.end(), p) == written.end() &&
            std::find(mayHave.begin(), mayHave.end(), p) == mayHave.end())
          notWritten.push_back(p);
      }
      const std::string clause = "; written: " + Runs(written) +
                                 "; may have been written: " + Runs(mayHave) +
                                 "; not written: " + Runs(notWritten);
      EXPECT_EQ(run.result.substr(run.result.size() - std::min(clause.size(), run.result.size())),
                clause);
      for (std::size_t p = 0; p < kPositions; ++p) {
        const bool told = std::find(written.begin(), written.end(), p) != written.end();
        const bool maybe = std::find(mayHave.begin(), mayHave.end(), p) != mayHave.end();
        EXPECT_FALSE(told && maybe) << "position " << p << " told twice";
        const bool done = driver.Register(0, AddressAt(p)) == WrittenValueAt(p);
        EXPECT_EQ(done, on(p)) << "position " << p << ": the register and the log disagree";
        EXPECT_TRUE(!told || done) << "position " << p << " is told written but is not";
        EXPECT_TRUE(told || maybe || !done)
            << "position " << p << " is told not written: " << run.result;
        EXPECT_TRUE(p >= hit.position || told) << "position " << p << " before the failure";
      }
      // The driver ended every transfer behind it of itself: none is in doubt.
      if (fault == Fault::Fail || fault == Fault::Status || fault == Fault::ZeroBytes) {
        for (std::size_t p : mayHave)
          EXPECT_EQ(p, hit.position) << "a position behind the failed one in doubt";
      }
    }
    CheckAfter();
  }
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param) ? "Write_" : "Read_") + Name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Faults, BatchSweep,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kFaults)),
                         ParamName);

}  // namespace
}  // namespace faults
