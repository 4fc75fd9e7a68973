/*
 * Reaches an emulator hosted by a driver: each encoded call goes through DeviceIoControl on one
 * open control device, and its reply comes back as an outcome and an answer. RemoteControl hands
 * Channel::Call to its base Client as the way to carry calls, and takes the handle census in this
 * process itself.
 */
#include "sim/channel/remote_control.h"

#include <stdexcept>
#include <string>

#include "sim/channel/channel.h"

namespace channel {

namespace {

std::runtime_error Failure(const std::string& what, DWORD error) {
  return std::runtime_error(what + " failed with error " + std::to_string(error));
}

}  // namespace

DWORD ProcessHandles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

Channel::Channel()
    : device_(CreateFileA(TRAMEUR_CHANNEL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {
  if (device_ == INVALID_HANDLE_VALUE)
    throw Failure("opening the fixture board driver's control device", GetLastError());
}

Channel::~Channel() {
  CloseHandle(device_);
}

Reply Channel::Call(const Bytes& call) {
  Bytes in = call;
  Bytes out(64 * 1024);
  DWORD bytes = 0;
  if (!DeviceIoControl(device_, TRAMEUR_CHANNEL_CALL, in.data(), static_cast<DWORD>(in.size()),
                       out.data(), static_cast<DWORD>(out.size()), &bytes, nullptr))
    throw Failure("a control call", GetLastError());
  Reader header(out.data(), bytes);
  Reply reply;
  reply.outcome = header.U32();
  std::uint32_t size = header.U32();
  // The header gives the full size of the answer even when it did not fit. One of 100,000 bytes is
  // too long for the 64 KiB buffer, so a second request fetches it whole.
  if (size <= bytes - TRAMEUR_CHANNEL_HEADER) {
    reply.answer.assign(out.begin() + TRAMEUR_CHANNEL_HEADER,
                        out.begin() + TRAMEUR_CHANNEL_HEADER + size);
  } else {
    reply.answer.resize(size);
    if (!DeviceIoControl(device_, TRAMEUR_CHANNEL_FETCH, nullptr, 0, reply.answer.data(), size,
                         &bytes, nullptr) ||
        bytes != size)
      throw Failure("fetching a control answer", GetLastError());
  }
  return reply;
}

// The channel is opened before the handles are counted, so that it is not
// counted as one the process left open.
RemoteControl::RemoteControl()
    : Client([this](const Bytes& call) { return channel_.Call(call); }),
      baseHandles_(ProcessHandles()) {}

winapi::Census RemoteControl::Census() {
  winapi::Census live;
  DWORD now = ProcessHandles();
  // With 120 handles at the start, 123 now give 3, while 118 give 0 where the unsigned difference
  // would wrap.
  live.handles = now > baseHandles_ ? now - baseHandles_ : 0;
  return live;
}

}  // namespace channel
