// Each board is one device for the whole process: whoever talks to it holds
// its lock, so that no other thread's frame comes between. A board's lock is
// named by its interface path, compared without regard to case as the
// drivers compare paths; different boards are held apart, by different
// threads at once. An exchange holds it from its first open to its last
// close, a configuration stream from its first frame to its last.
//
// Use:
//   board::BoardLock lock(path);        // waits at most BoardWait()
//   if (!lock.owns()) return no-board;  // the bound passed: act as when no
//                                       // board is found
//   ... open `path`, exchange, close ... // released when `lock` goes away
//
// The lock is per thread and recursive: an exchange inside a stream, or
// inside a session that holds the board across commands, takes it again at
// once. It must be released on the thread that took it. Keep it in a
// std::optional or a std::unique_ptr to hold it beyond one scope. A board's
// entry lives while a thread holds or waits for it, so that boards plugged
// and unplugged leave nothing behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace board {

// The longest wait there is: a longer one, TRAMEUR_BOARD_WAIT_MS's or a
// caller's, is refused or cut to it rather than overflow a clock.
constexpr long long kMaxBoardWaitMs = 86400000;

// How long a thread waits for the board when no bound is given: longer than
// any one exchange takes with a driver that answers within its own bounds,
// so only a long stream, or a driver that keeps failing to answer, makes a
// waiting thread give up. 30 s, or TRAMEUR_BOARD_WAIT_MS milliseconds, read
// once for the process at the first call of BoardWait or BoardWaitError.
std::chrono::milliseconds BoardWait();
// Replaces that bound for the rest of the process (tests).
void SetBoardWait(std::chrono::milliseconds wait);

// Decimal digits, 0 to kMaxBoardWaitMs: the forms TRAMEUR_BOARD_WAIT_MS takes.
bool ParseWaitMs(const std::string& text, long long& ms);
// Why TRAMEUR_BOARD_WAIT_MS, as read for the process, cannot be used, or ""
// when it can (or is not set); `text` receives the variable's text. BoardWait
// then gives the 30 s.
std::string BoardWaitError(std::string* text = nullptr);

// What a command says when the bound passed before it got the board, the
// same for every command that waits for it.
std::string BusyMessage();

class LockEntry;

class BoardLock {
 public:
  explicit BoardLock(const std::string& path) : BoardLock(path, BoardWait()) {}
  BoardLock(const std::string& path, std::chrono::milliseconds wait);
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

  // Whether this thread holds the board through this object.
  bool owns() const { return owns_; }

 private:
  LockEntry* entry_ = nullptr;
  bool owns_ = false;
};

// Every board that a thread holds or waits for when it is made, held all
// together (in the order of their keys), so that what runs under it falls
// between two exchanges of each; boards nobody uses need no hold. Waits at
// most `wait` in all. Made on a thread that holds a board already, it waits
// for no other board: it takes those that are free and passes over those
// that another thread holds, so that two streams' -progress commands never
// wait for each other.
class EveryBoardLock {
 public:
  EveryBoardLock() : EveryBoardLock(BoardWait()) {}
  explicit EveryBoardLock(std::chrono::milliseconds wait);
  ~EveryBoardLock();
  EveryBoardLock(const EveryBoardLock&) = delete;
  EveryBoardLock& operator=(const EveryBoardLock&) = delete;

  bool owns() const { return owns_; }

 private:
  void Release();

  std::vector<LockEntry*> entries_;
  std::vector<LockEntry*> taken_;
  bool owns_ = false;
};

// A path as the locks and claims compare it: ASCII letters lower-cased.
std::string BoardKey(const std::string& path);
// Whether two paths name the same board.
bool SameBoard(const std::string& a, const std::string& b);

// The boards that have an entry now: held or waited for by some thread.
std::size_t BoardLockEntries();
// Whether the calling thread holds any board now.
bool HoldsAnyBoard();

}  // namespace board
