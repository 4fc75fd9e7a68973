#include "board/board_lock.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace board {

namespace {

constexpr long long kDefaultWaitMs = 30000;

// A recursive lock with a bounded wait, built on a plain mutex and a
// condition variable so that every tool that checks threads sees it.
class Holder {
 public:
  bool Take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return true;
    }
    if (!free_.wait_for(lock, wait, [this] { return depth_ == 0; })) return false;
    owner_ = self;
    depth_ = 1;
    return true;
  }
  void Give() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      free_.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  unsigned depth_ = 0;
};

Holder& Board() {
  static auto* holder = new Holder;
  return *holder;
}

long long WaitFromEnvironment() {
  const char* text = std::getenv("TRAMEUR_BOARD_WAIT_MS");
  if (text == nullptr || *text == '\0') return kDefaultWaitMs;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value < 0) return kDefaultWaitMs;
  return value;
}

std::atomic<long long>& WaitMs() {
  static std::atomic<long long> wait{WaitFromEnvironment()};
  return wait;
}

}  // namespace

std::chrono::milliseconds BoardWait() {
  return std::chrono::milliseconds(WaitMs().load());
}

void SetBoardWait(std::chrono::milliseconds wait) {
  WaitMs().store(wait.count());
}

BoardLock::BoardLock(std::chrono::milliseconds wait) : owns_(Board().Take(wait)) {}

BoardLock::~BoardLock() {
  if (owns_) Board().Give();
}

}  // namespace board
