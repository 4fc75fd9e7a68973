#include "board/board_lock.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace board {

namespace {

constexpr long long kDefaultWaitMs = 30000;

std::recursive_timed_mutex& Board() {
  static auto* mutex = new std::recursive_timed_mutex;
  return *mutex;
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

BoardLock::BoardLock(std::chrono::milliseconds wait) : owns_(Board().try_lock_for(wait)) {}

BoardLock::~BoardLock() {
  if (owns_) Board().unlock();
}

}  // namespace board
