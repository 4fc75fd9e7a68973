#include "board/process_claim.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "usb/usb_device.h"

namespace board {

namespace {

// The longest finite wait: INFINITE is one more.
constexpr long long kLongestWaitMs = 0xFFFFFFFE;

DWORD WaitMilliseconds(std::chrono::milliseconds wait) {
  return static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, kLongestWaitMs));
}

// FNV-1a, 64 bits: the same in every process and build.
std::uint64_t PathHash(const std::string& path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : BoardKey(path)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string ProcessClaimName(const std::string& path) {
  const GUID& g = usb::DefaultInterfaceClassGuid;
  char name[112];
  std::snprintf(name, sizeof name,
                "Local\\trameur-stream-%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x-%016llx",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7],
                static_cast<unsigned long long>(PathHash(path)));
  return name;
}

ProcessClaim::ProcessClaim(const std::string& path, std::chrono::milliseconds wait) {
  // Made or opened: CreateMutexA sets the last error either way.
  const DWORD error = GetLastError();
  mutex_ = CreateMutexA(nullptr, FALSE, ProcessClaimName(path).c_str());
  SetLastError(error);
  // Without the mutex there is no claim: the stream acts as when busy.
  if (mutex_ == nullptr) return;
  const DWORD result = WaitForSingleObject(mutex_, WaitMilliseconds(wait));
  // Left by a process that ended while it streamed: the image is half sent
  // anyway, and the next stream starts it anew.
  owns_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  SetLastError(error);
}

ProcessClaim::~ProcessClaim() {
  if (owns_) ReleaseMutex(mutex_);
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

}  // namespace board
