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
  return [&board](std::uint8_t address, driverside::Pipe* pipe) {
    const EndpointInfo* found = board.FindEndpoint(address);
    if (found == nullptr) return false;
    pipe->type = found->type;
    pipe->maxPacket = found->maxPacketSize();
    return true;
  };
}

}  // namespace

struct EmulatedDriver::File {
  winapi::FileId id = 0;
  std::shared_ptr<Board> board;
  bool gone = false;  // the board was detached
};

struct EmulatedDriver::InFlight {
  enum class State { Serving, WaitingIn, Held, Never, Timer };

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
  if (times == 0) return 0;
  if (times != kEvery) --times;
  return error;
}

EmulatedDriver::EmulatedDriver(bool withDefaultBoard) {
  if (withDefaultBoard) AttachLocked(BoardConfig());
}

EmulatedDriver::~EmulatedDriver() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const auto& flight : FlightsWhere([](const InFlight&) { return true; }))
    Cancel(flight, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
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
  for (const auto& flight : FlightsWhere([&](const InFlight& f) { return f.file == file; }))
    Cancel(flight, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
  files_.erase(file);
  return 0;
}

// ---- Boards.

unsigned EmulatedDriver::Attach(BoardConfig config) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AttachLocked(std::move(config));
}

unsigned EmulatedDriver::AttachLocked(BoardConfig config) {
  const unsigned id = nextBoard_++;
  boards_.push_back(std::make_shared<Board>(id, std::move(config)));
  return id;
}

bool EmulatedDriver::Detach(unsigned board) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = FindBoardLocked(board);
  if (board == 0 || !found) return false;
  DetachLocked(found);
  return true;
}

void EmulatedDriver::DetachAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  DetachAllLocked();
}

void EmulatedDriver::DetachAllLocked() {
  while (!boards_.empty()) DetachLocked(boards_.front());
}

void EmulatedDriver::DetachLocked(const std::shared_ptr<Board>& which) {
  // A copy: `which` may be an element of boards_, which the erase moves and frees.
  const std::shared_ptr<Board> board = which;
  for (auto& file : files_)
    if (file.second->board == board) file.second->gone = true;
  for (const auto& flight : FlightsWhere([&](const InFlight& f) {
         return f.board == board && f.state != InFlight::State::Never;
       }))
    Cancel(flight, ERROR_DEVICE_NOT_CONNECTED, kRequestStatusGone, kTransferStatusGone);
  boards_.erase(std::remove(boards_.begin(), boards_.end(), board), boards_.end());
  clocks_.erase(board->id());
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
  nextBoard_ = 1;
  AttachLocked(BoardConfig());
  log_.clear();
  clocks_.clear();
  ClearFaultsLocked();
  StopTimer(lock);
}

std::shared_ptr<Board> EmulatedDriver::FindBoardLocked(unsigned board) const {
  for (const auto& candidate : boards_)
    if (board == 0 || candidate->id() == board) return candidate;
  return nullptr;
}

Board& EmulatedDriver::BoardLocked(unsigned board) {
  auto found = FindBoardLocked(board);
  if (!found) throw std::invalid_argument("no board " + std::to_string(board));
  return *found;
}

std::uint8_t EmulatedDriver::Register(unsigned board, std::uint16_t address) {
  return WithBoard(board, [&](Board& b) { return b.Register(address); });
}

void EmulatedDriver::SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) {
  WithBoard(board, [&](Board& b) { b.SetRegister(address, value); });
}

std::uint8_t EmulatedDriver::BoardVersion(unsigned board) {
  return WithBoard(board, [&](Board& b) { return b.version(); });
}

void EmulatedDriver::SetBoardVersion(unsigned board, std::uint8_t version) {
  WithBoard(board, [&](Board& b) { b.SetVersion(version); });
}

std::vector<Bytes> EmulatedDriver::Frames(unsigned board) {
  return WithBoard(
      board, [&](Board& b) { return std::vector<Bytes>(b.frames().begin(), b.frames().end()); });
}

