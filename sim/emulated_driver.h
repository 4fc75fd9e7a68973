// The emulated kernel driver: publishes one interface per attached board,
// opens files on them, serves the twelve I/O control codes, logs every
// request and injects faults on demand.
//
// Threads: one mutex guards everything; requests are completed while it is
// held (a completion must never call back into the driver). Late completions
// come from one timer thread, started on first need and joined by Reset and
// the destructor.
//
// Order: a bulk or interrupt transfer that reaches an endpoint while an
// earlier one of the same board's endpoint is still unfinished in the driver
// (held by a late, pend or never fault, or itself waiting) waits behind it,
// pending, and is carried out only once that one completes: a transfer never
// overtakes another on its pipe, as on a real bus. An abort of the endpoint,
// CancelIoEx, Close and detach end the waiting ones without carrying them out.
//
// The host's time: a host that tells what it has heard (HostTellsHearing,
// Heard) has each data transfer it sends clocked from what it knew when it
// sent it (BusClock::TransferAt); any other host (the Wine fixture) keeps the
// rule of the transfers pending beside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driverside/request_check.h"
#include "driverside/status_words.h"
#include "sim/board.h"
#include "sim/bus_time.h"
#include "winapi/driver.h"

namespace sim {

// Requests kept in the log; the oldest go first past this.
constexpr std::size_t kRequestLogLimit = 100000;

struct LoggedRequest {
  std::uint64_t sequence = 0;  // 1, 2, ... since the driver was made
  unsigned boardId = 0;        // the id of the file's board (detached or not); 0 for none
  winapi::FileId file = 0;
  DWORD code = 0;
  std::vector<std::uint8_t> input;  // copy of the input bytes as received
  DWORD outputSize = 0;
  bool overlapped = false;
  bool pending = true;  // not completed yet; the fields below hold the outcome once it is
  DWORD error = 0;
  DWORD bytes = 0;
  std::uint32_t requestStatus = 0;  // as written into the record (0 for codes without one)
  std::uint32_t transferStatus = 0;
};

enum class FaultOutcome {
  Fail,            // completes at once with `error`, 0 bytes, nothing carried out
  Status,          // completes at once with success but the status words set, nothing carried out
                   // (a code without a record is served as usual)
  ZeroBytes,       // carried out, but reports 0 bytes
  Late,            // carried out, completion delivered `delayMs` later from the timer thread
  PendUntilAbort,  // pending until AbortEndpoint of its endpoint, CancelIoEx, Close or detach
  Never,           // pending until the file is closed: abort and CancelIoEx are ignored
  // A bulk or interrupt OUT transfer of more than `packets` packets: the first
  // `packets` reach the board, then it completes with `error`, the status words
  // and their bytes. Shorter transfers and other requests are served as usual.
  AfterPackets,
};

struct RequestFault {
  DWORD code = 0;        // 0: any code
  unsigned boardId = 0;  // 0: any board
  // The first matching request hit, counting from 1 since the fault was added.
  unsigned ordinal = 1;
  unsigned count = 1;  // matching requests hit from there on; 0: all of them
  FaultOutcome outcome = FaultOutcome::Fail;
  DWORD error = ERROR_GEN_FAILURE;                                  // Fail, AfterPackets
  std::uint32_t requestStatus = driverside::kRequestStatusFailed;   // Status, AfterPackets
  std::uint32_t transferStatus = driverside::kTransferStatusStall;  // Status, AfterPackets
  unsigned delayMs = 0;                                             // Late
  unsigned packets = 0;                                             // AfterPackets
};

// Counts for the driver-level faults: kEvery until cleared, 0 clears.
constexpr unsigned kEvery = ~0u;

class EmulatedDriver : public winapi::Driver {
 public:
  explicit EmulatedDriver(bool withDefaultBoard = true);
  ~EmulatedDriver() override;
  EmulatedDriver(const EmulatedDriver&) = delete;
  EmulatedDriver& operator=(const EmulatedDriver&) = delete;

  // winapi::Driver.
  winapi::InterfaceSet Interfaces(const GUID& guid) override;
  DWORD Open(const std::string& path, winapi::FileId* file) override;
  DWORD Close(winapi::FileId file) override;
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override;
  // Attach, Detach, DetachAll and Reset tell of each interface they publish
  // or take away, in the order they did so, once they let the driver's lock
  // go, on the calling thread.
  void NoticeInterfaces(InterfaceNotice notice) override;
  void HostTellsHearing() override;
  void Heard(winapi::FileId file, const winapi::IoRequest& request) override;
  // Whether the clock follows what the host has heard.
  bool HostHeard() const;

