// Configuration streams with several transfers in flight, a fault at each
// bulk OUT transfer in turn (failed, status words, 0 bytes, late within and
// past the time-out, pending until aborted) with others queued behind it:
// the command fails at the transfer the fault hit, with the count of what
// went before it, and what the error says of each frame holds against the
// board's own log: none called reached that the board lacks, none called
// not sent that it has, the board's frames in the stream's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/descriptors.h"
#include "tests/faults/fault_kinds.h"
#include "tests/faults/harness.h"
#include "tests/faults/package.h"
#include "tests/faults/queue_claims.h"
#include "tests/support/fault_names.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"
#include "winapi/standin/control.h"

namespace faults {
namespace {

// A stream: through trameur::configure, an open board's configure, or in the
// background (-command, then trameur::wait), its options and the transfers
// they keep in flight, the file's size (a few frames more than the queue
// holds) and the bulk packet size of the board.
enum class Form { OneShot, OpenBoard, Background };

struct Shape {
  const char* name;
  Form form;
  const char* options;
  unsigned depth;
  std::size_t fileSize;
  std::uint16_t packetSize;
};

void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.name;
}

constexpr std::size_t kPayload = board::ConfigurationPayload;

const Shape kShapes[] = {
    {"Queue1", Form::OneShot, "-queue 1 -frames 1", 1, 3 * kPayload + 9, 64},
    {"Queue2", Form::OneShot, "-queue 2 -frames 1", 2, 5 * kPayload + 9, 64},
    {"Queue4", Form::OneShot, "-queue 4 -frames 1", 4, 7 * kPayload + 9, 64},
    {"Queue4By2", Form::OneShot, "-queue 4 -frames 2", 4, 13 * kPayload + 9, 64},
    // The default: 2 transfers of 64 frames in flight.
    {"Default", Form::OneShot, "", 2, 200 * kPayload + 9, 64},
    {"OpenQueue2", Form::OpenBoard, "-queue 2 -frames 1", 2, 5 * kPayload + 9, 64},
    {"OpenQueue4", Form::OpenBoard, "-queue 4 -frames 1", 4, 7 * kPayload + 9, 64},
    {"OpenDefault", Form::OpenBoard, "", 2, 200 * kPayload + 9, 64},
    {"BackgroundQueue4", Form::Background, "-queue 4 -frames 1", 4, 7 * kPayload + 9, 64},
    // One frame a transfer on 512-byte packets.
    {"Packets512Queue4", Form::OneShot, "-queue 4", 4, 6 * kPayload + 9, 512},
    {"OpenPackets512Queue4", Form::OpenBoard, "-queue 4", 4, 6 * kPayload + 9, 512},
    // The default there: 128 transfers of one frame in flight.
    {"Packets512Default", Form::OneShot, "", 128, 129 * kPayload + 9, 512},
};

// Faults that wait out the time-out, on a queue that deep, at the places
// where the queue fills, turns over and drains (every position with
// TRAMEUR_LONG_TESTS set, some 5 s more); every position for the rest.
bool Swept(const Shape& shape, Fault fault, std::size_t t, std::size_t transfers) {
  if (shape.depth <= 4 || !WaitsOutTimeOut(fault)) return true;
  if (std::getenv("TRAMEUR_LONG_TESTS") != nullptr) return true;
  return t < 2 || t + 2 >= transfers || t + 1 == shape.depth || t == shape.depth ||
         t == shape.depth / 2;
}

void PrepareStreamBoard(sim::EmulatedDriver& driver, std::uint16_t packetSize) {
  driver.Reset();
  if (packetSize == 64) return;
  driver.DetachAll();
  sim::BoardConfig config;
  config.answers.speed = 2;
  sim::InterfaceFields in;
  in.endpoints = {{0x01, 2, packetSize, 0}, {0x81, 2, packetSize, 0}};
  if (config.configurations.empty()) config.configurations.emplace_back();
  config.configurations[0] = sim::MakeConfiguration({in});
  driver.Attach(config);
}

// A bulk OUT transfer of the healthy run: its request's place in the log
// and the frames it carried, counted from 1.
struct Carrier {
  std::size_t request = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

std::vector<Carrier> Carriers(const std::vector<sim::LoggedRequest>& log) {
  std::vector<Carrier> carriers;
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!IsTransfer(log[i].code)) continue;
    const Transfer transfer = TransferOf(log[i]);
    if ((transfer.endpoint & 0x80) != 0) continue;
    Carrier carrier;
    carrier.request = i;
    carrier.first = frames + 1;
    frames += transfer.length / board::ConfigurationFrameLength;
    carrier.last = frames;
    carriers.push_back(carrier);
  }
  return carriers;
}

