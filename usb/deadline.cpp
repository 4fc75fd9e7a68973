/*
 * Keeps a per-thread chain of time budgets that caps how long waits for the driver may last. A
 * scope links its Deadline into the chain, Allowed cuts a wait to the smallest remainder, and
 * WaitWithin waits and then charges the time to each linked budget. Scopes must end on the thread
 * that made them, innermost first, since the destructor simply puts the outer one back.
 */
#include "usb/deadline.h"

#include <algorithm>
#include <chrono>

namespace usb {

namespace {

thread_local DeadlineScope* innermost = nullptr;

}  // namespace

Deadline& Deadline::ForFrame() {
  if (held_ > 0) return *this;
  if (framed_) left_ = full_;
  framed_ = true;
  return *this;
}

DeadlineScope::DeadlineScope(std::uint32_t ms) : own_(ms) {
  Enter(own_);
}

DeadlineScope::DeadlineScope(Deadline& deadline) {
  Enter(deadline);
}

void DeadlineScope::Enter(Deadline& deadline) {
  // Linking a deadline twice would charge each wait to it twice, so a nested scope stays out of
  // the chain and its deadline_ stays null.
  if (deadline.held_ > 0) return;
  deadline_ = &deadline;
  ++deadline.held_;
  outer_ = innermost;
  innermost = this;
}

DeadlineScope::~DeadlineScope() {
  if (deadline_ == nullptr) return;
  --deadline_->held_;
  innermost = outer_;
}

bool DeadlineScope::Least(std::uint32_t* left) {
  if (innermost == nullptr) return false;
  std::uint32_t least = innermost->deadline_->left();
  for (const DeadlineScope* scope = innermost->outer_; scope != nullptr; scope = scope->outer_)
    least = std::min(least, scope->deadline_->left());
  *left = least;
  return true;
}

void DeadlineScope::SpendAll(std::uint32_t ms) {
  for (DeadlineScope* scope = innermost; scope != nullptr; scope = scope->outer_)
    scope->deadline_->Spend(ms);
}

DWORD Allowed(DWORD ms, WaitKind kind) {
  std::uint32_t left = 0;
  if (!DeadlineScope::Least(&left)) return ms;
  // With 4500 ms left a request may wait 500 ms and a follow-up all 4500; at 4000 or less the
  // request gets 0.
  if (kind == WaitKind::Request) left = left > kFollowUpReserveMs ? left - kFollowUpReserveMs : 0;
  return std::min<DWORD>(ms, left);
}

bool TimeLeft() {
  std::uint32_t left = 0;
  return !DeadlineScope::Least(&left) || left > kFollowUpReserveMs;
}

DWORD WaitWithin(HANDLE event, DWORD ms, WaitKind kind) {
  const DWORD allowed = Allowed(ms, kind);
  const auto start = std::chrono::steady_clock::now();
  const DWORD result = WaitForSingleObject(event, allowed);
  // A wait that the driver ended costs what it took (never more than its
  // length, whatever the clock of the waits); any other its whole length.
  DWORD spent = allowed;
  if (result == WAIT_OBJECT_0) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    spent = static_cast<DWORD>(std::min<long long>(took.count(), allowed));
  }
  DeadlineScope::SpendAll(spent);
  return result;
}

}  // namespace usb
