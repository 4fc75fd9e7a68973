// A close of the ::trameur commands refused once by the driver: after a
// command that went well it is the command's error, after one that failed
// the first failure stays its error; either way the handle is let go (the
// driver takes the second close) and nothing stays open.
#include <gtest/gtest.h>

#include "tests/faults/harness.h"
#include "tests/faults/package.h"
#include "tests/support/scripted_driver.h"

namespace faults {
namespace {

const std::vector<std::string> kReleaseCode = {"TRAMEUR", "RELEASE",
                                               "Failed to close handle to driver."};

struct Case {
  const char* script;  // %s: the stream file
  unsigned closes;     // in a run that goes well: one per session
  // With the first OUT transfer failed: the command's code.
  std::vector<std::string> failedCode;
};

const Case kCases[] = {
    {"trameur::read 291", 1, {"TRAMEUR", "OUT", "ERROR_GEN_FAILURE"}},
    {"trameur::write 291 7", 1, {"TRAMEUR", "OUT", "ERROR_GEN_FAILURE"}},
    {"trameur::fpga", 1, {"TRAMEUR", "OUT", "ERROR_GEN_FAILURE"}},
    {"trameur::configure {%s} -queue 1 -progress list",
     1,
     {"TRAMEUR", "FRAME", "1", "OUT", "ERROR_GEN_FAILURE"}},
    {"trameur::boards", 1, {}},
};

class TrameurRelease : public ::testing::TestWithParam<Case> {
 protected:
  std::string Script() const {
    std::string script = GetParam().script;
    const std::size_t at = script.find("%s");
    if (at != std::string::npos) script.replace(at, 2, file.path());
    return script;
  }

  ScratchFile file{kStreamFileSize};
  sim::EmulatedDriver driver;
  Package package;
};

TEST_P(TrameurRelease, ARefusedCloseAfterSuccessIsTheErrorAndLeavesNothing) {
  Relay counting(driver);
  std::vector<Bytes> frames;
  {
    support::DriverScope scope(&counting);
    PrepareBoard(driver, Mode::Direct);
    ASSERT_EQ(package.Eval(Script()).code, TCL_OK);
    frames = driver.Frames(0);
  }
  ASSERT_EQ(counting.closes(), GetParam().closes);
  for (unsigned close = 1; close <= GetParam().closes; ++close) {
    SCOPED_TRACE(Script() + ", close " + std::to_string(close));
    Relay relay(driver);
    relay.failClose = close;
    support::DriverScope scope(&relay);
    PrepareBoard(driver, Mode::Direct);
    const Evaluation refused = package.Eval(Script());
    EXPECT_EQ(refused.code, TCL_ERROR);
    EXPECT_EQ(refused.errorCode, kReleaseCode) << refused.result;
    EXPECT_EQ(driver.Frames(0), frames);
    EXPECT_TRUE(NothingLeft(driver));
    DrainAnswers(driver);
    EXPECT_EQ(package.Eval(Script()).code, TCL_OK) << "the next command";
  }
}

TEST_P(TrameurRelease, ARefusedCloseAfterAFailureKeepsTheFailureAndLeavesNothing) {
  if (GetParam().failedCode.empty()) GTEST_SKIP() << "sends no frame";
  Relay relay(driver);
  relay.failClose = 1;
  support::DriverScope scope(&relay);
  PrepareBoard(driver, Mode::Direct);
  sim::RequestFault fault;
  fault.code = usb::DirectTransfer;
  driver.AddRequestFault(fault);
  const Evaluation failed = package.Eval(Script());
  EXPECT_EQ(failed.code, TCL_ERROR);
  EXPECT_EQ(failed.errorCode, GetParam().failedCode) << failed.result;
  EXPECT_TRUE(NothingLeft(driver));
  driver.ClearFaults();
  EXPECT_EQ(package.Eval(Script()).code, TCL_OK) << "the next command";
  EXPECT_TRUE(NothingLeft(driver));
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const std::string script = info.param.script;
  return script.substr(9, script.find_first_of(" ", 9) == std::string::npos
                              ? std::string::npos
                              : script.find_first_of(" ", 9) - 9);
}

INSTANTIATE_TEST_SUITE_P(Faults, TrameurRelease, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace faults
