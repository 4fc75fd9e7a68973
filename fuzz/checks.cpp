#include "fuzz/checks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/frames.h"
#include "tests/support/scratch.h"
#include "tests/support/test_bytes.h"
#include "usb/driver_request.h"
#include "usb/usb_endpoint.h"
#include "winapi/standin/control.h"

namespace fuzzcheck {

namespace {

// The 10 s transfer time-out passes in 0.1 ms.
constexpr unsigned kWaitTimeDivisor = 100000;

}  // namespace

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
    winapi::SetWaitTimeDivisor(kWaitTimeDivisor);
    return made;
  }();
  return *driver;
}

// The stream files, written once; removed when the process ends.
const std::string& StreamFile(std::size_t which) {
  static std::vector<std::string>* paths = [] {
    static support::ScratchFolder* folder = new support::ScratchFolder("driver-fuzz");
    auto* made = new std::vector<std::string>;
    for (std::size_t size : kFileSizes)
      made->push_back(
          folder->Write("image" + std::to_string(size) + ".bin", support::Pattern(size)));
    std::atexit([] { delete folder; });
    return made;
  }();
  return (*paths)[which];
}

std::vector<Bytes> StreamFrames(std::size_t size) {
  return support::StreamOf(support::Pattern(size));
}

// The package opens only the path that the last enumeration gave for
// interface 0, and only when it fits its buffer.
void CheckOpens(const std::vector<Event>& events, bool anyBoard) {
  const Event* enumeration = nullptr;
  for (const Event& event : events) {
    if (event.call == Call::Interfaces) enumeration = &event;
    if (event.call != Call::Open) continue;
    if (anyBoard) {
      Require(enumeration != nullptr &&
                  std::find(enumeration->paths.begin(), enumeration->paths.end(), event.path) !=
                      enumeration->paths.end(),
              "opened another path than the ones published");
      Require(event.path.size() <= kPathCapacity, "opened a path longer than its buffer");
      continue;
    }
    Require(enumeration != nullptr && enumeration->pathReadable, "opened without a path");
    Require(event.path == enumeration->path, "opened another path than the one published");
    Require(event.path.size() <= kPathCapacity, "opened a path longer than its buffer");
  }
}

// Transfers go only to the file opened last, while it is open; a command
// sends its frames in order, each at most once, and reads at most `reads`
// times.
void CheckFrames(const std::vector<Bytes>& expected, int reads, const std::vector<Event>& events) {
  winapi::FileId last = 0;
  bool lastOpen = false;
  std::size_t next = 0;
  int seen = 0;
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
      ++seen;
      continue;
    }
    while (next < expected.size() && expected[next] != event.sent) ++next;
    Require(next < expected.size(), "a frame sent out of order, twice, or not the command's");
    ++next;
  }
  Require(seen <= reads, "more reads than the command makes");
}

// Whether the command's device was open when its exchange ended: the last
// thing the driver saw is then that device's close. A close that is not the
// last is always followed by a new enumeration.
bool EndedOpen(const std::vector<Event>& events) {
  return !events.empty() && events.back().call == Call::Close && events.back().result == 0;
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

// A request that the driver kept past every bound is cancelled and, when it
// does not end within the cancel's own bound, abandoned to the driver: the
// package parks what the driver may still write, for good. It gives up on
// no other.
// A driver that completes a request with ERROR_IO_INCOMPLETE or
// ERROR_IO_PENDING breaks the contract in a way the package cannot tell from
// a request it still holds: that request is parked too.
bool Abandoned(const std::vector<Event>& events) {
  for (const Event& event : events) {
    if (event.endedByClose || (event.request && event.request->cancelled())) return true;
    if (event.completed && (event.error == ERROR_IO_INCOMPLETE || event.error == ERROR_IO_PENDING))
      return true;
  }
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
void Trace(const std::string& run, const std::vector<Event>& events) {
  if (std::getenv("DRIVER_FUZZ_TRACE") == nullptr) return;
  static const char* const calls[] = {"interfaces", "open", "close", "ioctl"};
  std::fprintf(stderr, "%s parked %zu\n", run.c_str(), usb::ParkedRequests());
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

}  // namespace fuzzcheck
