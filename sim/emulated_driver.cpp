#include "sim/emulated_driver.h"

#include <algorithm>

#include "driverside/answers.h"
#include "driverside/interface_paths.h"
#include "driverside/request_decoding.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

using driverside::kRecordSize;
using driverside::kRequestStatusCancelled;
using driverside::kRequestStatusFailed;
using driverside::kRequestStatusGone;
using driverside::kTransferStatusCancelled;
using driverside::kTransferStatusGone;
using driverside::kTransferStatusStall;
using driverside::Operation;
using driverside::RequestView;
using driverside::WriteStatusWords;

// The board's endpoints as the request check sees its pipes.
driverside::PipeLookup PipesOf(const Board& board) {
  // Holds the board by reference, so the lookup must not outlive it; Serve uses it while the
  // flight owns the board. On an unknown address `pipe` is left untouched.
  return [&board](std::uint8_t address, driverside::Pipe* pipe) {
    const EndpointInfo* found = board.FindEndpoint(address);
    if (found == nullptr) return false;
    pipe->type = found->type;
    pipe->maxPacket = found->maxPacketSize();
    return true;
  };
}

// The endpoint of a bulk or interrupt transfer, whose requests the driver
// keeps in order; false for any other request.
bool OrderedEndpoint(const winapi::IoRequest& request, const Board& board, std::uint8_t* endpoint) {
  const Operation operation = driverside::DecodeCode(request.code());
  if (operation != Operation::BufferedTransfer && operation != Operation::DirectTransfer)
    return false;
  driverside::RequestRecord record;
  if (!driverside::DecodeRecord(static_cast<const std::uint8_t*>(request.input()),
                                request.inputSize(), &record))
    return false;
  const EndpointInfo* found = board.FindEndpoint(record.endpointAddress);
  if (found == nullptr ||
      (found->type != driverside::kBulkPipe && found->type != driverside::kInterruptPipe))
    return false;
  *endpoint = record.endpointAddress;
  return true;
}

// Past this many clocked transfers not heard, those whose requests are gone
// are dropped.
constexpr std::size_t kUnheardBound = 4096;

}  // namespace

// One open handle. It stays in files_ after its board is detached, marked gone, so that later
// requests get ERROR_DEVICE_NOT_CONNECTED and not ERROR_INVALID_HANDLE until the file is closed.
struct EmulatedDriver::File {
  winapi::FileId id = 0;
  std::shared_ptr<Board> board;
  bool gone = false;  // the board was detached
};

struct EmulatedDriver::Pending {
  // Behind: waiting for an earlier request of its endpoint, not carried out.
  enum class State { Serving, WaitingIn, Held, Never, Timer, Behind };

  winapi::IoRequestPtr request;
  winapi::FileId file = 0;
  std::shared_ptr<Board> board;
  std::uint64_t sequence = 0;
  Operation operation = Operation::Unknown;
  State state = State::Serving;

  // Fault modifiers.
  bool statusFault = false;
  std::uint32_t faultRequestStatus = 0;
  std::uint32_t faultTransferStatus = 0;
  bool zeroBytes = false;
  unsigned lateMs = 0;
  bool cut = false;  // AfterPackets: `cutFault` says where and how
  RequestFault cutFault;

  // The record the answer goes into: the output block of a buffered request,
  // the caller's own record of a direct one; null for codes without a record.
  std::uint8_t* record = nullptr;
  std::size_t recordSize = 0;
  std::uint32_t timeoutSeconds = 0;
  // The pipe an abort reaches; control requests sit on pipe 0.
  bool onPipe = false;
  std::uint8_t endpoint = 0;

  // A data transfer the bus clock counted: its completion may still be to come.
  bool clocked = false;
  // A bulk or interrupt transfer, kept in order on its endpoint; what its
  // faults do, kept for when its turn comes.
  bool ordered = false;
  std::uint8_t orderedEndpoint = 0;
  FaultHit hit;
  // The host's time on the board's clock when it sent the request.
  std::uint64_t hostNs = 0;

  // Where an IN transfer puts its data, and the header counted in front of it.
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  DWORD header = 0;

  Clock::time_point due;
  DWORD dueError = 0;
  DWORD dueBytes = 0;

  std::uint8_t* input() const { return static_cast<std::uint8_t*>(request->input()); }
  std::uint8_t* output() const { return static_cast<std::uint8_t*>(request->output()); }
};

DWORD EmulatedDriver::CountedFault::Take() {
  if (timed && std::chrono::steady_clock::now() >= until) times = 0;
  if (times == 0) return 0;
  if (times != kEvery) --times;
  return error;
}

