#include "fuzz/hostile_driver.h"

#include <algorithm>
#include <cstring>

#include "sim/descriptors.h"
#include "usb/driver_request.h"
#include "usb/usb_device.h"

namespace hostile {

const char kBoardPath[] =
    "\\\\?\\usb#vid_6666&pid_4e01#board#{ae18aa60-7f6a-11d4-97dd-00010229b959}";

namespace {

using Clock = std::chrono::steady_clock;
using Answer = HostileDriver::Answer;
using Patch = HostileDriver::Patch;

constexpr std::uint32_t kRecord = usb::kDriverRequestSize;
constexpr std::uint32_t kRequestStatusAt = 14;
constexpr std::uint32_t kTransferStatusAt = 18;
constexpr std::uint32_t kBufferOffsetAt = 30;
constexpr std::uint32_t kEndpointAt = 13;
constexpr std::uint32_t kHealthyVersion = 0x01050500;  // high enough for direct transfers
constexpr auto kLateStep = std::chrono::microseconds(5);

DWORD ErrorOf(std::uint8_t choice, Script& script) {
  static const DWORD errors[] = {ERROR_GEN_FAILURE,         ERROR_OPERATION_ABORTED,
                                 ERROR_SEM_TIMEOUT,         ERROR_DEVICE_NOT_CONNECTED,
                                 ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER,
                                 ERROR_NOT_SUPPORTED,       ERROR_ACCESS_DENIED};
  constexpr std::size_t kCount = sizeof errors / sizeof errors[0];
  if (choice % (kCount + 1) == kCount) return std::max<DWORD>(1, script.Word());
  return errors[choice % (kCount + 1)];
}

std::uint32_t Get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

Bytes Le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

bool IsTransfer(DWORD code) {
  return code == usb::DirectTransfer || code == usb::BufferedTransfer;
}

bool CarriesRecord(DWORD code) {
  return code == usb::ControlRequest || IsTransfer(code);
}

// Where a request's data area begins: behind the record in a buffered block.
std::uint32_t DataStart(DWORD code) {
  return code == usb::ControlRequest || code == usb::BufferedTransfer ? kRecord : 0;
}

// What a well-behaved board answers to a descriptor read.
Bytes HealthyDescriptor(const std::uint8_t* record) {
  const std::uint8_t index = record[2];
  const std::uint8_t type = record[3];
  switch (type) {
    case 1:
      return sim::MakeDeviceDescriptor();
    case 2:
      return sim::DefaultConfiguration();
    case 3:
      return index == 0 ? sim::MakeLanguageTable({0x0409}) : sim::MakeStringDescriptor("Trameur");
    default:
      return {};
  }
}

// The data a well-behaved driver returns for the request.
Bytes HealthyData(const winapi::IoRequest& request, Script& script, bool in) {
  switch (request.code()) {
    case usb::ControlRequest: {
      if (request.inputSize() < kRecord) return {};
      auto* record = static_cast<const std::uint8_t*>(request.input());
      Bytes data = HealthyDescriptor(record);
      std::size_t asked = static_cast<std::size_t>(record[6] | record[7] << 8);
      if (data.size() > asked) data.resize(asked);
      return data;
    }
    case usb::DriverVersion:
    case usb::StackVersion:
      return Le32(kHealthyVersion);
    case usb::AlternateSetting:
      return {0};
    case usb::DeviceAddress:
      return {1};
    case usb::DeviceSpeed:
      return Le32(2);
    case usb::DeviceName:
    case usb::FriendlyName: {
      static const char name[] = "Trameur board";
      return Bytes(name, name + sizeof name);
    }
    case usb::DirectTransfer:
    case usb::BufferedTransfer:
      return in ? Bytes{script.Byte()} : Bytes{};
    default:
      return {};
  }
}

// Alters the well-behaved data as the content choice says: kept, some bytes
// changed, replaced by the input's bytes, or cut short.
void AlterData(std::uint8_t kind, Script& script, Bytes& data) {
  switch (kind) {
    case 1: {
      const int edits = script.Byte() % 4 + 1;
      for (int i = 0; i < edits; ++i) {
        std::uint8_t at = script.Byte();
        std::uint8_t value = script.Byte();
        if (!data.empty()) data[at % data.size()] = value;
      }
      break;
    }
    case 2:
      data = script.Take(script.Byte());
      break;
    case 3:
      data.resize(script.Byte() % (data.size() + 1));
      break;
    default:
      break;
  }
}

// The byte count reported: the one that matches the data, 0, more than the
// buffer holds, or any count at all.
DWORD ChooseCount(std::uint8_t kind, Script& script, DWORD matching) {
  switch (kind) {
    case 1:
      return 0;
    case 2:
      return matching + script.Byte() + 1;
    case 3:
      return script.Long();
    default:
      return matching;
  }
}

// The record's answer fields: kept, or one of the status words or the data
// offset set to what the input says.
void ChooseRecord(std::uint8_t kind, Script& script, DWORD code, Answer& answer) {
  if (kind == 0 || !CarriesRecord(code)) return;
  static const std::uint32_t fields[] = {kRequestStatusAt, kTransferStatusAt, kBufferOffsetAt};
  Patch patch;
  patch.intoRecord = true;
  patch.offset = fields[kind - 1];
  patch.bytes = Le32(script.Long());
  answer.patches.push_back(patch);
}

Answer ChooseAnswer(const winapi::IoRequest& request, Script& script, bool in) {
  const std::uint8_t choice = script.Byte();
  Answer answer;
  Bytes data = HealthyData(request, script, in);
  AlterData(choice & 3, script, data);
  const DWORD start = DataStart(request.code());
  // A well-behaved driver reports an OUT transfer's whole frame as carried.
  DWORD matching = start + static_cast<DWORD>(data.size());
  if (IsTransfer(request.code()) && !in) {
    const DWORD size = request.code() == usb::DirectTransfer
                           ? request.outputSize()
                           : (request.inputSize() > kRecord ? request.inputSize() - kRecord : 0);
    matching = start + size;
  }
  answer.reported = ChooseCount((choice >> 2) & 3, script, matching);
  ChooseRecord((choice >> 4) & 3, script, request.code(), answer);
  if ((choice >> 6) != 0) answer.error = ErrorOf(script.Byte(), script);
  if (!data.empty()) {
    Patch patch;
    patch.offset = start;
    patch.bytes = std::move(data);
    answer.patches.insert(answer.patches.begin(), patch);
  }
  return answer;
}

void Write(void* buffer, std::uint32_t size, const Patch& patch) {
  if (buffer == nullptr || patch.offset >= size) return;
  std::size_t n = std::min<std::size_t>(patch.bytes.size(), size - patch.offset);
  std::memcpy(static_cast<std::uint8_t*>(buffer) + patch.offset, patch.bytes.data(), n);
}

// A buffered request has one system buffer; a direct transfer has its
// record in the input and its data in the caller's output buffer.
void Apply(const winapi::IoRequest& request, const std::vector<Patch>& patches) {
  const bool direct = request.code() == usb::DirectTransfer;
  for (const Patch& patch : patches) {
    if (direct && !patch.intoRecord) {
      Write(request.output(), request.outputSize(), patch);
    } else if (direct) {
      Write(request.input(), request.inputSize(), patch);
    } else {
      Write(request.input(), std::max(request.inputSize(), request.outputSize()), patch);
    }
  }
}

// The record and the first data byte as the package reads them once the
// request completed: a buffered request copies back only the first
// `reported` bytes, and nothing when it failed; a direct transfer's record
// is the package's own block, written in place.
Bytes PackageView(const winapi::IoRequest& request, const Bytes& sent, DWORD error,
                  DWORD reported) {
  Bytes view = sent;
  auto* written = static_cast<const std::uint8_t*>(request.input());
  if (written == nullptr) return view;
  std::size_t copied = view.size();
  if (request.code() != usb::DirectTransfer) {
    const std::size_t size = std::max(request.inputSize(), request.outputSize());
    copied = error != 0 ? 0 : std::min<std::size_t>({reported, request.outputSize(), size});
  }
  for (std::size_t i = 0; i < view.size() && i < copied && i < request.inputSize(); ++i)
    view[i] = written[i];
  return view;
}

// The one byte an IN transfer's answer delivers by the record's rules, or -1:
// success, both status words 0, and a count that leaves exactly one data
// byte behind the returned offset, inside the block for a buffered one.
int Delivered(const winapi::IoRequest& request, const Bytes& view, DWORD error, DWORD reported) {
  if (error != 0 || reported == 0 || view.size() < kRecord) return -1;
  if (Get32(&view[kRequestStatusAt]) != 0 || Get32(&view[kTransferStatusAt]) != 0) return -1;
  const std::uint32_t offset = Get32(&view[kBufferOffsetAt]);
  if (static_cast<std::int64_t>(reported) - offset != 1) return -1;
  if (request.code() == usb::DirectTransfer) {
    if (request.outputSize() < 1) return -1;
    return static_cast<const std::uint8_t*>(request.output())[0];
  }
  if (offset != kRecord || view.size() < kRecord + 1) return -1;
  return view[kRecord];
}

// Whether an OUT transfer's answer takes the frame by the record's rules:
// success, both status words 0, and a count that is 0 or lies between the
// returned offset and the frame's end.
bool Accepted(const winapi::IoRequest& request, const Bytes& view, DWORD error, DWORD reported) {
  if (error != 0 || view.size() < kRecord) return false;
  if (Get32(&view[kRequestStatusAt]) != 0 || Get32(&view[kTransferStatusAt]) != 0) return false;
  if (reported == 0) return true;
  const std::int64_t length = request.code() == usb::DirectTransfer
                                  ? request.outputSize()
                                  : static_cast<std::int64_t>(request.inputSize()) - kRecord;
  const std::int64_t count = static_cast<std::int64_t>(reported) - Get32(&view[kBufferOffsetAt]);
  return count >= 0 && count <= length;
}

// The interface path of one entry: well-formed, empty, as long as the
// package takes or one longer, cut by a NUL, the input's bytes, or very long.
std::string ChoosePath(std::uint8_t kind, Script& script) {
  switch (kind) {
    case 1:
      return "";
    case 2:
      return std::string(255, 'p');
    case 3:
      return std::string(256, 'p');
    case 4:
      return std::string(kBoardPath) + std::string(1, '\0') + "tail";
    case 5: {
      Bytes bytes = script.Take(script.Byte());
      return std::string(bytes.begin(), bytes.end());
    }
    case 6:
      return std::string(1000, 'q');
    default:
      return kBoardPath;
  }
}

}  // namespace

HostileDriver::HostileDriver() : timer_([this] { TimerLoop(); }) {}

HostileDriver::~HostileDriver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  timer_.join();
}

