#include "board/session.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "board/held_answers.h"
#include "board/release_error.h"
#include "winapi/location.h"

namespace board {

namespace {

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsHigh(std::uint32_t unit) {
  return unit >= 0xD800 && unit < 0xDC00;
}
bool IsLow(std::uint32_t unit) {
  return unit >= 0xDC00 && unit < 0xE000;
}

// Closes a board that was only looked at; a failed release is the device
// layer's to retry when the session goes away.
void CloseLookedAt(Session& session) {
  try {
    session.Close();
  } catch (const ReleaseError&) {
  }
}

}  // namespace

bool BoardGone(const Failure& failure) {
  return failure.problem == Problem::TransferFailed && failure.error == ERROR_DEVICE_NOT_CONNECTED;
}

const GUID& InterfaceClass() {
  return usb::DefaultInterfaceClassGuid;
}

std::uint8_t CountBoards() {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  return device.CountDevices();
}

std::string Utf8(const char16_t* text) {
  std::string out;
  for (std::size_t i = 0; text[i] != 0; ++i) {
    std::uint32_t unit = text[i];
    if (IsHigh(unit) && IsLow(text[i + 1])) {
      std::uint32_t low = text[++i];
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (IsHigh(unit) || IsLow(unit)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

Session::Session(std::uint8_t index, bool recover)
    : device_(std::make_unique<usb::UsbDevice>(nullptr, usb::DefaultInterfaceClassGuid, 0)),
      index_(index) {
  usb::DeadlineScope deadline(deadline_);
  for (int tries = 0;; ++tries) {
    const std::vector<usb::PresentInterface> present =
        usb::PresentInterfaces(usb::DefaultInterfaceClassGuid);
    const auto count = static_cast<std::uint8_t>(present.size());
    failure_.count = count;
    if (count == 0) {
      failure_.problem = Problem::NoBoard;
      return;
    }
    if (index >= count) {
      failure_.problem = Problem::NoSuchBoard;
      return;
    }
    if (present[index].path.empty()) {
      failure_.problem = Problem::OpenFailed;
      failure_.error = present[index].error;
      return;
    }
    if (OpenLocked(present[index].path, recover) || tries + 1 >= kMoves) return;
  }
}

Session::Session(const std::string& path, bool recover)
    : device_(std::make_unique<usb::UsbDevice>(nullptr, usb::DefaultInterfaceClassGuid, 0)),
      index_(0) {
  usb::DeadlineScope deadline(deadline_);
  for (int tries = 0;; ++tries) {
    const int at = usb::PresentIndexOf(usb::DefaultInterfaceClassGuid, path.c_str());
    if (at < 0) {
      failure_.problem = Problem::NoSuchBoard;
      return;
    }
    index_ = static_cast<std::uint8_t>(at);
    if (OpenLocked(path, recover) || tries + 1 >= kMoves) return;
  }
}

bool Session::OpenLocked(const std::string& path, bool recover) {
  // What an earlier try found is not this one's.
  const std::uint8_t count = failure_.count;
  failure_ = Failure{};
  failure_.count = count;
  lock_ = std::make_unique<BoardLock>(path);
  path_ = path;
  if (!lock_->owns()) {
    failure_.problem = Problem::Busy;
    return true;
  }
  // A call that succeeds leaves the thread's last error as it was: cleared
  // first, what is left after a failed open is that open's own error.
  SetLastError(ERROR_SUCCESS);
  opened_ = device_->Open(index_, path.c_str());
  if (!opened_ && recover && device_->HasHandle()) {
    device_->Reset();
    SetLastError(ERROR_SUCCESS);
    opened_ = device_->Open(index_, path.c_str());
  }
  if (opened_) return true;
  // Another board took the place: its path was found, not opened.
  if (!device_->HasHandle() && device_->devicePath[0] != '\0' &&
      !usb::SamePath(device_->devicePath, path.c_str())) {
    lock_.reset();
    failure_.problem = Problem::OpenFailed;
    failure_.error = ERROR_DEVICE_NOT_CONNECTED;
    return false;
  }
  // An open whose requests ran out of time failed for that, whatever it found.
  if (device_->HasHandle() && usb::TimeLeft()) {
    failure_.problem = Problem::NoInterface;
    // Still open: the device layer keeps what it read until it is closed.
    opened_ = true;
    return true;
  }
  failure_.problem = Problem::OpenFailed;
  failure_.error = usb::TimeLeft() ? GetLastError() : usb::kOutOfTime;
  // A handle that ran out of time is still the device's: Close releases it,
  // and a refused release is told as for any other session.
  opened_ = device_->HasHandle();
  return true;
}

Session::Session(const Failure& failure)
    : device_(std::make_unique<usb::UsbDevice>(nullptr, usb::DefaultInterfaceClassGuid, 0)),
      failure_(failure),
      index_(0) {}

std::unique_ptr<Session> OpenChosen(const Choice& choice, bool recover) {
  if (!choice.bySerial && choice.index < kNoIndex)
    return std::make_unique<Session>(static_cast<std::uint8_t>(choice.index), recover);
  const std::vector<usb::PresentInterface> present = usb::PresentInterfaces(InterfaceClass());
  const auto count = static_cast<std::uint8_t>(present.size());
  Failure unmatched;
  unmatched.problem = count == 0 ? Problem::NoBoard : Problem::NoSuchBoard;
  unmatched.count = count;
  if (!choice.bySerial) return std::make_unique<Session>(unmatched);
  // A path or a location names a board without opening any.
  for (const usb::PresentInterface& board : present) {
    if (!board.path.empty() && SameBoard(board.path, choice.serial))
      return std::make_unique<Session>(board.path, recover);
  }
  for (const usb::PresentInterface& board : present) {
    if (!board.path.empty() && !choice.serial.empty() &&
        winapi::InterfaceLocation(board.path.c_str()) == choice.serial)
      return std::make_unique<Session>(board.path, recover);
  }
  // Each board is held only while it is looked at; the one that matches
  // stays held by the session returned.
  for (std::uint8_t index = 0; index < count; ++index) {
    // Probing others with a reset would disturb boards that were not asked for.
    auto session = std::make_unique<Session>(index, false);
    if (session->failure().problem == Problem::Busy) return session;
    if (session->IsOpen() && session->failure().problem != Problem::OpenFailed &&
        Utf8(session->device().serialNumber) == choice.serial)
      return session;
    CloseLookedAt(*session);
  }
  return std::make_unique<Session>(unmatched);
}

std::vector<Presence> ListPresent() {
  std::vector<Presence> present;
  std::uint8_t count = CountBoards();
  for (std::uint8_t index = 0; index < count; ++index) {
    Session session(index, false);
    Presence seen;
    seen.index = index;
    seen.failure = session.failure();
    seen.location = winapi::InterfaceLocation(session.path().c_str());
    if (session.IsOpen() && seen.failure.problem != Problem::OpenFailed)
      seen.serial = Utf8(session.device().serialNumber);
    CloseLookedAt(session);
    present.push_back(seen);
  }
  return present;
}

bool Session::Carry(usb::UsbEndpoint* endpoint, Direction direction, void* data,
                    std::int32_t length, std::int32_t& carried) {
  if (endpoint == nullptr) return MissingEndpoint(direction, carried);
  Begin(*endpoint, data, length);
  return Complete(*endpoint, direction, length, carried);
}

bool Session::MissingEndpoint(Direction direction, std::int32_t& carried) {
  carried = 0;
  failure_ = Failure{};
  failure_.problem = Problem::NoEndpoint;
  failure_.direction = direction;
  return false;
}

void Session::Begin(usb::UsbEndpoint& endpoint, void* data, std::int32_t length) {
  SetLastError(ERROR_SUCCESS);
  endpoint.Start(data, length);
}

Failure TransferFailureOf(const usb::TransferOutcome& outcome, Direction direction,
                          std::int32_t length, std::int32_t count) {
  Failure failure;
  failure.problem = Problem::TransferFailed;
  failure.direction = direction;
  failure.requested = length;
  failure.transferred = count;
  // A request that was issued ends with the error its result gave (the
  // thread's last error may still say it went pending).
  DWORD issued = outcome.issueError;
  failure.error =
      issued != ERROR_SUCCESS && issued != ERROR_IO_PENDING ? issued : outcome.resultError;
  if (failure.error == ERROR_SUCCESS) {
    failure.requestStatus = outcome.requestStatus;
    failure.transferStatus = outcome.transferStatus;
    // Ended well but with a count that does not fit: named by what the driver said.
    if (failure.requestStatus == 0 && failure.transferStatus == 0)
      failure.transferred = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(outcome.reportedCount, INT32_MIN, INT32_MAX));
  }
  failure.timedOut = outcome.timedOut;
  if (failure.timedOut && failure.error == usb::kOutOfTime) failure.problem = Problem::OutOfTime;
  return failure;
}

bool Session::Complete(usb::UsbEndpoint& endpoint, Direction direction, std::int32_t length,
                       std::int32_t& carried) {
  std::int32_t count = length;
  const usb::TransferOutcome outcome = endpoint.Finish(count);
  carried = count;
  if (outcome) return true;

  failure_ = TransferFailureOf(outcome, direction, length, count);
  return false;
}

bool Session::Whole(std::int32_t length, std::int32_t carried) {
  if (carried == length) return true;
  failure_ = Failure{};
  failure_.problem = Problem::ShortTransfer;
  failure_.requested = length;
  failure_.transferred = carried;
  return false;
}

void Session::HoldPerOperation() {
  perOperation_ = true;
  lock_.reset();
}

bool Session::TakeLock(std::optional<BoardLock>& lock) {
  if (!perOperation_) return true;
  lock.emplace(path_);
  if (lock->owns()) return true;
  failure_ = Failure{};
  failure_.problem = Problem::Busy;
  return false;
}

bool Session::Send(const std::uint8_t* frame, std::int32_t length) {
  std::optional<BoardLock> lock;
  if (!TakeLock(lock)) return false;
  usb::DeadlineScope deadline(deadline_.ForFrame());
  // The OUT transfer only reads the frame.
  auto* bytes = const_cast<std::uint8_t*>(frame);
  std::int32_t carried = 0;
  return Carry(device_->bulkOutEndpoint, Direction::Out, bytes, length, carried) &&
         Whole(length, carried);
}

bool Session::Ask(const RegisterFrame& frame, std::uint8_t& answer) {
  // The question and its answer under one hold.
  std::optional<BoardLock> lock;
  if (!TakeLock(lock)) return false;
  usb::DeadlineScope deadline(deadline_.ForFrame());
  usb::UsbEndpoint* in = device_->bulkInEndpoint;
  usb::UsbEndpoint* out = device_->bulkOutEndpoint;
  std::int32_t carried = 0;
  // Without bulk IN the question would go unanswered: nothing is sent.
  if (in == nullptr) return MissingEndpoint(Direction::In, carried);
  const std::string path = device_->devicePath;
  if (TakeAnswerHeld(path)) DrainAnswers(*in);
  // From here on the board may have the frame, and then queues its answer.
  if (out == nullptr) {
    MarkAnswerHeld(path);
    return MissingEndpoint(Direction::Out, carried);
  }
  const auto length = static_cast<std::int32_t>(frame.size());
  std::uint8_t buffer[1] = {0};
  // The OUT transfer only reads the frame.
  Begin(*out, const_cast<std::uint8_t*>(frame.data()), length);
  // While the question is with the driver, the answer's IN goes out beside
  // it, so that the bus can carry both in one (micro)frame; a question that
  // completed or failed at once is answered, or not, as before.
  const bool beside = out->Pending();
  if (beside) Begin(*in, buffer, 1);
  if (!Complete(*out, Direction::Out, length, carried) || !Whole(length, carried)) {
    if (beside) Withdraw(*in);
    MarkAnswerHeld(path);
    return false;
  }
  if (!beside) Begin(*in, buffer, 1);
  if (!Complete(*in, Direction::In, 1, carried)) {
    MarkAnswerHeld(path);
    return false;
  }
  if (carried != 1) {
    MarkAnswerHeld(path);
    failure_ = Failure{};
    failure_.problem = Problem::NoAnswer;
    failure_.direction = Direction::In;
    return false;
  }
  answer = buffer[0];
  return true;
}

bool Session::Read(std::uint16_t address, std::uint8_t& value) {
  return Ask(ReadFrame(address), value);
}

bool Session::Write(std::uint16_t address, std::uint8_t value) {
  const RegisterFrame frame = WriteFrame(address, value);
  return Send(frame.data(), static_cast<std::int32_t>(frame.size()));
}

bool Session::Version(std::uint8_t& version) {
  return Ask(VersionFrame(), version);
}

bool Session::Fpga(std::uint8_t& version, std::uint8_t& pins) {
  return Read(FpgaVersionRegister, version) && Read(FpgaPinCountRegister, pins);
}

void Session::Withdraw(usb::UsbEndpoint& endpoint) {
  // Whatever it brings, the question failed; the board is marked as still
  // holding an answer, so the next question drains it first.
  std::int32_t ignored = 0;
  endpoint.Finish(ignored, 0);
}

void Session::Relocate() {
  if (!opened_) return;
  int now = usb::PresentIndexOf(device_->interfaceClassGuid, device_->devicePath);
  if (now >= 0) index_ = static_cast<std::uint8_t>(now);
}

Session::~Session() {
  // A command that failed leaves its session open: this close is the first
  // try, so that a driver that refuses it once still gets the device's own
  // second one. Its failure gives way to the command's.
  try {
    Close();
  } catch (...) {
  }
}

void Session::Close() {
  if (!opened_) return;
  // Releasing the handle sends no frame and ends no other file's request:
  // it does not wait for the board, whoever holds it.
  usb::DeadlineScope deadline(deadline_);
  device_->Close();
  opened_ = false;
}

}  // namespace board
