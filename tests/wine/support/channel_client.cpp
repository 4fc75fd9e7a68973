/*
 * A client of the control channel that sends an operation's number and its arguments as one buffer
 * and decodes the answer by hand, field by field. All its methods go through Client::Call, which
 * throws std::runtime_error both when the device call fails and when the answer's error word is
 * not 0. The methods therefore read a result only after the operation succeeded.
 */
#include "tests/wine/support/channel_client.h"

#include "tests/wine/board_driver/channel.h"

namespace channel {

namespace {

std::runtime_error Failure(const std::string& what, DWORD error) {
  return std::runtime_error(what + " failed with error " + std::to_string(error));
}

}  // namespace

// The open is not overlapped, which lets Call pass no OVERLAPPED and wait in place. The destructor
// runs only for a client whose open succeeded.
Client::Client()
    : device_(CreateFileA(TRAMEUR_CHANNEL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {
  if (device_ == INVALID_HANDLE_VALUE) throw Failure("opening the control channel", GetLastError());
}

Client::~Client() {
  CloseHandle(device_);
}

Bytes Client::Call(Operation operation, const Writer& payload) {
  Writer input;
  input.U32(operation);
  Bytes in = input.bytes();
  in.insert(in.end(), payload.bytes().begin(), payload.bytes().end());
  Bytes out(64 * 1024);
  DWORD bytes = 0;
  if (!DeviceIoControl(device_, TRAMEUR_CHANNEL_CALL, in.data(), static_cast<DWORD>(in.size()),
                       out.data(), static_cast<DWORD>(out.size()), &bytes, nullptr))
    throw Failure("a control call", GetLastError());
  Reader header(out.data(), bytes);
  DWORD error = header.U32();
  std::uint32_t size = header.U32();
  // An error ends the call here: the operation's number and the error word make up the message,
  // and the answer's remaining bytes are neither read nor fetched.
  if (error != 0) throw Failure("operation " + std::to_string(operation), error);
  // The size is of the whole answer; when more than the bytes received behind the header, the
  // answer is asked for again, into a buffer of exactly that size.
  if (size <= bytes - TRAMEUR_CHANNEL_HEADER)
    return Bytes(out.begin() + TRAMEUR_CHANNEL_HEADER, out.begin() + TRAMEUR_CHANNEL_HEADER + size);
  Bytes whole(size);
  if (!DeviceIoControl(device_, TRAMEUR_CHANNEL_FETCH, nullptr, 0, whole.data(), size, &bytes,
                       nullptr) ||
      bytes != size)
    throw Failure("fetching an answer", GetLastError());
  return whole;
}

void Client::Reset() {
  Call(kReset);
}

unsigned Client::Attach(std::uint32_t driverVersion, const Bytes& configuration) {
  Bytes answer = Call(kAttach, Writer().U32(driverVersion).Blob(configuration));
  return Reader(answer).U32();
}

bool Client::Detach(unsigned board) {
  Bytes answer = Call(kDetach, Writer().U32(board));
  return Reader(answer).U8() != 0;
}

// Nine words without names or tags: their order is the record's form, so a field added or moved
// here must be matched where the driver reads them.
void Client::AddRequestFault(const sim::RequestFault& fault) {
  Writer payload;
  payload.U32(fault.code).U32(fault.board).U32(fault.ordinal).U32(fault.count);
  payload.U32(static_cast<std::uint32_t>(fault.outcome)).U32(fault.error);
  payload.U32(fault.requestStatus).U32(fault.transferStatus).U32(fault.delayMs);
  Call(kAddRequestFault, payload);
}

// Both arguments are plain words, the error first; swapped, they would still compile.
void Client::FailOpen(DWORD error, unsigned times) {
  Call(kFailOpen, Writer().U32(error).U32(times));
}

void Client::ClearFaults() {
  Call(kClearFaults);
}

// The count comes first and sizes the list, then the records follow without a gap. Each field
// moves the reader on, so leaving one out would shift all that come after it.
std::vector<Request> Client::Requests() {
  Bytes answer = Call(kRequests);
  Reader in(answer);
  std::vector<Request> requests(in.U32());
  for (auto& request : requests) {
    request.code = in.U32();
    request.pending = in.U8() != 0;
    request.error = in.U32();
    request.bytes = in.U32();
    request.input = in.Blob();
  }
  return requests;
}

void Client::ClearLogs() {
  Call(kClearLogs);
}

unsigned Client::PendingRequests() {
  Bytes answer = Call(kPendingRequests);
  return Reader(answer).U32();
}

unsigned Client::OpenFiles() {
  Bytes answer = Call(kOpenFiles);
  return Reader(answer).U32();
}

std::uint8_t Client::Register(unsigned board, std::uint16_t address) {
  Bytes answer = Call(kRegister, Writer().U32(board).U32(address));
  return Reader(answer).U8();
}

// The address is widened to a word while the value stays a single byte, the width in which
// Register reads it back.
void Client::SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) {
  Call(kSetRegister, Writer().U32(board).U32(address).U8(value));
}

void Client::QueueIn(unsigned board, std::uint8_t endpoint, const Bytes& bytes) {
  Call(kQueueIn, Writer().U32(board).U8(endpoint).Blob(bytes));
}

}  // namespace channel