EmulatedDriver::EmulatedDriver(bool withDefaultBoard) {
  if (withDefaultBoard) AttachLocked(BoardConfig());
}

EmulatedDriver::~EmulatedDriver() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const auto& pending : PendingWhere([](const Pending&) { return true; }))
    Cancel(pending, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
  StopTimer(lock);
}

// ---- Enumeration and files.

winapi::InterfaceSet EmulatedDriver::Interfaces(const GUID& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  winapi::InterfaceSet set;
  set.error = classDevsFault_.Take();
  if (set.error != 0) return set;
  for (const auto& board : boards_) {
    if (board->config().classGuid != guid) continue;
    set.entries.push_back({board->path(), 0, 0});
    ClockLocked(*board).Enumeration();
  }
  // Faults apply in the order added, so a later one overwrites an earlier one on the same entry.
  // With two boards found, index 1 onward marks the second entry and the end of the list, while
  // index 5 marks just the end.
  for (const auto& fault : enumerationFaults_) {
    for (std::size_t i = 0; i < set.entries.size(); ++i)
      if (i == fault.index || (fault.onward && i > fault.index))
        set.entries[i].enumError = fault.error;
    if (fault.onward || fault.index >= set.entries.size()) set.pastEndError = fault.error;
  }
  for (const auto& fault : detailFaults_)
    if (fault.first < set.entries.size()) set.entries[fault.first].detailError = fault.second;
  return set;
}

// An armed fault is used up before the path is looked at, so an open of an unknown path counts
// too. `file` is written only on success.
DWORD EmulatedDriver::Open(const std::string& path, winapi::FileId* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DWORD fault = openFault_.Take();
  if (fault != 0) return fault;
  for (const auto& board : boards_) {
    if (!driverside::SamePath(path, board->path())) continue;
    auto opened = std::make_shared<File>();
    opened->id = nextFile_++;
    opened->board = board;
    files_[opened->id] = opened;
    *file = opened->id;
    ClockLocked(*board).Open();
    return 0;
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD EmulatedDriver::Close(winapi::FileId file) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DWORD fault = closeFault_.Take();
  if (fault != 0) return fault;
  if (files_.count(file) == 0) return ERROR_INVALID_HANDLE;
  for (const auto& pending : PendingWhere([&](const Pending& f) { return f.file == file; }))
    Cancel(pending, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
  files_.erase(file);
  ReleaseLocked();  // another file's requests may have waited behind this one's
  return 0;
}

// ---- Boards.

unsigned EmulatedDriver::Attach(BoardConfig config) {
  unsigned id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = AttachLocked(std::move(config));
  }
  DeliverNotices();
  return id;
}

unsigned EmulatedDriver::AttachLocked(BoardConfig config) {
  const unsigned id = nextBoardId_++;
  boards_.push_back(std::make_shared<Board>(id, std::move(config)));
  NoticeLocked(*boards_.back(), true);
  return id;
}

bool EmulatedDriver::Detach(unsigned boardId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = FindBoardLocked(boardId);
    if (boardId == 0 || !found) return false;
    DetachLocked(found);
  }
  DeliverNotices();
  return true;
}

void EmulatedDriver::DetachAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DetachAllLocked();
  }
  DeliverNotices();
}

void EmulatedDriver::NoticeInterfaces(InterfaceNotice notice) {
  std::lock_guard<std::mutex> delivering(noticeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    noticing_ = static_cast<bool>(notice);
    notices_.clear();
  }
  notice_ = std::move(notice);
}

void EmulatedDriver::NoticeLocked(const Board& board, bool arrived) {
  if (noticing_) notices_.push_back({board.config().classGuid, board.path(), arrived});
}

void EmulatedDriver::DeliverNotices() {
  std::lock_guard<std::mutex> delivering(noticeMutex_);
  for (;;) {
    Notice next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (notices_.empty()) return;
      next = std::move(notices_.front());
      notices_.pop_front();
    }
    if (notice_) notice_(next.guid, next.path, next.arrived);
  }
}

void EmulatedDriver::DetachAllLocked() {
  while (!boards_.empty()) DetachLocked(boards_.front());
}