  // Boards. Ids count from 1 again after Reset; 0 is no board. Open matches
  // paths without regard to case, as the platform does. A detached board's open files
  // answer every request with ERROR_DEVICE_NOT_CONNECTED; its pending
  // requests complete with that error (Never ones wait for Close).
  unsigned Attach(BoardConfig config = BoardConfig());
  bool Detach(unsigned boardId);
  void DetachAll();
  std::vector<unsigned> Boards() const;  // attached, in attach order
  // Back to the start state: one default board, logs empty, no faults, no
  // timer thread.
  void Reset();

  // Board access, under the driver's lock. `board` 0 means the first attached
  // board. Throws std::invalid_argument when there is no such board.
  template <class F>
  auto WithBoard(unsigned boardId, F&& f) -> decltype(f(std::declval<Board&>())) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(BoardLocked(boardId));
  }
  std::uint8_t Register(unsigned boardId, std::uint16_t address);
  void SetRegister(unsigned boardId, std::uint16_t address, std::uint8_t value);
  std::uint8_t BoardVersion(unsigned boardId);
  void SetBoardVersion(unsigned boardId, std::uint8_t version);
  std::vector<Bytes> Frames(unsigned boardId);
  Bytes Image(unsigned boardId);
  // Queues bytes on an IN endpoint and completes the requests waiting there.
  void QueueIn(unsigned boardId, std::uint8_t endpoint, const Bytes& bytes);

  // The request log, oldest first.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  // Empties the request log and every attached board's frame log.
  void ClearLogs();

  // The modelled bus time of a board (sim/bus_time.h) since it was attached
  // or last reset; with `reset`, the clock starts again after the reading.
  BusFigures BusTime(unsigned boardId, bool reset);

  std::size_t OpenFiles() const;
  std::size_t PendingRequests() const;  // held by the driver, not yet completed

  // Faults.
  // Faults combine: every matching one counts the request. Of those due on
  // it, the last added of Fail, Status, PendUntilAbort and Never decides
  // what it does; Late delays its completion (the last added Late's delay)
  // and ZeroBytes makes it report 0 bytes, whatever decided, except that a
  // request held pending completes when it is let go.
  void AddRequestFault(const RequestFault& fault);
  void FailClassDevs(DWORD error, unsigned times = kEvery);  // SetupDiGetClassDevsA
  // SetupDiEnumDeviceInterfaces fails at `index`, and with `onward` at every
  // later index too, past the end included.
  void FailEnumeration(unsigned index, DWORD error, bool onward = true);
  void FailDetail(unsigned index, DWORD error);          // SetupDiGetDeviceInterfaceDetailA
  void FailOpen(DWORD error, unsigned times = kEvery);   // CreateFileA
  void FailClose(DWORD error, unsigned times = kEvery);  // CloseHandle
  // FailOpen only for the `ms` milliseconds from now: a board that is
  // announced but refuses its opens for a while.
  void FailOpenFor(DWORD error, unsigned times, unsigned ms);
  void ClearFaults();

 private:
  struct File;
  struct Pending;
  struct ArmedFault {
    RequestFault fault;
    unsigned seen = 0;
  };
  // What the faults due on one request do to it.
  struct FaultHit {
    bool decided = false;  // fail, status, pend or never: `decision`
    RequestFault decision;
    bool late = false;
    unsigned delayMs = 0;
    bool zeroBytes = false;
  };
  struct CountedFault {
    DWORD error = 0;
    unsigned times = 0;
    bool timed = false;  // ends at `until` as well
    std::chrono::steady_clock::time_point until{};
    DWORD Take();
  };

  Board& BoardLocked(unsigned boardId);
  std::shared_ptr<Board> FindBoardLocked(unsigned boardId) const;
  unsigned AttachLocked(BoardConfig config);
  void DetachLocked(const std::shared_ptr<Board>& board);
  void DetachAllLocked();
  void ClearFaultsLocked();

