/*
 * Turns the control's calls into synchronous round trips to the driver: a method writes its
 * arguments into a payload, Channel::Call puts the operation's number before it and returns the
 * answer's bytes, and the method reads its result from them. What the call threw comes back in the
 * same answer and is thrown from Call, so the methods decode successful answers only. The handle
 * census alone asks the driver nothing: it compares this process's handle count with the one taken
 * at construction.
 */
#include "tests/wine/board_driver/remote_control.h"

#include <stdexcept>

#include "tests/wine/board_driver/channel.h"
#include "tests/wine/board_driver/control_codec.h"

namespace channel {

namespace {

std::runtime_error Failure(const std::string& what, DWORD error) {
  return std::runtime_error(what + " failed with error " + std::to_string(error));
}

std::uint32_t U32Of(const Bytes& answer) {
  Reader in(answer);
  return in.U32();
}

}  // namespace

// The count stays 0 when the platform call fails, as its result is not looked at.
DWORD ProcessHandles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

// Opened without the overlapped flag, so the DeviceIoControl calls below may pass no OVERLAPPED
// and return when done. When this throws, the destructor does not run, so an invalid handle is
// never closed.
Channel::Channel()
    : device_(CreateFileA(TRAMEUR_CHANNEL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {
  if (device_ == INVALID_HANDLE_VALUE)
    throw Failure("opening the fixture board driver's control device", GetLastError());
}

Channel::~Channel() {
  CloseHandle(device_);
}

// The answer starts with two words, the outcome and the size of what follows. That size is of the
// whole answer, even where the first buffer could not take it.
Bytes Channel::Call(Operation operation, const Writer& payload) {
  Bytes in = Writer().U32(operation).bytes();
  in.insert(in.end(), payload.bytes().begin(), payload.bytes().end());
  Bytes out(64 * 1024);
  DWORD bytes = 0;
  if (!DeviceIoControl(device_, TRAMEUR_CHANNEL_CALL, in.data(), static_cast<DWORD>(in.size()),
                       out.data(), static_cast<DWORD>(out.size()), &bytes, nullptr))
    throw Failure("a control call", GetLastError());
  Reader header(out.data(), bytes);
  std::uint32_t outcome = header.U32();
  std::uint32_t size = header.U32();
  Bytes answer;
  // A 100-byte answer arrives whole behind the header and is copied from there. One of 70,000
  // bytes cannot fit the 65,536-byte buffer, so it is fetched by a second call into a buffer of
  // exactly its size.
  if (size <= bytes - TRAMEUR_CHANNEL_HEADER) {
    answer.assign(out.begin() + TRAMEUR_CHANNEL_HEADER,
                  out.begin() + TRAMEUR_CHANNEL_HEADER + size);
  } else {
    answer.resize(size);
    if (!DeviceIoControl(device_, TRAMEUR_CHANNEL_FETCH, nullptr, 0, answer.data(), size, &bytes,
                         nullptr) ||
        bytes != size)
      throw Failure("fetching a control answer", GetLastError());
  }
  // The outcome is looked at only after any fetch, so a long exception text is complete before it
  // is thrown.
  if (outcome == kAnswered) return answer;
  Reader text(answer);
  if (outcome == kInvalidArgument) throw std::invalid_argument(text.Text());
  if (outcome == kRefused) {
    std::string message = text.Text();
    std::vector<std::string> code;
    // Each word takes bytes of its own: a count past them stops at the end.
    for (std::uint32_t words = text.U32(); words > 0; --words) code.push_back(text.Text());
    throw sim::Refused(message, code);
  }
  throw std::runtime_error(text.Text());
}

// The channel is declared before the base count and so opens first: its own handle is part of the
// base and does not show in the census.
RemoteControl::RemoteControl() : baseHandles_(ProcessHandles()) {}

std::uint32_t RemoteControl::Version() const {
  return U32Of(channel_.Call(kVersion));
}

void RemoteControl::Reset() {
  channel_.Call(kReset);
}

unsigned RemoteControl::Attach(const sim::BoardConfig& config) {
  Writer payload;
  Put(payload, config);
  return U32Of(channel_.Call(kAttach, payload));
}

bool RemoteControl::Detach(unsigned board) {
  Bytes answer = channel_.Call(kDetach, Writer().U32(board));
  return Reader(answer).U8() != 0;
}

void RemoteControl::DetachAll() {
  channel_.Call(kDetachAll);
}

// The answer is a count, then that many words: 2, 0, 1 gives boards 0 and 1. A count of 0 gives an
// empty list.
std::vector<unsigned> RemoteControl::Boards() {
  Bytes answer = channel_.Call(kBoards);
  Reader in(answer);
  std::vector<unsigned> boards(in.U32());
  for (unsigned& board : boards) board = in.U32();
  return boards;
}

sim::BoardSummary RemoteControl::Summary(unsigned board) {
  Bytes answer = channel_.Call(kSummary, Writer().U32(board));
  Reader in(answer);
  return GetBoardSummary(in);
}

// The 16-bit address travels as a full word, the value as one byte; both ends must keep to the
// same widths, since the payload carries no field names.
std::uint8_t RemoteControl::Register(unsigned board, std::uint16_t address) {
  Bytes answer = channel_.Call(kRegister, Writer().U32(board).U32(address));
  return Reader(answer).U8();
}

void RemoteControl::SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) {
  channel_.Call(kSetRegister, Writer().U32(board).U32(address).U8(value));
}

std::uint8_t RemoteControl::BoardVersion(unsigned board) {
  Bytes answer = channel_.Call(kBoardVersion, Writer().U32(board));
  return Reader(answer).U8();
}

void RemoteControl::SetBoardVersion(unsigned board, std::uint8_t version) {
  channel_.Call(kSetBoardVersion, Writer().U32(board).U8(version));
}

void RemoteControl::QueueIn(unsigned board, std::uint8_t endpoint, const sim::Bytes& bytes) {
  channel_.Call(kQueueIn, Writer().U32(board).U8(endpoint).Blob(bytes));
}

std::vector<sim::Bytes> RemoteControl::Frames(unsigned board) {
  Bytes answer = channel_.Call(kFrames, Writer().U32(board));
  Reader in(answer);
  return GetBlobs(in);
}

sim::Bytes RemoteControl::Image(unsigned board) {
  Bytes answer = channel_.Call(kImage, Writer().U32(board));
  return Reader(answer).Blob();
}

std::vector<sim::LoggedRequest> RemoteControl::Requests() {
  Bytes answer = channel_.Call(kRequests);
  Reader in(answer);
  std::vector<sim::LoggedRequest> requests(in.U32());
  for (auto& request : requests) request = GetLoggedRequest(in);
  return requests;
}

void RemoteControl::ClearLogs() {
  channel_.Call(kClearLogs);
}

sim::LiveObjects RemoteControl::Census() {
  sim::LiveObjects live;
  DWORD now = ProcessHandles();
  // The counts are unsigned, so a fall below the base gives 0 rather than wrapping: from a base of
  // 40, 43 handles now give 3 and 38 give 0.
  live.handles = now > baseHandles_ ? now - baseHandles_ : 0;
  return live;
}

void RemoteControl::AddRequestFault(const sim::RequestFault& fault) {
  Writer payload;
  Put(payload, fault);
  channel_.Call(kAddRequestFault, payload);
}

// Three words follow one another here, so a change of their order would still compile but be read
// as other arguments.
void RemoteControl::FailCalls(sim::CallFault kind, DWORD error, unsigned times) {
  channel_.Call(kFailCalls, Writer().U32(static_cast<std::uint32_t>(kind)).U32(error).U32(times));
}

void RemoteControl::FailEnumeration(unsigned index, DWORD error, bool onward) {
  channel_.Call(kFailEnumeration, Writer().U32(index).U32(error).U8(onward));
}

void RemoteControl::FailDetail(unsigned index, DWORD error) {
  channel_.Call(kFailDetail, Writer().U32(index).U32(error));
}

void RemoteControl::ClearFaults() {
  channel_.Call(kClearFaults);
}

unsigned RemoteControl::OpenFiles() {
  return U32Of(channel_.Call(kOpenFiles));
}

unsigned RemoteControl::PendingRequests() {
  return U32Of(channel_.Call(kPendingRequests));
}

}  // namespace channel
