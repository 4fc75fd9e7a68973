// Outside Windows the disposition is a sigaction record: handler, flags and
// mask are kept and given back together. The catching handler never touches
// the disposition itself, so no delivery on another thread can put it back
// once the catch has ended.
#include "winapi/sigint.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

// Plain data only: nothing here is destroyed at exit while a thread may use it.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
unsigned depth = 0;      // guarded by lock
struct sigaction found;  // guarded by lock: what the first catch replaced
std::atomic<winapi::SigintNote> noted{nullptr};
static_assert(std::atomic<winapi::SigintNote>::is_always_lock_free,
              "the handler reads the note without a lock");

void Caught(int) {
  winapi::SigintNote note = noted.load();
  if (note != nullptr) note();
}

bool Ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool Ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == Caught;
}

class Locked {
 public:
  Locked() { pthread_mutex_lock(&lock); }
  ~Locked() { pthread_mutex_unlock(&lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

namespace winapi {

bool CatchSigint(SigintNote note) {
  Locked held;
  noted.store(note);
  if (depth == 0) {
    struct sigaction now;
    if (sigaction(SIGINT, nullptr, &now) != 0 || Ignored(now)) return false;
    struct sigaction mine = {};
    mine.sa_handler = Caught;
    sigemptyset(&mine.sa_mask);
    // Calls interrupted by a Ctrl-C go on: the stream looks at the flag itself.
    mine.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &mine, &found) != 0) return false;
  }
  ++depth;
  return true;
}

void ReleaseSigint() {
  Locked held;
  if (depth == 0 || --depth > 0) return;
  struct sigaction now;
  if (sigaction(SIGINT, nullptr, &now) == 0 && Ours(now)) sigaction(SIGINT, &found, nullptr);
}

}  // namespace winapi