  // Serving, all with mutex_ held.
  void Accept(winapi::FileId file, const winapi::IoRequestPtr& request,
              const std::shared_ptr<Pending>& pending);
  bool Cancellable(const std::shared_ptr<Pending>& pending) const;
  void OfferCancel(const std::shared_ptr<Pending>& pending);
  FaultHit MatchFaults(unsigned boardId, DWORD code);
  void Carry(const std::shared_ptr<Pending>& pending, const FaultHit& hit);
  bool BlockedLocked(const Pending& pending) const;
  void ReleaseLocked();
  void ForgetUnheardLocked(unsigned boardId);
  void Serve(const std::shared_ptr<Pending>& pending);
  void ServeQuery(const std::shared_ptr<Pending>& pending);
  void ServeControl(const std::shared_ptr<Pending>& pending, const driverside::RequestView& view);
  void ServeTransfer(const std::shared_ptr<Pending>& pending, const driverside::RequestView& view);
  void ServeIsochronous(const std::shared_ptr<Pending>& pending,
                        const driverside::RequestView& view);
  void ServeAbort(const std::shared_ptr<Pending>& pending, const driverside::RequestView& view);
  void ServeIn(const std::shared_ptr<Pending>& pending);
  void FeedWaiting(Board& board, std::uint8_t endpoint);
  void HoldWithRecord(const std::shared_ptr<Pending>& pending);
  void Deliver(const std::shared_ptr<Pending>& pending, DWORD error, DWORD bytes);
  void Finish(const std::shared_ptr<Pending>& pending, DWORD error, DWORD bytes);
  void Cancel(const std::shared_ptr<Pending>& pending, DWORD error, std::uint32_t requestStatus,
              std::uint32_t transferStatus);
  std::vector<std::shared_ptr<Pending>> PendingWhere(
      const std::function<bool(const Pending&)>& match) const;
  LoggedRequest* FindLog(std::uint64_t sequence);
  void ClockTransferLocked(Pending& pending, const EndpointInfo& endpoint, std::size_t packets,
                           std::size_t bytes);
  BusClock& ClockLocked(const Board& board);

  // Notices of boards attached and detached, with mutex_ held, and their
  // delivery once it is let go.
  void NoticeLocked(const Board& board, bool arrived);
  void DeliverNotices();

  void StartTimerLocked();
  void TimerLoop(unsigned generation);
  void StopTimer(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Board>> boards_;
  unsigned nextBoardId_ = 1;
  std::map<winapi::FileId, std::shared_ptr<File>> files_;
  winapi::FileId nextFile_ = 1;
  std::list<std::shared_ptr<Pending>> pending_;
  std::deque<LoggedRequest> log_;
  std::uint64_t nextSequence_ = 1;
  std::map<unsigned, BusClock> clocks_;  // by board id
  // Data transfers clocked and not yet heard: when each completes on its
  // board's clock. Emptied of requests gone when it grows past a bound.
  struct Clocked {
    std::weak_ptr<winapi::IoRequest> request;
    unsigned boardId = 0;
    std::uint64_t endNs = 0;
  };
  std::map<const winapi::IoRequest*, Clocked> unheard_;
  bool hostHears_ = false;
  bool releaseDue_ = false;  // an ordered request finished: those behind may go

  std::vector<ArmedFault> requestFaults_;
  CountedFault classDevsFault_;
  CountedFault openFault_;
  CountedFault closeFault_;
  struct EnumerationFault {
    unsigned index = 0;
    DWORD error = 0;
    bool onward = false;
  };
  std::vector<EnumerationFault> enumerationFaults_;
  std::map<unsigned, DWORD> detailFaults_;

  struct Notice {
    GUID guid{};
    std::string path;
    bool arrived = false;
  };
  std::deque<Notice> notices_;  // under mutex_, while noticing_
  bool noticing_ = false;
  // Held while a notice is delivered, so that they go out one at a time in
  // their order, and the empty NoticeInterfaces waits for the one going out.
  std::mutex noticeMutex_;
  InterfaceNotice notice_;  // under noticeMutex_

  std::thread timer_;
  std::condition_variable timerWake_;
  unsigned timerGeneration_ = 0;  // a timer thread runs while its generation is current
};

// The process-wide emulator, which serves the stand-in when no driver was
// ever installed and the emulator was chosen (drivers/chooser.h). Made on
// first use with one default board unless the environment variable
// TRAMEUR_BOARD is "none"; never destroyed.
EmulatedDriver& Emulator();

}  // namespace sim
