// One command's exchanges against a driver whose every answer the input
// chooses. The first four bytes pick the command and its arguments; the rest
// are the driver's choices, call by call. Whatever the driver does, the
// command must end, with the stand-in's waits shortened by its wait-time divisor, in the result
// that what the driver did calls for, having opened only paths it was given
// and sent only its own frames, with nothing left open or pending.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/exchanges.h"
#include "board/frames.h"
#include "board/release_error.h"
#include "fuzz/checks.h"
#include "fuzz/hostile_driver.h"
#include "fuzz/trameur_run.h"
#include "usb/usb_endpoint.h"
#include "winapi/standin/control.h"

namespace {

using namespace fuzzcheck;

constexpr std::size_t kMaxInput = 4096;

enum Command { EcrireUSB, LireUSB, LireVersion, LireVersionFPGA, LireNbrPinFPGA, ConfigurationPS };
constexpr int kCommands = 6;

struct Run {
  Command command = EcrireUSB;
  board::RegisterFrame frame{};
  board::RegisterFrame sentFrame{};  // the frame as made: the driver may write over `frame`
  std::size_t file = 0;
  int result = 0;
  bool threw = false;
};

Run Prepare(const std::uint8_t* head) {
  Run run;
  run.command = static_cast<Command>(head[0] % kCommands);
  const auto address = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
  switch (run.command) {
    case EcrireUSB:
      run.frame = board::WriteFrame(address, head[3]);
      break;
    case LireUSB:
      run.frame = board::ReadFrame(address);
      break;
    case LireVersion:
      run.frame = board::VersionFrame();
      break;
    case LireVersionFPGA:
      run.frame = board::ReadFrame(board::FpgaVersionRegister);
      break;
    case LireNbrPinFPGA:
      run.frame = board::ReadFrame(board::FpgaPinCountRegister);
      break;
    case ConfigurationPS:
      run.file = head[3] % kFiles;
      break;
  }
  run.sentFrame = run.frame;
  return run;
}

void Execute(Run& run) {
  try {
    if (run.command == EcrireUSB) {
      run.result =
          board::EnvoyerTrame(run.frame.data(), static_cast<std::int32_t>(run.frame.size()));
    } else if (run.command == ConfigurationPS) {
      run.result = board::EnvoyerFichierPS(StreamFile(run.file).c_str());
    } else {
      run.result = board::EnvoyerEtLire(run.frame);
    }
  } catch (const board::ReleaseError& error) {
    run.threw = true;
    Require(std::strcmp(error.what(), kCloseFailed) == 0, "an unexpected release message");
    Require(error.code() != ERROR_SUCCESS, "a release failure without its error");
  }
}

void CheckTransfers(const Run& run, const std::vector<Event>& events) {
  std::vector<Bytes> expected;
  if (run.command == ConfigurationPS) {
    expected = StreamFrames(kFileSizes[run.file]);
  } else {
    expected = {Bytes(run.sentFrame.begin(), run.sentFrame.end())};
  }
  const bool reading = run.command != EcrireUSB && run.command != ConfigurationPS;
  CheckFrames(expected, reading ? 1 : 0, events);
}

// A read gives the byte that its IN transfer delivered, unless the wait for
// it ran out (an abort follows it then), else 0.
int ExpectedRead(const std::vector<Event>& events) {
  if (!EndedOpen(events)) return 0;
  int delivered = 0;
  for (const Event& event : events) {
    if (event.call != Call::IoControl) continue;
    if (event.transfer && (event.endpoint & 0x80) != 0)
      delivered = event.completed && event.delivered >= 0 ? event.delivered : 0;
    else if (event.code == usb::AbortEndpoint)
      delivered = 0;
  }
  return delivered;
}

void CheckResult(const Run& run, const std::vector<Event>& events) {
  bool refused = false;
  for (const Event& event : events) refused |= event.call == Call::Close && event.result != 0;
  Require(run.threw == refused, "a refused close and a thrown release do not match");
  if (run.threw) return;
  switch (run.command) {
    case EcrireUSB:
      Require(run.result == (EndedOpen(events) ? 1 : 0), "EnvoyerTrame's result");
      break;
    case ConfigurationPS: {
      // 0 only when every frame reached the board; the stream stops at the first that did not.
      const std::size_t frames = StreamFrames(kFileSizes[run.file]).size();
      const bool whole = EndedOpen(events) && FramesTaken(events) == frames;
      Require(run.result == (whole ? 0 : 1), "EnvoyerFichierPS's result");
      break;
    }
    default:
      Require(run.result == ExpectedRead(events), "the byte read");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 4;
  if (size < kHead || size > kMaxInput) return -1;
  if (PicksTrameurCommand(data)) {
    RunTrameurCommand(data, hostile::Script(data + kHead, size - kHead));
    return 0;
  }
  hostile::HostileDriver& driver = Driver();
  Run run = Prepare(data);
  driver.Begin(hostile::Script(data + kHead, size - kHead));
  Execute(run);
  const std::vector<Event> events = driver.Events();
  Trace("command " + std::to_string(run.command) + " result " + std::to_string(run.result) +
            (run.threw ? " (threw)" : ""),
        events);
  CheckOpens(events);
  CheckTransfers(run, events);
  CheckResult(run, events);
  CheckNothingLeft(driver, Abandoned(events));
  return 0;
}