void HostileDriver::Begin(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
  events_.clear();
  Sweep();
}

std::vector<Event> HostileDriver::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::size_t HostileDriver::OpenFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

std::size_t HostileDriver::PendingRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const Pending& pending : pending_) count += pending.request->completed() ? 0 : 1;
  return count;
}

winapi::InterfaceSet HostileDriver::Interfaces(const GUID& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Event event;
  event.call = Call::Interfaces;
  winapi::InterfaceSet set;
  if (guid != usb::DefaultInterfaceClassGuid) {
    events_.push_back(event);
    return set;
  }
  const std::uint8_t choice = script_.Byte();
  if ((choice & 0xC0) == 0xC0) set.error = ErrorOf(script_.Byte(), script_);
  if ((choice & 4) != 0) set.pastEndError = ErrorOf(script_.Byte(), script_);
  const int count = (choice & 3) ^ 1;  // 0 chooses one entry
  for (int i = 0; i < count; ++i) {
    const std::uint8_t entryChoice = script_.Byte();
    winapi::InterfaceEntry entry;
    entry.path = ChoosePath(entryChoice & 7, script_);
    if ((entryChoice & 0x08) != 0) entry.enumError = ErrorOf(script_.Byte(), script_);
    if ((entryChoice & 0x10) != 0) entry.detailError = ErrorOf(script_.Byte(), script_);
    set.entries.push_back(entry);
  }
  for (const winapi::InterfaceEntry& entry : set.entries)
    if (set.error == 0 && entry.enumError == 0 && entry.detailError == 0)
      event.paths.emplace_back(entry.path.c_str());
  if (set.error == 0 && !set.entries.empty() && set.entries[0].enumError == 0 &&
      set.entries[0].detailError == 0) {
    event.pathReadable = true;
    event.path = set.entries[0].path.c_str();  // the package reads it as a C string
  }
  events_.push_back(event);
  return set;
}