void EmulatedDriver::DetachLocked(const std::shared_ptr<Board>& which) {
  // A copy: `which` may be an element of boards_, which the erase moves and frees.
  const std::shared_ptr<Board> board = which;
  for (auto& file : files_)
    if (file.second->board == board) file.second->gone = true;
  for (const auto& pending : PendingWhere(
           [&](const Pending& f) { return f.board == board && f.state != Pending::State::Never; }))
    Cancel(pending, ERROR_DEVICE_NOT_CONNECTED, kRequestStatusGone, kTransferStatusGone);
  boards_.erase(std::remove(boards_.begin(), boards_.end(), board), boards_.end());
  clocks_.erase(board->id());
  ForgetUnheardLocked(board->id());
  NoticeLocked(*board, false);
}

std::vector<unsigned> EmulatedDriver::Boards() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<unsigned> ids;
  for (const auto& board : boards_) ids.push_back(board->id());
  return ids;
}

void EmulatedDriver::Reset() {
  std::unique_lock<std::mutex> lock(mutex_);
  DetachAllLocked();
  nextBoardId_ = 1;
  AttachLocked(BoardConfig());
  log_.clear();
  clocks_.clear();
  unheard_.clear();
  hostHears_ = false;
  ClearFaultsLocked();
  StopTimer(lock);
  lock.unlock();
  DeliverNotices();
}

std::shared_ptr<Board> EmulatedDriver::FindBoardLocked(unsigned boardId) const {
  for (const auto& candidate : boards_)
    if (boardId == 0 || candidate->id() == boardId) return candidate;
  return nullptr;
}

Board& EmulatedDriver::BoardLocked(unsigned boardId) {
  auto found = FindBoardLocked(boardId);
  if (!found) throw std::invalid_argument("no board " + std::to_string(boardId));
  return *found;
}

std::uint8_t EmulatedDriver::Register(unsigned boardId, std::uint16_t address) {
  return WithBoard(boardId, [&](Board& b) { return b.Register(address); });
}

void EmulatedDriver::SetRegister(unsigned boardId, std::uint16_t address, std::uint8_t value) {
  WithBoard(boardId, [&](Board& b) { b.SetRegister(address, value); });
}

std::uint8_t EmulatedDriver::BoardVersion(unsigned boardId) {
  return WithBoard(boardId, [&](Board& b) { return b.version(); });
}

void EmulatedDriver::SetBoardVersion(unsigned boardId, std::uint8_t version) {
  WithBoard(boardId, [&](Board& b) { b.SetVersion(version); });
}

std::vector<Bytes> EmulatedDriver::Frames(unsigned boardId) {
  return WithBoard(
      boardId, [&](Board& b) { return std::vector<Bytes>(b.frames().begin(), b.frames().end()); });
}

Bytes EmulatedDriver::Image(unsigned boardId) {
  return WithBoard(boardId, [&](Board& b) { return b.image(); });
}

void EmulatedDriver::QueueIn(unsigned boardId, std::uint8_t endpoint, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Board& target = BoardLocked(boardId);
  target.QueueIn(endpoint, bytes);
  FeedWaiting(target, endpoint);
  ReleaseLocked();
}

// ---- Logs.

std::vector<LoggedRequest> EmulatedDriver::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<LoggedRequest>(log_.begin(), log_.end());
}

void EmulatedDriver::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

// Also clears the frames of the attached boards, which ClearRequests leaves alone. Requests still
// in flight find no entry when they finish, and Finish allows for that.
void EmulatedDriver::ClearLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  for (const auto& board : boards_) board->ClearFrames();
}

std::size_t EmulatedDriver::OpenFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.size();
}

std::size_t EmulatedDriver::PendingRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

BusFigures EmulatedDriver::BusTime(unsigned boardId, bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  BusClock& clock = ClockLocked(BoardLocked(boardId));
  const BusFigures figures = clock.figures();
  if (reset) {
    clock.Reset();
    ForgetUnheardLocked(boardId == 0 ? BoardLocked(0).id() : boardId);
  }
  return figures;
}

void EmulatedDriver::HostTellsHearing() {
  std::lock_guard<std::mutex> lock(mutex_);
  hostHears_ = true;
}

bool EmulatedDriver::HostHeard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hostHears_;
}

// The host knows of the transfer's completion from the end of the
// (micro)frame it completed in: that is where its next transfer can start.
void EmulatedDriver::Heard(winapi::FileId file, const winapi::IoRequest& request) {
  static_cast<void>(file);
  std::lock_guard<std::mutex> lock(mutex_);
  hostHears_ = true;
  auto found = unheard_.find(&request);
  if (found == unheard_.end()) return;
  const Clocked clocked = found->second;
  unheard_.erase(found);
  // Another request made where a forgotten one lived is not that one.
  if (clocked.request.lock().get() != &request) return;
  auto clock = clocks_.find(clocked.boardId);
  if (clock != clocks_.end()) clock->second.Heard(clocked.endNs);
}

