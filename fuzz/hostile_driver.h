// A driver whose every answer the fuzzer's input chooses: the interface
// paths and enumeration errors, the result of each open and close, and for
// each request its error, the bytes and byte count returned (counts past the
// buffer included), its status words and data offset, and when it completes:
// at once, late from a timer thread, when its endpoint is aborted, or never
// (until its file is closed). It logs what the package did and how each
// request ended, for the fuzz target's checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/script.h"
#include "winapi/driver.h"

namespace hostile {

// Whether the package bounds every wait on the driver and cancels what
// outlives it (CancelIoEx). Without that, a request that is never completed,
// or an abort that cancels nothing, would hang the package for good: set to
// false, transfers complete when aborted at the latest, and queries late.
constexpr bool kWaitsBounded = true;

// The path that a well-behaved driver publishes.
extern const char kBoardPath[];

enum class Call { Interfaces, Open, Close, IoControl };

struct Event {
  Call call = Call::Interfaces;
  winapi::FileId file = 0;
  DWORD result = 0;  // Open and Close: the error returned
  // Interfaces: the path the package can read for entry 0 ("" when none);
  // Open: the path it was given.
  std::string path;
  bool pathReadable = false;       // Interfaces: entry 0 can be looked up at all
  std::vector<std::string> paths;  // Interfaces: the paths of every entry that can be looked up
  DWORD code = 0;
  std::uint8_t endpoint = 0;  // transfers and aborts: the endpoint address
  bool transfer = false;
  Bytes sent;  // OUT transfers: the data bytes
  bool completed = false;
  DWORD error = 0;
  DWORD reported = 0;
  bool endedByClose = false;     // still pending when its file closed: the package gave up on it
  winapi::IoRequestPtr request;  // IoControl: the request, to ask later whether it was cancelled
  int delivered = -1;            // IN transfers: the single byte that the answer delivers, or -1
  bool accepted = false;  // OUT transfers: the answer takes the whole frame (or reports 0 bytes)
  // Transfers the driver answered: the status words and the data bytes
  // (the count past the returned offset) as the package reads them.
  std::uint32_t requestStatus = 0;
  std::uint32_t transferStatus = 0;
  std::int64_t count = 0;
};

class HostileDriver : public winapi::Driver {
 public:
  HostileDriver();
  ~HostileDriver() override;
  HostileDriver(const HostileDriver&) = delete;
  HostileDriver& operator=(const HostileDriver&) = delete;

  // Takes the choices for the next run and forgets the last run's log.
  void Begin(Script script);
  std::vector<Event> Events() const;
  std::size_t OpenFiles() const;
  std::size_t PendingRequests() const;

  winapi::InterfaceSet Interfaces(const GUID& guid) override;
  DWORD Open(const std::string& path, winapi::FileId* file) override;
  DWORD Close(winapi::FileId file) override;
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override;

  struct Patch {
    bool intoRecord = false;  // a direct transfer's record rather than its data buffer
    std::uint32_t offset = 0;
    Bytes bytes;
  };
  struct Answer {
    DWORD error = 0;
    DWORD reported = 0;
    std::vector<Patch> patches;
  };

 private:
  enum class Timing { Now, Late, UntilAbort, Never };
  struct Pending {
    winapi::IoRequestPtr request;
    winapi::FileId file = 0;
    std::size_t event = 0;
    Answer answer;
    Bytes sentRecord;  // the record and first data byte as the package sent them
    Timing timing = Timing::Now;
    std::chrono::steady_clock::time_point due;
  };

  Timing ChooseTiming(bool transfer, std::chrono::steady_clock::time_point* due, bool* cancellable);
  // CancelIoEx reached a request that takes cancellation: it ends as cancelled.
  void Cancelled(const winapi::IoRequest* request);
  // Cancels the transfers pending on `endpoint` of `file` (mutex held).
  void AbortEndpoint(winapi::FileId file, std::uint8_t endpoint);
  // Writes the answer, or none, and completes the request (mutex held).
  void Finish(Pending& pending, bool answered, DWORD error);
  void Sweep();  // forgets completed entries (mutex held)
  void TimerLoop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Script script_;
  std::vector<Event> events_;
  std::list<Pending> pending_;
  std::map<winapi::FileId, bool> open_;  // open files: whether a close was refused already
  winapi::FileId nextFile_ = 1;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace hostile