DWORD HostileDriver::Open(const std::string& path, winapi::FileId* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  Event event;
  event.call = Call::Open;
  event.path = path;
  const std::uint8_t choice = script_.Byte();
  if (choice != 0) {
    event.result = ErrorOf(choice, script_);
  } else {
    event.file = *file = nextFile_++;
    open_[event.file] = false;
  }
  events_.push_back(event);
  return event.result;
}

DWORD HostileDriver::Close(winapi::FileId file) {
  std::lock_guard<std::mutex> lock(mutex_);
  Event event;
  event.call = Call::Close;
  event.file = file;
  const std::uint8_t choice = script_.Byte();
  // One refusal per file: a driver that never lets a file go leaves it open
  // for good, whatever the package does.
  auto found = open_.find(file);
  if (choice != 0 && found != open_.end() && !found->second) {
    found->second = true;
    event.result = ErrorOf(choice, script_);
    events_.push_back(event);
    return event.result;
  }
  events_.push_back(event);
  for (Pending& pending : pending_) {
    if (pending.file != file || pending.request->completed()) continue;
    events_[pending.event].endedByClose = true;
    Finish(pending, false, ERROR_OPERATION_ABORTED);
  }
  Sweep();
  open_.erase(file);
  return 0;
}

void HostileDriver::IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  Event event;
  event.call = Call::IoControl;
  event.file = file;
  event.code = request->code();
  event.transfer = IsTransfer(request->code());
  event.request = request;
  if ((event.transfer || request->code() == usb::AbortEndpoint) && request->input() != nullptr) {
    const std::uint32_t at = event.transfer ? kEndpointAt : 0;
    if (request->inputSize() > at)
      event.endpoint = static_cast<const std::uint8_t*>(request->input())[at];
  }
  const bool in = event.transfer && (event.endpoint & 0x80) != 0;
  if (event.transfer && !in) {
    // The frame as the package sent it, before any answer is written.
    const bool direct = request->code() == usb::DirectTransfer;
    auto* base = static_cast<const std::uint8_t*>(direct ? request->output() : request->input());
    const std::uint32_t size = direct ? request->outputSize() : request->inputSize();
    const std::uint32_t start = direct ? 0 : kRecord;
    if (base != nullptr && size > start) event.sent.assign(base + start, base + size);
  }
  events_.push_back(event);

  Pending pending;
  pending.request = request;
  pending.file = file;
  pending.event = events_.size() - 1;
  if (event.transfer && request->input() != nullptr) {
    auto* sent = static_cast<const std::uint8_t*>(request->input());
    pending.sentRecord.assign(sent,
                              sent + std::min<std::uint32_t>(request->inputSize(), kRecord + 1));
  }
  bool cancellable = true;
  pending.timing = ChooseTiming(event.transfer, &pending.due, &cancellable);
  pending.answer = ChooseAnswer(*request, script_, in);
  if (request->code() == usb::AbortEndpoint) {
    // An abort cancels its endpoint's transfers, unless the driver ignores it
    // (only while the stand-in bounds the wait that follows).
    const bool ignored = kWaitsBounded && (script_.Byte() & 1) != 0;
    if (!ignored) AbortEndpoint(file, event.endpoint);
  }
  if (pending.timing == Timing::Now) {
    Finish(pending, true, 0);
    return;
  }
  if (kWaitsBounded && cancellable) {
    winapi::IoRequest* raw = request.get();
    if (!request->SetCancelRoutine([this, raw] { Cancelled(raw); })) {
      Finish(pending, false, ERROR_OPERATION_ABORTED);
      return;
    }
  }
  pending_.push_back(std::move(pending));
  lock.unlock();
  wake_.notify_all();
}