// The reason today's error code gives after OUT, as the fault calls for.
std::string Reason(Fault fault) {
  switch (fault) {
    case Fault::Fail:
      return "ERROR_GEN_FAILURE";
    case Fault::Status:
      return "STATUS";
    case Fault::ZeroBytes:
      return "SHORT";
    case Fault::LatePast:
    case Fault::Pend:
      return "TIMEOUT";
    case Fault::Late:
      break;
  }
  return "";
}

using Param = std::tuple<Shape, Fault>;

class QueueSweep : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { ASSERT_TRUE(package.ready()); }

  void TearDown() override { winapi::SetWaitTimeDivisor(1); }

  void Prepare(const Shape& shape) {
    PrepareStreamBoard(driver, shape.packetSize);
    if (shape.form == Form::OpenBoard) {
      const Evaluation opened = package.Eval("set ::b [trameur::open]");
      ASSERT_EQ(opened.code, TCL_OK) << opened.result;
    }
    driver.ClearLogs();
  }

  Evaluation Stream(const Shape& shape, const std::string& path) {
    const std::string stream = std::string(shape.form == Form::OpenBoard ? "$::b" : "trameur") +
                               (shape.form == Form::OpenBoard ? " configure {" : "::configure {") +
                               path + "} " + shape.options;
    if (shape.form != Form::Background) return package.Eval(stream);
    return package.Eval("trameur::wait [" + stream + " -command {apply {t {}}}]");
  }

  ::testing::AssertionResult Closed(const Shape& shape) {
    if (shape.form == Form::OpenBoard) {
      const Evaluation closed = package.Eval("$::b close");
      if (closed.code != TCL_OK) return ::testing::AssertionFailure() << closed.result;
    }
    return NothingLeft(driver);
  }

  sim::EmulatedDriver driver;
  support::DriverScope scope{&driver};
  Package package;
};

// The frames the board logged, as their numbers in the stream (from 1), in
// the order it got them; 0 for a frame that is none of the stream's.
std::vector<std::uint64_t> Numbered(const std::vector<Bytes>& logged,
                                    const std::map<Bytes, std::uint64_t>& numbers) {
  std::vector<std::uint64_t> got;
  for (const Bytes& frame : logged) {
    auto found = numbers.find(frame);
    got.push_back(found == numbers.end() ? 0 : found->second);
  }
  return got;
}

