// A driver may write into the buffer of an OUT transfer it is handed: both
// streams still send every frame of the file as it is, whichever stream
// command, so each frame is made anew rather than kept from the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "board/exchanges.h"
#include "tests/faults/harness.h"
#include "tests/faults/package.h"
#include "tests/support/pass_through.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"

namespace faults {
namespace {

using sim::FaultOutcome;

// Passes every call on; then, while an OUT transfer that the driver has
// taken is not yet completed, writes over its data.
class Scribbler : public support::PassThrough {
 public:
  using PassThrough::PassThrough;

  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override {
    const auto* record = static_cast<const std::uint8_t*>(request->input());
    const bool out = IsTransfer(request->code()) && record != nullptr &&
                     request->inputSize() > kEndpointByte && (record[kEndpointByte] & 0x80) == 0;
    // A buffered block carries the record in front of the data.
    const std::size_t start = request->code() == usb::BufferedTransfer ? kRecordSize : 0;
    const std::size_t size = request->code() == usb::BufferedTransfer
                                 ? std::max(request->inputSize(), request->outputSize())
                                 : request->outputSize();
    PassThrough::IoControl(file, request);
    if (out && !request->completed() && request->output() != nullptr && size > start)
      std::memset(static_cast<std::uint8_t*>(request->output()) + start, 0xEE, size - start);
  }
};

struct Stream {
  const char* name;
  std::function<bool(Package&, const std::string&)> run;  // whether it reported success
};

TEST(WrittenFrames, EveryStreamSendsTheFileAsItIs) {
  const std::size_t size = 3 * board::ConfigurationPayload + 10;
  ScratchFile file(size);
  sim::EmulatedDriver driver;
  Scribbler scribbler(driver);
  support::DriverScope scope(&scribbler);
  Package package;
  const Stream streams[] = {
      {"Configuration_PS",
       [](Package&, const std::string& path) {
         return board::EnvoyerFichierPS(path.c_str()) == 0;
       }},
      {"trameur::configure",
       [](Package& interp, const std::string& path) {
         return interp.Eval("trameur::configure {" + path + "}").code == TCL_OK;
       }},
  };
  for (Mode mode : {Mode::Direct, Mode::Buffered}) {
    for (const Stream& stream : streams) {
      SCOPED_TRACE(std::string(stream.name) + " " + Name(mode));
      PrepareBoard(driver, mode);
      // Completed late, so that the driver writes before it completes.
      sim::RequestFault late;
      late.code = mode == Mode::Direct ? usb::DirectTransfer : usb::BufferedTransfer;
      late.count = 0;
      late.outcome = FaultOutcome::Late;
      late.delayMs = 1;
      driver.AddRequestFault(late);
      EXPECT_TRUE(stream.run(package, file.path()));
      EXPECT_EQ(driver.Frames(0), support::StreamOf(Pattern(size)));
      EXPECT_TRUE(NothingLeft(driver));
    }
  }
}

}  // namespace
}  // namespace faults