void EmulatedDriver::ForgetUnheardLocked(unsigned boardId) {
  for (auto at = unheard_.begin(); at != unheard_.end();)
    at = at->second.boardId == boardId ? unheard_.erase(at) : std::next(at);
}

// A transfer sent while another of its board's, already on the bus, is
// still pending goes beside it (BusClock::Transfer).
void EmulatedDriver::ClockTransferLocked(Pending& pending, const EndpointInfo& endpoint,
                                         std::size_t packets, std::size_t bytes) {
  BusClock& clock = ClockLocked(*pending.board);
  if (hostHears_) {
    pending.clocked = true;
    const std::uint64_t end = clock.TransferAt(endpoint, packets, bytes, pending.hostNs);
    unheard_[pending.request.get()] = {pending.request, pending.board->id(), end};
    if (unheard_.size() > kUnheardBound) {
      for (auto at = unheard_.begin(); at != unheard_.end();)
        at = at->second.request.expired() ? unheard_.erase(at) : std::next(at);
    }
    return;
  }
  const bool beside = std::any_of(pending_.begin(), pending_.end(), [&](const auto& other) {
    return other.get() != &pending && other->board == pending.board && other->clocked;
  });
  pending.clocked = true;
  clock.Transfer(endpoint, packets, bytes, beside);
}

BusClock& EmulatedDriver::ClockLocked(const Board& board) {
  auto found = clocks_.find(board.id());
  if (found == clocks_.end())
    found = clocks_.emplace(board.id(), BusClock(board.config().answers.speed)).first;
  return found->second;
}

// A binary search, valid because Accept numbers and appends requests under one lock. With entries
// 5 to 9 left, a search for 3 lands on 5 and returns null, as for an entry dropped by the limit or
// cleared.
LoggedRequest* EmulatedDriver::FindLog(std::uint64_t sequence) {
  auto at = std::lower_bound(
      log_.begin(), log_.end(), sequence,
      [](const LoggedRequest& entry, std::uint64_t wanted) { return entry.sequence < wanted; });
  return at != log_.end() && at->sequence == sequence ? &*at : nullptr;
}

// ---- Faults.

void EmulatedDriver::AddRequestFault(const RequestFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  requestFaults_.push_back({fault, 0});
}

void EmulatedDriver::FailClassDevs(DWORD error, unsigned times) {
  std::lock_guard<std::mutex> lock(mutex_);
  classDevsFault_ = {error, times};
}

void EmulatedDriver::FailEnumeration(unsigned index, DWORD error, bool onward) {
  std::lock_guard<std::mutex> lock(mutex_);
  enumerationFaults_.push_back({index, error, onward});
}

void EmulatedDriver::FailDetail(unsigned index, DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  detailFaults_[index] = error;
}

void EmulatedDriver::FailOpen(DWORD error, unsigned times) {
  std::lock_guard<std::mutex> lock(mutex_);
  openFault_ = {error, times};
}

void EmulatedDriver::FailOpenFor(DWORD error, unsigned times, unsigned ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  openFault_ = {error, times, true,
                std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
}

void EmulatedDriver::FailClose(DWORD error, unsigned times) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeFault_ = {error, times};
}

void EmulatedDriver::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearFaultsLocked();
}

void EmulatedDriver::ClearFaultsLocked() {
  requestFaults_.clear();
  classDevsFault_ = {};
  openFault_ = {};
  closeFault_ = {};
  enumerationFaults_.clear();
  detailFaults_.clear();
}

// Every fault that matches counts the request, whether it hits or not. Of
// those whose turn it is, the last added of fail, status, pend and never
// decides; late and zerobytes apply on top of it.
EmulatedDriver::FaultHit EmulatedDriver::MatchFaults(unsigned boardId, DWORD code) {
  FaultHit hit;
  for (auto& armed : requestFaults_) {
    const RequestFault& fault = armed.fault;
    if (fault.code != 0 && fault.code != code) continue;
    if (fault.boardId != 0 && fault.boardId != boardId) continue;
    const unsigned seen = ++armed.seen;
    const unsigned first = std::max(fault.ordinal, 1u);
    if (seen < first || (fault.count != 0 && seen - first >= fault.count)) continue;
    switch (fault.outcome) {
      case FaultOutcome::Late:
        hit.late = true;
        hit.delayMs = fault.delayMs;
        break;
      case FaultOutcome::ZeroBytes:
        hit.zeroBytes = true;
        break;
      default:
        hit.decided = true;
        hit.decision = fault;
        break;
    }
  }
  return hit;
}