TEST_P(QueueSweep, NoFrameIsToldOtherwiseThanTheBoardGotIt) {
  const auto [shape, fault] = GetParam();
  ScratchFile file(shape.fileSize);
  const std::vector<Bytes> stream = support::StreamOf(Pattern(shape.fileSize));
  std::map<Bytes, std::uint64_t> numbers;
  for (std::size_t f = 0; f < stream.size(); ++f) numbers[stream[f]] = f + 1;
  ASSERT_EQ(numbers.size(), stream.size()) << "every frame of the stream its own bytes";

  Prepare(shape);
  const Evaluation healthy = Stream(shape, file.path());
  ASSERT_EQ(healthy.code, TCL_OK) << healthy.result;
  ASSERT_EQ(healthy.result, std::to_string(shape.fileSize));
  ASSERT_EQ(driver.Frames(0), stream);
  const std::vector<Carrier> carriers = Carriers(driver.Requests());
  ASSERT_TRUE(Closed(shape));
  ASSERT_FALSE(carriers.empty());
  ASSERT_EQ(carriers.back().last, stream.size());
  // The queue is full at some point: more transfers than it holds.
  ASSERT_GT(carriers.size(), 2u);

  for (std::size_t t = 0; t < carriers.size(); ++t) {
    if (!Swept(shape, fault, t, carriers.size())) continue;
    const Carrier& hit = carriers[t];
    SCOPED_TRACE(std::string(shape.name) + ": transfer " + std::to_string(t + 1) + " of " +
                 std::to_string(carriers.size()) + " (frames " + std::to_string(hit.first) +
                 " to " + std::to_string(hit.last) + ") " + Name(fault));
    Prepare(shape);
    driver.AddRequestFault(FaultAt(hit.request, fault));
    if (WaitsOutTimeOut(fault)) winapi::SetWaitTimeDivisor(kPastTimeOutDivisor);
    const Evaluation run = Stream(shape, file.path());
    winapi::SetWaitTimeDivisor(1);
    if (fault == Fault::LatePast) LetLateCompletionsCome(driver);
    const std::vector<std::uint64_t> got = Numbered(driver.Frames(0), numbers);

    // The board got frames of the stream only, each once, in order.
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NE(got[i], 0u) << "frame " << i << " of the board's log is none of the stream's";
      if (i > 0) {
        EXPECT_LT(got[i - 1], got[i]) << "the board got frames out of order";
      }
    }
    auto on = [&got](std::uint64_t frame) {
      return std::find(got.begin(), got.end(), frame) != got.end();
    };

    if (fault == Fault::Late) {
      EXPECT_EQ(run.code, TCL_OK) << run.result;
      EXPECT_EQ(run.result, std::to_string(shape.fileSize));
      EXPECT_EQ(got.size(), stream.size());
    } else {
      ASSERT_EQ(run.code, TCL_ERROR) << run.result;
      const QueueClaims claims = ReadQueueClaims(run.errorCode);
      ASSERT_TRUE(claims.read) << run.result;
      EXPECT_EQ(claims.first, hit.first) << run.result;
      EXPECT_EQ(claims.last, hit.last) << run.result;
      EXPECT_EQ(claims.reason, Reason(fault)) << run.result;
      // The count is that of the frames before the failed transfer.
      const std::uint64_t before = std::min<std::uint64_t>(
          shape.fileSize, hit.first < 2 ? 0 : (hit.first - 2) * board::ConfigurationPayload);
      EXPECT_NE(run.result.find("failed after " + std::to_string(before) + " of " +
                                std::to_string(shape.fileSize) + " bytes"),
                std::string::npos)
          << run.result;
      // Behind it, the queue was full: the frames of the next depth - 1
      // transfers, or of all that were left; with nothing queued behind it,
      // today's words alone.
      const std::size_t behind = std::min<std::size_t>(shape.depth - 1, carriers.size() - 1 - t);
      const std::uint64_t queued = behind == 0 ? 0 : carriers[t + behind].last - hit.last;
      EXPECT_EQ(claims.queuedBehind(), queued) << run.result;
      EXPECT_EQ(claims.queued, queued > 0) << run.result;
      // The message ends with the runs behind it as the manual words them;
      // with none queued, it is the failed transfer's alone.
      if (claims.queued) {
        const std::string clause = QueuedClause(claims);
        ASSERT_GE(run.result.size(), clause.size()) << run.result;
        EXPECT_EQ(run.result.substr(run.result.size() - clause.size()), clause);
      } else {
        EXPECT_EQ(run.result.find("queued behind"), std::string::npos) << run.result;
      }

      // Every frame before the failed transfer, and those of its bytes that the
      // driver reported done, reached the board.
      const std::uint64_t done = claims.done / board::ConfigurationFrameLength;
      for (std::uint64_t f = 1; f < hit.first + done; ++f)
        EXPECT_TRUE(on(f)) << "frame " << f << " is told sent but the board lacks it";
      std::uint64_t f = claims.last + 1;
      for (std::uint64_t n = 0; n < claims.reachedBehind; ++n, ++f)
        EXPECT_TRUE(on(f)) << "frame " << f << " is told reached but the board lacks it";
      f += claims.mayHaveBehind;
      for (; f <= stream.size(); ++f)
        EXPECT_FALSE(on(f)) << "frame " << f << " is told not sent but the board has it";
      // What the board has of the failed transfer and behind it is told as
      // reached or may have: the driver carried out every request it kept no
      // longer than the fault's.
      if (fault == Fault::Fail || fault == Fault::Status || fault == Fault::ZeroBytes) {
        EXPECT_EQ(claims.mayHaveBehind, 0u)
            << "the driver told the end of every transfer behind it: " << run.result;
      }
    }
    EXPECT_TRUE(Closed(shape));

    // The board takes the next stream whole.
    driver.ClearFaults();
    Prepare(shape);
    const Evaluation again = Stream(shape, file.path());
    EXPECT_EQ(again.code, TCL_OK) << again.result;
    EXPECT_EQ(driver.Frames(0), stream) << "the next stream";
    EXPECT_TRUE(Closed(shape));
  }
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + Name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Faults, QueueSweep,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::ValuesIn(kFaults)),
                         ParamName);

}  // namespace
}  // namespace faults
