#include "board/board_lock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace board {

namespace {

constexpr long long kDefaultWaitMs = 30000;

// A recursive lock with a bounded wait. A thread may take it ahead of the
// waiting ones, which keeps the board busy, until the longest waiting thread
// has waited kPatience: from then on it goes to the waiting threads in the
// order they came, so that a busy thread taking it again cannot starve the
// others past their bound. Built on a plain mutex and a condition variable,
// which every tool that checks threads sees.
class Holder {
 public:
  bool Take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return true;
    }
    if (depth_ == 0 && !Starving()) return Own(self);

    const std::uint64_t ticket = nextTicket_++;
    waiting_.push_back({ticket, Clock::now()});
    auto turn = [&] {
      if (depth_ != 0) return false;
      if (waiting_.front().ticket == ticket || !Starving()) return true;
      // Woken in place of the first one, which must not miss its turn.
      changed_.notify_all();
      return false;
    };
    const bool taken = changed_.wait_for(lock, wait, turn);
    waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(),
                                [ticket](const Waiter& w) { return w.ticket == ticket; }));
    if (!taken) {
      // Another may be first now.
      changed_.notify_all();
      return false;
    }
    return Own(self);
  }
  void Give() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      // One waiter is enough while any may take it; the first one must hear
      // once it has waited too long.
      if (Starving())
        changed_.notify_all();
      else if (!waiting_.empty())
        changed_.notify_one();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPatience{50};
  struct Waiter {
    std::uint64_t ticket;
    Clock::time_point since;
  };

  bool Starving() const {
    return !waiting_.empty() && Clock::now() - waiting_.front().since >= kPatience;
  }
  bool Own(std::thread::id self) {
    owner_ = self;
    depth_ = 1;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id owner_;
  unsigned depth_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<Waiter> waiting_;
};

}  // namespace

// A board's holder, and how many threads hold or wait for it through the
// table: the entry goes when the last of them lets go.
class LockEntry {
 public:
  Holder holder;
  std::string key;
  unsigned users = 0;
};

namespace {

// Never destroyed: another thread may still take or give a board while the
// process exits.
struct LockTable {
  std::mutex mutex;
  std::map<std::string, LockEntry*> entries;
};

// The boards this thread holds, counting each hold: a plain counter, so
// nothing is left to destroy at the thread's end.
thread_local unsigned heldHere = 0;

LockTable& Table() {
  static auto* table = new LockTable;
  return *table;
}

LockEntry* Join(const std::string& path) {
  LockTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const std::string key = BoardKey(path);
  LockEntry*& entry = table.entries[key];
  if (entry == nullptr) {
    entry = new LockEntry;
    entry->key = key;
  }
  ++entry->users;
  return entry;
}

void Leave(LockEntry* entry) {
  LockTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (--entry->users != 0) return;
  table.entries.erase(entry->key);
  delete entry;
}

std::chrono::milliseconds Bounded(std::chrono::milliseconds wait) {
  return std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(kMaxBoardWaitMs));
}

struct WaitSetting {
  std::atomic<long long> ms{kDefaultWaitMs};
  std::string text;
  std::string error;
};

WaitSetting& Setting() {
  static auto* setting = [] {
    auto* read = new WaitSetting;
    const char* text = std::getenv("TRAMEUR_BOARD_WAIT_MS");
    long long ms = 0;
    if (text == nullptr || *text == '\0') return read;
    read->text = text;
    if (ParseWaitMs(text, ms)) {
      read->ms.store(ms);
    } else {
      read->error = std::string("TRAMEUR_BOARD_WAIT_MS is \"") + text +
                    "\": expected a whole number of milliseconds from 0 to " +
                    std::to_string(kMaxBoardWaitMs);
    }
    return read;
  }();
  return *setting;
}

}  // namespace

std::chrono::milliseconds BoardWait() {
  return std::chrono::milliseconds(Setting().ms.load());
}

void SetBoardWait(std::chrono::milliseconds wait) {
  Setting().ms.store(std::clamp<long long>(wait.count(), 0, kMaxBoardWaitMs));
}

bool ParseWaitMs(const std::string& text, long long& ms) {
  if (text.empty()) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > kMaxBoardWaitMs) return false;
  }
  ms = value;
  return true;
}

std::string BoardWaitError(std::string* text) {
  if (text != nullptr) *text = Setting().text;
  return Setting().error;
}

std::string BusyMessage() {
  return "the board is busy: another thread or process kept it past " +
         std::to_string(BoardWait().count()) + " ms";
}

std::string BoardKey(const std::string& path) {
  std::string key = path;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool SameBoard(const std::string& a, const std::string& b) {
  return BoardKey(a) == BoardKey(b);
}

std::size_t BoardLockEntries() {
  LockTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.entries.size();
}

bool HoldsAnyBoard() { return heldHere > 0; }

BoardLock::BoardLock(const std::string& path, std::chrono::milliseconds wait) : entry_(Join(path)) {
  owns_ = entry_->holder.Take(Bounded(wait));
  if (owns_) {
    ++heldHere;
    return;
  }
  Leave(entry_);
  entry_ = nullptr;
}

BoardLock::~BoardLock() {
  if (!owns_) return;
  entry_->holder.Give();
  --heldHere;
  Leave(entry_);
}

EveryBoardLock::EveryBoardLock(std::chrono::milliseconds wait) {
  {
    LockTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto& named : table.entries) {
      ++named.second->users;
      entries_.push_back(named.second);
    }
  }
  // A thread that holds a board already (a -progress command of its stream)
  // waits for no other: two such threads would each wait for the other's
  // board until the bound. It takes what is free and passes over the rest.
  const bool nested = heldHere > 0;
  const auto end = std::chrono::steady_clock::now() + Bounded(wait);
  owns_ = true;
  for (LockEntry* entry : entries_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    const auto bound =
        nested ? std::chrono::milliseconds(0) : std::max(left, std::chrono::milliseconds(0));
    if (entry->holder.Take(bound)) {
      taken_.push_back(entry);
      ++heldHere;
    } else if (!nested) {
      owns_ = false;
      break;
    }
  }
  if (!owns_) Release();
}

EveryBoardLock::~EveryBoardLock() {
  Release();
}

void EveryBoardLock::Release() {
  // Given back in the reverse order of taking.
  for (std::size_t i = taken_.size(); i-- > 0;) {
    taken_[i]->holder.Give();
    --heldHere;
  }
  for (LockEntry* entry : entries_) Leave(entry);
  taken_.clear();
  entries_.clear();
}

}  // namespace board
