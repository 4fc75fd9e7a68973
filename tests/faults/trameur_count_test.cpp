// An OUT transfer whose answer reports more bytes than the frame holds: the
// ::trameur commands name it COUNT with the count the driver reported and the
// frame's length, whether the answer came at once or after the request went
// pending.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/faults/harness.h"
#include "tests/faults/package.h"
#include "tests/support/pass_through.h"
#include "tests/support/scripted_driver.h"

namespace faults {
namespace {

constexpr DWORD kPastTheFrame = 30;

// Passes every call on, but answers each OUT transfer itself, with a count
// past its frame: at once, or from a thread of its own a moment later.
class Overcounting : public support::PassThrough {
 public:
  Overcounting(sim::EmulatedDriver& inner, bool late) : PassThrough(inner), late_(late) {}
  ~Overcounting() override {
    for (std::thread& thread : threads_) thread.join();
  }

  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override {
    const auto* record = static_cast<const std::uint8_t*>(request->input());
    const bool out = request->code() == usb::DirectTransfer && record != nullptr &&
                     request->inputSize() > kEndpointByte && (record[kEndpointByte] & 0x80) == 0;
    if (!out) return PassThrough::IoControl(file, request);
    if (!late_) {
      request->Complete(0, kPastTheFrame);
      return;
    }
    threads_.emplace_back([request] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      request->Complete(0, kPastTheFrame);
    });
  }

 private:
  bool late_;
  std::vector<std::thread> threads_;
};

std::vector<std::string> CodeOf(const char* script, bool late) {
  sim::EmulatedDriver driver;
  Package package;
  std::vector<std::string> code;
  {
    Overcounting overcounting(driver, late);
    support::DriverScope scope(&overcounting);
    const Evaluation evaluation = package.Eval(script);
    EXPECT_EQ(evaluation.code, TCL_ERROR) << evaluation.result;
    code = evaluation.errorCode;
  }
  EXPECT_TRUE(NothingLeft(driver));
  return code;
}

TEST(Overcounted, AnOutAnsweredPastItsFrameIsNamedByTheCountReported) {
  const std::vector<std::string> expected = {"TRAMEUR", "OUT", "COUNT",
                                             std::to_string(kPastTheFrame),
                                             std::to_string(board::RegisterFrameLength)};
  for (const char* script : {"trameur::write 1 2", "trameur::read 1", "trameur::fpga"}) {
    for (bool late : {false, true}) {
      SCOPED_TRACE(std::string(script) + (late ? ", late" : ", at once"));
      EXPECT_EQ(CodeOf(script, late), expected);
    }
  }
}

}  // namespace
}  // namespace faults