// ---- Requests.

void EmulatedDriver::IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto pending = std::make_shared<Pending>();
  Accept(file, request, pending);
  OfferCancel(pending);
  ReleaseLocked();
}

// Requests that wait on the board (for IN data, or held by a fault until an
// abort) can be cancelled. A Never request ignores the cancel as it ignores
// the abort; a late one completes on its own.
bool EmulatedDriver::Cancellable(const std::shared_ptr<Pending>& pending) const {
  if (pending->state != Pending::State::Held && pending->state != Pending::State::WaitingIn &&
      pending->state != Pending::State::Behind)
    return false;
  return std::find(pending_.begin(), pending_.end(), pending) != pending_.end();
}

void EmulatedDriver::OfferCancel(const std::shared_ptr<Pending>& pending) {
  if (!Cancellable(pending)) return;
  std::weak_ptr<Pending> weak = pending;
  bool offered = pending->request->SetCancelRoutine([this, weak] {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Pending> held = weak.lock();
    if (held && Cancellable(held))
      Cancel(held, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
    ReleaseLocked();
  });
  if (!offered)
    Cancel(pending, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
}

void EmulatedDriver::Accept(winapi::FileId file, const winapi::IoRequestPtr& request,
                            const std::shared_ptr<Pending>& pending) {
  pending->request = request;
  pending->file = file;
  pending->sequence = nextSequence_++;
  pending->operation = driverside::DecodeCode(request->code());

  LoggedRequest entry;
  entry.sequence = pending->sequence;
  entry.file = file;
  entry.code = request->code();
  if (pending->input() != nullptr)
    entry.input.assign(pending->input(), pending->input() + request->inputSize());
  entry.outputSize = request->outputSize();
  entry.overlapped = request->overlapped();

  auto opened = files_.find(file);
  if (opened != files_.end()) {
    entry.boardId = opened->second->board->id();
    if (!opened->second->gone) pending->board = opened->second->board;
  }
  if (log_.size() >= kRequestLogLimit) log_.pop_front();
  log_.push_back(std::move(entry));

  if (opened == files_.end()) return Finish(pending, ERROR_INVALID_HANDLE, 0);
  if (!pending->board) return Finish(pending, ERROR_DEVICE_NOT_CONNECTED, 0);

  const FaultHit hit = MatchFaults(pending->board->id(), request->code());
  pending->hostNs = ClockLocked(*pending->board).hostNanoseconds();
  pending->ordered = OrderedEndpoint(*request, *pending->board, &pending->orderedEndpoint);
  if (pending->ordered && BlockedLocked(*pending)) {
    pending->state = Pending::State::Behind;
    pending->hit = hit;
    return HoldWithRecord(pending);
  }
  Carry(pending, hit);
}

// Carries out an accepted request as the faults due on it say.
void EmulatedDriver::Carry(const std::shared_ptr<Pending>& pending, const FaultHit& hit) {
  pending->zeroBytes = hit.zeroBytes;
  if (hit.late) pending->lateMs = hit.delayMs;
  if (hit.decided) {
    const RequestFault& fault = hit.decision;
    switch (fault.outcome) {
      case FaultOutcome::Fail:
        return Deliver(pending, fault.error, 0);
      case FaultOutcome::PendUntilAbort:
        pending->state = Pending::State::Held;
        return HoldWithRecord(pending);
      case FaultOutcome::Never:
        pending->state = Pending::State::Never;
        return HoldWithRecord(pending);
      case FaultOutcome::Status:
        pending->statusFault = true;
        pending->faultRequestStatus = fault.requestStatus;
        pending->faultTransferStatus = fault.transferStatus;
        break;
      default:
        break;
      case FaultOutcome::AfterPackets:
        pending->cut = true;
        pending->cutFault = fault;
        break;
    }
  }
  Serve(pending);
}

// Whether an earlier request of the same endpoint is still unfinished in the
// driver: held by a fault, late, or waiting itself. One waiting for IN data
// is not: IN requests that wait for data are fed in their order.
bool EmulatedDriver::BlockedLocked(const Pending& pending) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& earlier) {
    return earlier.get() != &pending && earlier->ordered && earlier->board == pending.board &&
           earlier->orderedEndpoint == pending.orderedEndpoint &&
           earlier->sequence < pending.sequence && earlier->state != Pending::State::WaitingIn;
  });
}

