#include "sim/channel/remote_control.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/channel/channel.h"

namespace channel {

namespace {

std::runtime_error Failure(const std::string& what, DWORD error) {
  return std::runtime_error(what + " failed with error " + std::to_string(error));
}

}  // namespace

namespace {

// One handle's record in the system's handle table, as the extended query
// lays it out.
struct HandleRecord {
  void* object;
  ULONG_PTR processId;
  ULONG_PTR handleValue;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG attributes;
  ULONG reserved;
};

// The table's head; its records follow it.
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
};

using QuerySystem = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

constexpr ULONG kExtendedHandleInformation = 64;
constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG kLargestTable = 64u << 20;

// This process's entries in the system's handle table, or 0 when the query
// is not to be had.
DWORD SystemTableHandles() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll) return 0;
  auto query = reinterpret_cast<QuerySystem>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (!query) return 0;
  std::vector<unsigned char> table(64 * 1024);
  LONG status = 0;
  for (;;) {
    ULONG needed = 0;
    status =
        query(kExtendedHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed);
    if (status != kLengthMismatch || table.size() >= kLargestTable) break;
    // Handles opened between two calls would make the answer short again.
    std::size_t next = std::max<std::size_t>(table.size() * 2, needed + needed / 4);
    table.assign(std::min<std::size_t>(next, kLargestTable), 0);
  }
  if (status < 0 || table.size() < sizeof(HandleTable)) return 0;
  const auto* head = reinterpret_cast<const HandleTable*>(table.data());
  const auto* records = reinterpret_cast<const HandleRecord*>(table.data() + sizeof(HandleTable));
  std::size_t room = (table.size() - sizeof(HandleTable)) / sizeof(HandleRecord);
  std::size_t entries = std::min<std::size_t>(head->count, room);
  const ULONG_PTR self = GetCurrentProcessId();
  DWORD mine = 0;
  for (std::size_t i = 0; i < entries; ++i)
    if (records[i].processId == self) ++mine;
  return mine;
}

}  // namespace

// Windows counts its handles itself; Wine's count there is always 0, so the
// system's table is counted instead.
DWORD ProcessHandles() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  return SystemTableHandles();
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

namespace {

// The census counts what the process itself reports: under Wine that is
// always 0. The system's table would count the threads and events that Tcl
// and Wine make and keep for a while after the commands, which are not the
// package's to give back; the C++ suites, which make none, count that table.
DWORD ReportedHandles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

}  // namespace

// The channel is opened before the handles are counted, so that it is not
// counted as one the process left open.
RemoteControl::RemoteControl()
    : Client([this](const Bytes& call) { return channel_.Call(call); }),
      baseHandles_(ReportedHandles()) {}

winapi::Census RemoteControl::Census() {
  winapi::Census live;
  DWORD now = ReportedHandles();
  live.handles = now > baseHandles_ ? now - baseHandles_ : 0;
  return live;
}

}  // namespace channel
