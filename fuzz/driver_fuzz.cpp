// One command's exchanges against a driver whose every answer the input
// chooses. The first four bytes pick the command and its arguments; the rest
// are the driver's choices, call by call. Whatever the driver does, the
// command must end, with the stand-in's waits on a fast clock, in the result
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
#include "fuzz/hostile_driver.h"
#include "usb/usb_endpoint.h"
#include "winapi/standin/control.h"

namespace {

using hostile::Bytes;
using hostile::Call;
using hostile::Event;

// The 10 s transfer time-out passes in 0.1 ms.
constexpr unsigned kWaitDivisor = 100000;
constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kPathCapacity = 255;
const char kCloseFailed[] = "Failed to close handle to driver.";

enum Command { EcrireUSB, LireUSB, LireVersion, LireVersionFPGA, LireNbrPinFPGA, ConfigurationPS };
constexpr int kCommands = 6;

// Stream files of a few sizes, around the frame boundaries.
constexpr std::size_t kFileSizes[] = {0, 1, 62, 63, 64, 130};
constexpr std::size_t kFiles = sizeof kFileSizes / sizeof kFileSizes[0];

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "driver_fuzz: %s\n", what);
  std::abort();
}

void Require(bool condition, const char* what) {
  if (!condition) Fail(what);
}

hostile::HostileDriver& Driver() {
  static hostile::HostileDriver* driver = [] {
    auto* made = new hostile::HostileDriver;
    winapi::InstallDriver(made);
    winapi::SetWaitTimeDivisor(kWaitDivisor);
    return made;
  }();
  return *driver;
}

Bytes FileBytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// The stream files, written once; removed when the process ends.
const std::string& StreamFile(std::size_t which) {
  static std::vector<std::string>* paths = [] {
    char pattern[] = "/tmp/trameur-driver-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("no scratch directory");
    static std::string directory = pattern;
    auto* made = new std::vector<std::string>;
    for (std::size_t size : kFileSizes) {
      std::string path = directory + "/image" + std::to_string(size) + ".bin";
      Bytes bytes = FileBytes(size);
      std::FILE* file = std::fopen(path.c_str(), "wb");
      if (file == nullptr) Fail("cannot write a stream file");
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
      made->push_back(path);
    }
    std::atexit([] {
      for (const std::string& path : *paths) std::remove(path.c_str());
      rmdir(directory.c_str());
    });
    return made;
  }();
  return (*paths)[which];
}

// The frames of a whole stream: the start frame, then one data frame per
// 63 file bytes, and one more, padded, that meets the end of the file.
std::vector<Bytes> StreamFrames(std::size_t size) {
  Bytes file = FileBytes(size);
  std::vector<Bytes> frames{Bytes(board::ConfigurationFrameLength, 0)};
  for (std::size_t at = 0;; at += board::ConfigurationPayload) {
    Bytes frame(board::ConfigurationFrameLength, 0);
    frame[0] = board::DataMarker;
    std::size_t n = std::min(board::ConfigurationPayload, size - at);
    std::copy(file.begin() + static_cast<std::ptrdiff_t>(at),
              file.begin() + static_cast<std::ptrdiff_t>(at + n), frame.begin() + 1);
    frames.push_back(frame);
    if (n < board::ConfigurationPayload) break;
  }
  return frames;
}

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

// The package opens only the path that the last enumeration gave for
// interface 0, and only when it fits its buffer.
void CheckOpens(const std::vector<Event>& events) {
  const Event* enumeration = nullptr;
  for (const Event& event : events) {
    if (event.call == Call::Interfaces) enumeration = &event;
    if (event.call != Call::Open) continue;
    Require(enumeration != nullptr && enumeration->pathReadable, "opened without a path");
    Require(event.path == enumeration->path, "opened another path than the one published");
    Require(event.path.size() <= kPathCapacity, "opened a path longer than its buffer");
  }
}