// Carries out, in their order, the requests whose turn has come. A request
// cancelled meanwhile (CancelIoEx marks every request it names before it
// lets any go) ends as cancelled, not carried out.
void EmulatedDriver::ReleaseLocked() {
  while (releaseDue_) {
    releaseDue_ = false;
    for (const auto& waiting :
         PendingWhere([](const Pending& f) { return f.state == Pending::State::Behind; })) {
      if (waiting->state != Pending::State::Behind || BlockedLocked(*waiting)) continue;
      if (std::find(pending_.begin(), pending_.end(), waiting) == pending_.end()) continue;
      if (waiting->request->cancelled()) {
        Cancel(waiting, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
        continue;
      }
      pending_.remove(waiting);
      waiting->state = Pending::State::Serving;
      waiting->onPipe = false;
      Carry(waiting, waiting->hit);
      OfferCancel(waiting);
    }
  }
}

// A request held by a fault still gets its status words on cancellation, so
// it needs its record and its pipe.
void EmulatedDriver::HoldWithRecord(const std::shared_ptr<Pending>& pending) {
  RequestView view;
  if (driverside::ViewHeldRequest(*pending->request, &view)) {
    pending->record = view.recordBytes;
    pending->recordSize = view.recordSize;
    pending->onPipe = true;
    pending->endpoint = view.endpoint;
  }
  pending_.push_back(pending);
}

void EmulatedDriver::Serve(const std::shared_ptr<Pending>& pending) {
  RequestView view;
  const DWORD error = driverside::CheckRequest(*pending->request, PipesOf(*pending->board), &view);
  if (error != 0) return Deliver(pending, error, 0);
  switch (view.serving) {
    case driverside::Serving::Control:
      return ServeControl(pending, view);
    case driverside::Serving::Transfer:
      return ServeTransfer(pending, view);
    case driverside::Serving::Abort:
      return ServeAbort(pending, view);
    case driverside::Serving::Query:
      return ServeQuery(pending);
  }
}

void EmulatedDriver::ServeQuery(const std::shared_ptr<Pending>& pending) {
  const winapi::IoRequest& request = *pending->request;
  Board& board = *pending->board;
  const DriverAnswers& answers = board.config().answers;
  // A reset of the pipes clears their halts with control transfers.
  if (pending->operation == Operation::ResetDevice)
    ClockLocked(board).Control();
  else
    ClockLocked(board).Query();
  auto failing = answers.errors.find(request.code());
  if (failing != answers.errors.end()) return Deliver(pending, failing->second, 0);

  auto deliver = [&](const driverside::Answer& answer) {
    Deliver(pending, answer.error, answer.bytes);
  };
  switch (pending->operation) {
    case Operation::DriverVersion:
      return deliver(driverside::AnswerWord(request, answers.driverVersion));
    case Operation::StackVersion:
      return deliver(driverside::AnswerWord(request, answers.stackVersion));
    case Operation::DeviceSpeed:
      return deliver(driverside::AnswerWord(request, answers.speed));
    case Operation::AlternateSetting:
      return deliver(driverside::AnswerByte(request, answers.alternateSetting));
    case Operation::DeviceAddress:
      return deliver(driverside::AnswerByte(request, answers.address));
    case Operation::DeviceName:
      return deliver(driverside::AnswerText(request, answers.deviceName));
    case Operation::FriendlyName:
      return deliver(driverside::AnswerText(request, answers.friendlyName));
    case Operation::ResetDevice:
      board.CountReset();
      return Deliver(pending, 0, 0);
    default:
      return Deliver(pending, driverside::kInvalidFunction, 0);
  }
}

void EmulatedDriver::ServeControl(const std::shared_ptr<Pending>& pending,
                                  const RequestView& view) {
  const driverside::RequestRecord& record = view.record;
  std::uint8_t* out = view.recordBytes;
  pending->record = out;
  pending->recordSize = view.recordSize;
  pending->onPipe = true;
  pending->timeoutSeconds = record.timeoutSeconds;
  if (pending->statusFault) {
    WriteStatusWords(out, pending->faultRequestStatus, pending->faultTransferStatus);
    return Deliver(pending, 0, std::max<DWORD>(view.header, kRecordSize));
  }

  SetupPacket setup{record.bmRequestType, record.bRequest, record.wValue, record.wIndex,
                    record.wLength};
  const bool toHost = (record.bmRequestType & 0x80) != 0;
  const std::size_t stage = view.length;
  std::uint8_t* area = view.data;
  Bytes data;
  if (!toHost) data.assign(area, area + stage);
  ClockLocked(*pending->board).Control();
  if (!pending->board->Control(setup, data)) {
    WriteStatusWords(out, kRequestStatusFailed, kTransferStatusStall);
    return Deliver(pending, ERROR_GEN_FAILURE, kRecordSize);
  }
  std::size_t moved = stage;
  if (toHost) {
    moved = std::min(stage, data.size());
    std::copy_n(data.begin(), moved, area);
  }
  WriteStatusWords(out, 0, 0);
  Deliver(pending, 0, static_cast<DWORD>(view.header + moved));
}

void EmulatedDriver::ServeTransfer(const std::shared_ptr<Pending>& pending,
                                   const RequestView& view) {
  pending->record = view.recordBytes;
  pending->recordSize = view.recordSize;
  pending->data = view.data;
  pending->length = view.length;
  pending->header = view.header;
  pending->onPipe = true;
  pending->endpoint = view.endpoint;
  if (pending->statusFault) {
    WriteStatusWords(pending->record, pending->faultRequestStatus, pending->faultTransferStatus);
    return Deliver(pending, 0, pending->header);
  }
  if (view.pipe.type == driverside::kIsochronousPipe) return ServeIsochronous(pending, view);

  const bool isIn = (view.endpoint & 0x80) != 0;
  if (!isIn) {
    Board& board = *pending->board;
    const RequestFault& cut = pending->cutFault;
    const Received got = board.ReceiveOut(view.endpoint, pending->data, pending->length,
                                          pending->cut ? cut.packets : kAllPackets);
    if (const EndpointInfo* endpoint = board.FindEndpoint(view.endpoint))
      ClockTransferLocked(*pending, *endpoint, got.packets, got.bytes);
    const DWORD moved = static_cast<DWORD>(pending->header + got.bytes);
    if (got.whole) {
      WriteStatusWords(pending->record, 0, 0);
      Deliver(pending, 0, moved);
    } else {
      WriteStatusWords(pending->record, cut.requestStatus, cut.transferStatus);
      Deliver(pending, cut.error, moved);
    }
    for (const auto& in : board.endpoints())
      if (in.isIn() && board.QueuedIn(in.address) > 0) FeedWaiting(board, in.address);
    return;
  }
  if (pending->length == 0 || pending->board->QueuedIn(view.endpoint) > 0) return ServeIn(pending);
  pending->state = Pending::State::WaitingIn;  // a board with nothing to say keeps it
  pending_.push_back(pending);
}

// Packets of maxPacketSize each, filled in order; an IN endpoint hands over
// what is queued at once, as isochronous pipes do not wait.
void EmulatedDriver::ServeIsochronous(const std::shared_ptr<Pending>& pending,
                                      const RequestView& view) {
  const std::size_t packetSize = view.pipe.maxPacket;
  std::size_t moved = pending->length;
  if ((view.endpoint & 0x80) != 0)
    moved = pending->board->TakeIn(view.endpoint, pending->data, pending->length);
  if (const EndpointInfo* endpoint = pending->board->FindEndpoint(view.endpoint))
    ClockTransferLocked(*pending, *endpoint, view.packets, pending->length);
  for (std::size_t i = 0; i < view.packets; ++i) {
    const std::size_t offset = i * packetSize;
    const std::size_t bytes = offset < moved ? std::min(packetSize, moved - offset) : 0;
    driverside::WritePacketRecord(view.packetRecords, i, packetSize, bytes, false);
  }
  WriteStatusWords(pending->record, 0, 0);
  Deliver(pending, 0, static_cast<DWORD>(pending->header + moved));
}

void EmulatedDriver::ServeIn(const std::shared_ptr<Pending>& pending) {
  pending->state = Pending::State::Serving;
  const std::size_t moved =
      pending->board->TakeIn(pending->endpoint, pending->data, pending->length);
  if (const EndpointInfo* endpoint = pending->board->FindEndpoint(pending->endpoint))
    ClockTransferLocked(*pending, *endpoint,
                        InPackets(moved, pending->length, endpoint->packetSize()), moved);
  WriteStatusWords(pending->record, 0, 0);
  Deliver(pending, 0, static_cast<DWORD>(pending->header + moved));
}

void EmulatedDriver::FeedWaiting(Board& board, std::uint8_t endpoint) {
  for (const auto& pending : PendingWhere([&](const Pending& f) {
         return f.state == Pending::State::WaitingIn && f.board.get() == &board &&
                f.endpoint == endpoint;
       })) {
    if (board.QueuedIn(endpoint) == 0) break;
    ServeIn(pending);
  }
}

void EmulatedDriver::ServeAbort(const std::shared_ptr<Pending>& pending, const RequestView& view) {
  const std::uint8_t address = view.endpoint;
  const bool control = view.defaultPipe;
  ClockLocked(*pending->board).Query();
  for (const auto& held : PendingWhere([&](const Pending& f) {
         return f.board == pending->board && f.onPipe && f.state != Pending::State::Never &&
                (control ? f.operation == Operation::ControlRequest
                         : f.operation != Operation::ControlRequest && f.endpoint == address);
       }))
    Cancel(held, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
  Deliver(pending, 0, 0);
}

// ---- Completion.

void EmulatedDriver::Deliver(const std::shared_ptr<Pending>& pending, DWORD error, DWORD bytes) {
  if (pending->zeroBytes) bytes = 0;
  if (pending->lateMs == 0) return Finish(pending, error, bytes);
  std::uint64_t delay = pending->lateMs;
  // In 64 bits: a limit past 49 days must not wrap to a short one.
  const std::uint64_t limitMs = std::uint64_t{pending->timeoutSeconds} * 1000;
  if (pending->operation == Operation::ControlRequest && limitMs > 0 && delay > limitMs) {
    delay = limitMs;
    error = ERROR_SEM_TIMEOUT;
    bytes = 0;
  }
  pending->lateMs = 0;
  pending->state = Pending::State::Timer;
  pending->due = Clock::now() + std::chrono::milliseconds(delay);
  pending->dueError = error;
  pending->dueBytes = bytes;
  if (std::find(pending_.begin(), pending_.end(), pending) == pending_.end())
    pending_.push_back(pending);
  StartTimerLocked();
  timerWake_.notify_all();
}

void EmulatedDriver::Finish(const std::shared_ptr<Pending>& pending, DWORD error, DWORD bytes) {
  pending_.remove(pending);
  if (pending->ordered) releaseDue_ = true;
  if (LoggedRequest* entry = FindLog(pending->sequence)) {
    entry->pending = false;
    entry->error = error;
    entry->bytes = bytes;
    driverside::ReadStatusWords(pending->record, pending->recordSize, &entry->requestStatus,
                                &entry->transferStatus);
  }
  pending->request->Complete(error, bytes);
}

void EmulatedDriver::Cancel(const std::shared_ptr<Pending>& pending, DWORD error,
                            std::uint32_t requestStatus, std::uint32_t transferStatus) {
  if (pending->record != nullptr && pending->recordSize >= kRecordSize)
    WriteStatusWords(pending->record, requestStatus, transferStatus);
  // A late one was carried out already: its bytes moved, and the cancel says so.
  Finish(pending, error, pending->state == Pending::State::Timer ? pending->dueBytes : 0);
}

std::vector<std::shared_ptr<EmulatedDriver::Pending>> EmulatedDriver::PendingWhere(
    const std::function<bool(const Pending&)>& match) const {
  std::vector<std::shared_ptr<Pending>> found;
  for (const auto& pending : pending_)
    if (match(*pending)) found.push_back(pending);
  return found;
}

// ---- The timer thread of late completions.

void EmulatedDriver::StartTimerLocked() {
  if (timer_.joinable()) return;
  timer_ = std::thread(&EmulatedDriver::TimerLoop, this, timerGeneration_);
}

void EmulatedDriver::TimerLoop(unsigned generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (generation == timerGeneration_) {
    auto timed = PendingWhere([](const Pending& f) { return f.state == Pending::State::Timer; });
    if (timed.empty()) {
      timerWake_.wait(lock);
      continue;
    }
    auto next = std::min_element(timed.begin(), timed.end(),
                                 [](const auto& a, const auto& b) { return a->due < b->due; });
    if (Clock::now() < (*next)->due) {
      timerWake_.wait_until(lock, (*next)->due);
      continue;
    }
    Finish(*next, (*next)->dueError, (*next)->dueBytes);
    ReleaseLocked();
  }
}

void EmulatedDriver::StopTimer(std::unique_lock<std::mutex>& lock) {
  if (!timer_.joinable()) return;
  ++timerGeneration_;
  std::thread stopping = std::move(timer_);
  timerWake_.notify_all();
  lock.unlock();
  stopping.join();
  lock.lock();
  // A late completion queued while the thread was stopping needs a thread again.
  if (!PendingWhere([](const Pending& f) { return f.state == Pending::State::Timer; }).empty())
    StartTimerLocked();
}

}  // namespace sim