HostileDriver::Timing HostileDriver::ChooseTiming(bool transfer, Clock::time_point* due,
                                                  bool* cancellable) {
  const std::uint8_t choice = script_.Byte();
  auto timing = static_cast<Timing>(choice & 3);
  *due = Clock::now() + kLateStep * (choice >> 2);
  // A request that never completes may also refuse to be cancelled.
  *cancellable = timing != Timing::Never || (choice & 4) == 0;
  if (!kWaitsBounded && timing == Timing::Never) timing = Timing::UntilAbort;
  // Nothing aborts a query; only the package's bound could end its wait.
  if (!kWaitsBounded && !transfer && timing == Timing::UntilAbort) timing = Timing::Late;
  return timing;
}

void HostileDriver::Cancelled(const winapi::IoRequest* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Pending& pending : pending_)
    if (pending.request.get() == request) Finish(pending, false, ERROR_OPERATION_ABORTED);
}

void HostileDriver::AbortEndpoint(winapi::FileId file, std::uint8_t endpoint) {
  for (Pending& pending : pending_) {
    if (pending.file != file || pending.timing == Timing::Never) continue;
    const Event& event = events_[pending.event];
    if (event.transfer && event.endpoint == endpoint)
      Finish(pending, false, ERROR_OPERATION_ABORTED);
  }
}

void HostileDriver::Finish(Pending& pending, bool answered, DWORD error) {
  winapi::IoRequest& request = *pending.request;
  if (request.completed()) return;
  DWORD reported = 0;
  if (answered) {
    Apply(request, pending.answer.patches);
    error = pending.answer.error;
    reported = pending.answer.reported;
  }
  Event& event = events_[pending.event];
  event.completed = true;
  event.error = error;
  event.reported = reported;
  if (event.transfer && answered) {
    const Bytes view = PackageView(request, pending.sentRecord, error, reported);
    if (view.size() >= kRecord) {
      event.requestStatus = Get32(&view[kRequestStatusAt]);
      event.transferStatus = Get32(&view[kTransferStatusAt]);
      event.count = static_cast<std::int64_t>(reported) - Get32(&view[kBufferOffsetAt]);
    }
    if ((event.endpoint & 0x80) != 0) {
      event.delivered = Delivered(request, view, error, reported);
    } else {
      event.accepted = Accepted(request, view, error, reported);
    }
  }
  request.Complete(error, reported);
}

void HostileDriver::Sweep() {
  pending_.remove_if([](const Pending& pending) { return pending.request->completed(); });
}

void HostileDriver::TimerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (Pending& pending : pending_) {
      if (pending.timing != Timing::Late || pending.request->completed()) continue;
      if (pending.due <= now) {
        Finish(pending, true, 0);
      } else {
        next = std::min(next, pending.due);
      }
    }
    Sweep();
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace hostile