// Transfers go only to the file opened last, while it is open; a command
// sends its frames in order, each at most once, and reads at most once.
void CheckTransfers(const Run& run, const std::vector<Event>& events) {
  std::vector<Bytes> expected;
  if (run.command == ConfigurationPS) {
    expected = StreamFrames(kFileSizes[run.file]);
  } else {
    expected = {Bytes(run.sentFrame.begin(), run.sentFrame.end())};
  }
  winapi::FileId last = 0;
  bool lastOpen = false;
  std::size_t next = 0;
  int reads = 0;
  for (const Event& event : events) {
    if (event.call == Call::Open && event.result == 0) {
      last = event.file;
      lastOpen = true;
    }
    if (event.call == Call::Close && event.file == last && event.result == 0) lastOpen = false;
    if (event.call != Call::IoControl) continue;
    Require(event.file == last && lastOpen, "a request on a file other than the open one");
    if (!event.transfer) continue;
    if ((event.endpoint & 0x80) != 0) {
      ++reads;
      continue;
    }
    while (next < expected.size() && expected[next] != event.sent) ++next;
    Require(next < expected.size(), "a frame sent out of order, twice, or not the command's");
    ++next;
  }
  const bool reading = run.command != EcrireUSB && run.command != ConfigurationPS;
  Require(reads <= (reading ? 1 : 0), "more reads than the command makes");
}

// Whether the command's device was open when its exchange ended: the last
// thing the driver saw is then that device's close. A close that is not the
// last is always followed by a new enumeration.
bool EndedOpen(const std::vector<Event>& events) {
  return !events.empty() && events.back().call == Call::Close && events.back().result == 0;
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

// The frames that reached the board: OUT transfers whose answer took them,
// unless their wait ran out (an abort follows them then).
std::size_t FramesTaken(const std::vector<Event>& events) {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.call != Call::IoControl || !event.transfer || (event.endpoint & 0x80) != 0) continue;
    bool aborted = false;
    for (std::size_t k = i + 1; k < events.size(); ++k) {
      if (events[k].call == Call::Close || events[k].transfer) break;
      aborted |= events[k].code == usb::AbortEndpoint;
    }
    taken += event.completed && event.accepted && !aborted ? 1 : 0;
  }
  return taken;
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

// A request that the driver kept past every bound is cancelled and, when it
// does not end within the cancel's own bound, abandoned to the driver: the
// package parks what the driver may still write, for good. It gives up on
// no other.
bool Abandoned(const std::vector<Event>& events) {
  for (const Event& event : events)
    if (event.endedByClose || (event.request && event.request->cancelled())) return true;
  return false;
}

void CheckNothingLeft(const hostile::HostileDriver& driver, bool abandoned) {
  winapi::Census census = winapi::CurrentCensus();
  Require(census.handles == 0, "a device handle left open");
  Require(census.events == 0, "an event left");
  Require(census.registrations == 0, "a registration left");
  Require(census.infoSets == 0, "a device information set left");
  Require(census.pending == 0, "a request left pending in the stand-in");
  Require(driver.OpenFiles() == 0, "a file left open in the driver");
  Require(driver.PendingRequests() == 0, "a request left pending in the driver");
  static std::size_t parked = 0;
  Require(abandoned || usb::ParkedRequests() == parked, "a request parked that was not abandoned");
  parked = usb::ParkedRequests();
}

// With DRIVER_FUZZ_TRACE set, a replayed input prints what the driver saw.
void Trace(const Run& run, const std::vector<Event>& events) {
  if (std::getenv("DRIVER_FUZZ_TRACE") == nullptr) return;
  static const char* const calls[] = {"interfaces", "open", "close", "ioctl"};
  std::fprintf(stderr, "command %d result %d%s parked %zu\n", run.command, run.result,
               run.threw ? " (threw)" : "", usb::ParkedRequests());
  for (const Event& e : events) {
    std::fprintf(stderr, "  %-10s file %llu result %lu path '%s' code 0x%lx ep 0x%02x sent %zu",
                 calls[static_cast<int>(e.call)], static_cast<unsigned long long>(e.file),
                 static_cast<unsigned long>(e.result), e.path.c_str(),
                 static_cast<unsigned long>(e.code), e.endpoint, e.sent.size());
    for (std::size_t i = 0; i < e.sent.size() && i < 8; ++i)
      std::fprintf(stderr, " %02x", e.sent[i]);
    std::fprintf(stderr, " -> %s error %lu reported %lu delivered %d accepted %d\n",
                 e.completed ? "done" : "open", static_cast<unsigned long>(e.error),
                 static_cast<unsigned long>(e.reported), e.delivered, e.accepted ? 1 : 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 4;
  if (size < kHead || size > kMaxInput) return -1;
  hostile::HostileDriver& driver = Driver();
  Run run = Prepare(data);
  driver.Begin(hostile::Script(data + kHead, size - kHead));
  Execute(run);
  const std::vector<Event> events = driver.Events();
  Trace(run, events);
  CheckOpens(events);
  CheckTransfers(run, events);
  CheckResult(run, events);
  CheckNothingLeft(driver, Abandoned(events));
  return 0;
}
