// On Windows Ctrl-C reaches the console control routines, the last added
// first; the C runtime's SIGINT is one of them. A routine of ours goes in
// front while caught and is taken out again, which leaves the list, and the
// runtime's own handler behind it, as they were. A console that ignores
// Ctrl-C calls no routine, and a runtime SIGINT set to SIG_IGN is left to
// ignore it.
#include "winapi/sigint.h"

#include <atomic>
#include <csignal>

#include "winapi/winapi.h"

namespace {

// Plain data only: nothing here is destroyed at exit while a thread may use it.
SRWLOCK lock = SRWLOCK_INIT;
unsigned depth = 0;  // guarded by lock
std::atomic<winapi::SigintNote> noted{nullptr};

BOOL WINAPI Caught(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  winapi::SigintNote note = noted.load();
  if (note != nullptr) note();
  return TRUE;
}

// The runtime tells its SIGINT handler only in exchange for another one.
bool RuntimeIgnores() {
  auto previous = std::signal(SIGINT, SIG_IGN);
  if (previous == SIG_ERR) return false;
  if (previous != SIG_IGN) std::signal(SIGINT, previous);
  return previous == SIG_IGN;
}

class Locked {
 public:
  Locked() { AcquireSRWLockExclusive(&lock); }
  ~Locked() { ReleaseSRWLockExclusive(&lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

namespace winapi {

bool CatchSigint(SigintNote note) {
  Locked held;
  noted.store(note);
  if (depth == 0 && (RuntimeIgnores() || !SetConsoleCtrlHandler(Caught, TRUE))) return false;
  ++depth;
  return true;
}

void ReleaseSigint() {
  Locked held;
  if (depth == 0 || --depth > 0) return;
  SetConsoleCtrlHandler(Caught, FALSE);
}

}  // namespace winapi