Bytes EmulatedDriver::Image(unsigned board) {
  return WithBoard(board, [&](Board& b) { return b.image(); });
}

void EmulatedDriver::QueueIn(unsigned board, std::uint8_t endpoint, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Board& target = BoardLocked(board);
  target.QueueIn(endpoint, bytes);
  FeedWaiting(target, endpoint);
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
  return inFlight_.size();
}

BusFigures EmulatedDriver::BusTime(unsigned board, bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  BusClock& clock = ClockLocked(BoardLocked(board));
  const BusFigures figures = clock.figures();
  if (reset) clock.Reset();
  return figures;
}

// A transfer sent while another of its board's, already on the bus, is
// still pending goes beside it (BusClock::Transfer).
void EmulatedDriver::ClockTransferLocked(InFlight& flight, const EndpointInfo& endpoint,
                                         std::size_t packets, std::size_t bytes) {
  const bool beside = std::any_of(inFlight_.begin(), inFlight_.end(), [&](const auto& other) {
    return other.get() != &flight && other->board == flight.board && other->clocked;
  });
  flight.clocked = true;
  ClockLocked(*flight.board).Transfer(endpoint, packets, bytes, beside);
}

BusClock& EmulatedDriver::ClockLocked(const Board& board) {
  auto found = clocks_.find(board.id());
  if (found == clocks_.end())
    found = clocks_.emplace(board.id(), BusClock(board.config().answers.speed)).first;
  return found->second;
}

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
EmulatedDriver::FaultHit EmulatedDriver::MatchFaults(unsigned board, DWORD code) {
  FaultHit hit;
  for (auto& armed : requestFaults_) {
    const RequestFault& fault = armed.fault;
    if (fault.code != 0 && fault.code != code) continue;
    if (fault.board != 0 && fault.board != board) continue;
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
  auto flight = std::make_shared<InFlight>();
  Accept(file, request, flight);
  OfferCancel(flight);
}

// Requests that wait on the board (for IN data, or held by a fault until an
// abort) can be cancelled. A Never request ignores the cancel as it ignores
// the abort; a late one completes on its own.
bool EmulatedDriver::Cancellable(const std::shared_ptr<InFlight>& flight) const {
  if (flight->state != InFlight::State::Held && flight->state != InFlight::State::WaitingIn)
    return false;
  return std::find(inFlight_.begin(), inFlight_.end(), flight) != inFlight_.end();
}

void EmulatedDriver::OfferCancel(const std::shared_ptr<InFlight>& flight) {
  if (!Cancellable(flight)) return;
  std::weak_ptr<InFlight> weak = flight;
  bool offered = flight->request->SetCancelRoutine([this, weak] {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<InFlight> held = weak.lock();
    if (held && Cancellable(held))
      Cancel(held, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
  });
  if (!offered)
    Cancel(flight, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
}

void EmulatedDriver::Accept(winapi::FileId file, const winapi::IoRequestPtr& request,
                            const std::shared_ptr<InFlight>& flight) {
  flight->request = request;
  flight->file = file;
  flight->sequence = nextSequence_++;
  flight->operation = driverside::DecodeCode(request->code());

  LoggedRequest entry;
  entry.sequence = flight->sequence;
  entry.file = file;
  entry.code = request->code();
  if (flight->input() != nullptr)
    entry.input.assign(flight->input(), flight->input() + request->inputSize());
  entry.outputSize = request->outputSize();
  entry.overlapped = request->overlapped();

  auto opened = files_.find(file);
  if (opened != files_.end()) {
    entry.board = opened->second->board->id();
    if (!opened->second->gone) flight->board = opened->second->board;
  }
  if (log_.size() >= kRequestLogLimit) log_.pop_front();
  log_.push_back(std::move(entry));

  if (opened == files_.end()) return Finish(flight, ERROR_INVALID_HANDLE, 0);
  if (!flight->board) return Finish(flight, ERROR_DEVICE_NOT_CONNECTED, 0);

  const FaultHit hit = MatchFaults(flight->board->id(), request->code());
  flight->zeroBytes = hit.zeroBytes;
  if (hit.late) flight->lateMs = hit.delayMs;
  if (hit.decided) {
    const RequestFault& fault = hit.decision;
    switch (fault.outcome) {
      case FaultOutcome::Fail:
        return Deliver(flight, fault.error, 0);
      case FaultOutcome::PendUntilAbort:
        flight->state = InFlight::State::Held;
        return HoldWithRecord(flight);
      case FaultOutcome::Never:
        flight->state = InFlight::State::Never;
        return HoldWithRecord(flight);
      case FaultOutcome::Status:
        flight->statusFault = true;
        flight->faultRequestStatus = fault.requestStatus;
        flight->faultTransferStatus = fault.transferStatus;
        break;
      default:
        break;
      case FaultOutcome::AfterPackets:
        flight->cut = true;
        flight->cutFault = fault;
        break;
    }
  }
  Serve(flight);
}

// A request held by a fault still gets its status words on cancellation, so
// it needs its record and its pipe.
void EmulatedDriver::HoldWithRecord(const std::shared_ptr<InFlight>& flight) {
  RequestView view;
  if (driverside::ViewHeldRequest(*flight->request, &view)) {
    flight->record = view.recordBytes;
    flight->recordSize = view.recordSize;
    flight->onPipe = true;
    flight->endpoint = view.endpoint;
  }
  inFlight_.push_back(flight);
}

void EmulatedDriver::Serve(const std::shared_ptr<InFlight>& flight) {
  RequestView view;
  const DWORD error = driverside::CheckRequest(*flight->request, PipesOf(*flight->board), &view);
  if (error != 0) return Deliver(flight, error, 0);
  switch (view.serving) {
    case driverside::Serving::Control:
      return ServeControl(flight, view);
    case driverside::Serving::Transfer:
      return ServeTransfer(flight, view);
    case driverside::Serving::Abort:
      return ServeAbort(flight, view);
    case driverside::Serving::Query:
      return ServeQuery(flight);
  }
}

void EmulatedDriver::ServeQuery(const std::shared_ptr<InFlight>& flight) {
  const winapi::IoRequest& request = *flight->request;
  Board& board = *flight->board;
  const DriverAnswers& answers = board.config().answers;
  // A reset of the pipes clears their halts with control transfers.
  if (flight->operation == Operation::ResetDevice)
    ClockLocked(board).Control();
  else
    ClockLocked(board).Query();
  auto failing = answers.errors.find(request.code());
  if (failing != answers.errors.end()) return Deliver(flight, failing->second, 0);

  auto deliver = [&](const driverside::Answer& answer) {
    Deliver(flight, answer.error, answer.bytes);
  };
  switch (flight->operation) {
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
      return Deliver(flight, 0, 0);
    default:
      return Deliver(flight, driverside::kInvalidFunction, 0);
  }
}

void EmulatedDriver::ServeControl(const std::shared_ptr<InFlight>& flight,
                                  const RequestView& view) {
  const driverside::RequestRecord& record = view.record;
  std::uint8_t* out = view.recordBytes;
  flight->record = out;
  flight->recordSize = view.recordSize;
  flight->onPipe = true;
  flight->timeoutSeconds = record.timeoutSeconds;
  if (flight->statusFault) {
    WriteStatusWords(out, flight->faultRequestStatus, flight->faultTransferStatus);
    return Deliver(flight, 0, std::max<DWORD>(view.header, kRecordSize));
  }

  SetupPacket setup{record.bmRequestType, record.bRequest, record.wValue, record.wIndex,
                    record.wLength};
  const bool toHost = (record.bmRequestType & 0x80) != 0;
  const std::size_t stage = view.length;
  std::uint8_t* area = view.data;
  Bytes data;
  if (!toHost) data.assign(area, area + stage);
  ClockLocked(*flight->board).Control();
  if (!flight->board->Control(setup, data)) {
    WriteStatusWords(out, kRequestStatusFailed, kTransferStatusStall);
    return Deliver(flight, ERROR_GEN_FAILURE, kRecordSize);
  }
  std::size_t moved = stage;
  if (toHost) {
    moved = std::min(stage, data.size());
    std::copy_n(data.begin(), moved, area);
  }
  WriteStatusWords(out, 0, 0);
  Deliver(flight, 0, static_cast<DWORD>(view.header + moved));
}

void EmulatedDriver::ServeTransfer(const std::shared_ptr<InFlight>& flight,
                                   const RequestView& view) {
  flight->record = view.recordBytes;
  flight->recordSize = view.recordSize;
  flight->data = view.data;
  flight->length = view.length;
  flight->header = view.header;
  flight->onPipe = true;
  flight->endpoint = view.endpoint;
  if (flight->statusFault) {
    WriteStatusWords(flight->record, flight->faultRequestStatus, flight->faultTransferStatus);
    return Deliver(flight, 0, flight->header);
  }
  if (view.pipe.type == driverside::kIsochronousPipe) return ServeIsochronous(flight, view);

  const bool isIn = (view.endpoint & 0x80) != 0;
  if (!isIn) {
    Board& board = *flight->board;
    const RequestFault& cut = flight->cutFault;
    const Received got = board.ReceiveOut(view.endpoint, flight->data, flight->length,
                                          flight->cut ? cut.packets : kAllPackets);
    if (const EndpointInfo* endpoint = board.FindEndpoint(view.endpoint))
      ClockTransferLocked(*flight, *endpoint, got.packets, flight->length);
    const DWORD moved = static_cast<DWORD>(flight->header + got.bytes);
    if (got.whole) {
      WriteStatusWords(flight->record, 0, 0);
      Deliver(flight, 0, moved);
    } else {
      WriteStatusWords(flight->record, cut.requestStatus, cut.transferStatus);
      Deliver(flight, cut.error, moved);
    }
    for (const auto& in : board.endpoints())
      if (in.isIn() && board.QueuedIn(in.address) > 0) FeedWaiting(board, in.address);
    return;
  }
  if (flight->length == 0 || flight->board->QueuedIn(view.endpoint) > 0) return ServeIn(flight);
  flight->state = InFlight::State::WaitingIn;  // a board with nothing to say keeps it
  inFlight_.push_back(flight);
}

// Packets of maxPacketSize each, filled in order; an IN endpoint hands over
// what is queued at once, as isochronous pipes do not wait.
void EmulatedDriver::ServeIsochronous(const std::shared_ptr<InFlight>& flight,
                                      const RequestView& view) {
  const std::size_t packetSize = view.pipe.maxPacket;
  std::size_t moved = flight->length;
  if ((view.endpoint & 0x80) != 0)
    moved = flight->board->TakeIn(view.endpoint, flight->data, flight->length);
  if (const EndpointInfo* endpoint = flight->board->FindEndpoint(view.endpoint))
    ClockTransferLocked(*flight, *endpoint, view.packets, flight->length);
  for (std::size_t i = 0; i < view.packets; ++i) {
    const std::size_t offset = i * packetSize;
    const std::size_t bytes = offset < moved ? std::min(packetSize, moved - offset) : 0;
    driverside::WritePacketRecord(view.packetRecords, i, packetSize, bytes, false);
  }
  WriteStatusWords(flight->record, 0, 0);
  Deliver(flight, 0, static_cast<DWORD>(flight->header + moved));
}

void EmulatedDriver::ServeIn(const std::shared_ptr<InFlight>& flight) {
  flight->state = InFlight::State::Serving;
  const std::size_t moved = flight->board->TakeIn(flight->endpoint, flight->data, flight->length);
  if (const EndpointInfo* endpoint = flight->board->FindEndpoint(flight->endpoint))
    ClockTransferLocked(*flight, *endpoint,
                        InPackets(moved, flight->length, endpoint->packetSize()), moved);
  WriteStatusWords(flight->record, 0, 0);
  Deliver(flight, 0, static_cast<DWORD>(flight->header + moved));
}

void EmulatedDriver::FeedWaiting(Board& board, std::uint8_t endpoint) {
  for (const auto& flight : FlightsWhere([&](const InFlight& f) {
         return f.state == InFlight::State::WaitingIn && f.board.get() == &board &&
                f.endpoint == endpoint;
       })) {
    if (board.QueuedIn(endpoint) == 0) break;
    ServeIn(flight);
  }
}

void EmulatedDriver::ServeAbort(const std::shared_ptr<InFlight>& flight, const RequestView& view) {
  const std::uint8_t address = view.endpoint;
  const bool control = view.defaultPipe;
  ClockLocked(*flight->board).Query();
  for (const auto& held : FlightsWhere([&](const InFlight& f) {
         return f.board == flight->board && f.onPipe && f.state != InFlight::State::Never &&
                (control ? f.operation == Operation::ControlRequest
                         : f.operation != Operation::ControlRequest && f.endpoint == address);
       }))
    Cancel(held, ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled);
  Deliver(flight, 0, 0);
}

// ---- Completion.

void EmulatedDriver::Deliver(const std::shared_ptr<InFlight>& flight, DWORD error, DWORD bytes) {
  if (flight->zeroBytes) bytes = 0;
  if (flight->lateMs == 0) return Finish(flight, error, bytes);
  std::uint64_t delay = flight->lateMs;
  // In 64 bits: a limit past 49 days must not wrap to a short one.
  const std::uint64_t limitMs = std::uint64_t{flight->timeoutSeconds} * 1000;
  if (flight->operation == Operation::ControlRequest && limitMs > 0 && delay > limitMs) {
    delay = limitMs;
    error = ERROR_SEM_TIMEOUT;
    bytes = 0;
  }
  flight->lateMs = 0;
  flight->state = InFlight::State::Timer;
  flight->due = Clock::now() + std::chrono::milliseconds(delay);
  flight->dueError = error;
  flight->dueBytes = bytes;
  if (std::find(inFlight_.begin(), inFlight_.end(), flight) == inFlight_.end())
    inFlight_.push_back(flight);
  StartTimerLocked();
  timerWake_.notify_all();
}

void EmulatedDriver::Finish(const std::shared_ptr<InFlight>& flight, DWORD error, DWORD bytes) {
  inFlight_.remove(flight);
  if (LoggedRequest* entry = FindLog(flight->sequence)) {
    entry->pending = false;
    entry->error = error;
    entry->bytes = bytes;
    driverside::ReadStatusWords(flight->record, flight->recordSize, &entry->requestStatus,
                                &entry->transferStatus);
  }
  flight->request->Complete(error, bytes);
}

void EmulatedDriver::Cancel(const std::shared_ptr<InFlight>& flight, DWORD error,
                            std::uint32_t requestStatus, std::uint32_t transferStatus) {
  if (flight->record != nullptr && flight->recordSize >= kRecordSize)
    WriteStatusWords(flight->record, requestStatus, transferStatus);
  Finish(flight, error, 0);
}

std::vector<std::shared_ptr<EmulatedDriver::InFlight>> EmulatedDriver::FlightsWhere(
    const std::function<bool(const InFlight&)>& match) const {
  std::vector<std::shared_ptr<InFlight>> found;
  for (const auto& flight : inFlight_)
    if (match(*flight)) found.push_back(flight);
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
    auto timed = FlightsWhere([](const InFlight& f) { return f.state == InFlight::State::Timer; });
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
  if (!FlightsWhere([](const InFlight& f) { return f.state == InFlight::State::Timer; }).empty())
    StartTimerLocked();
}

}  // namespace sim
