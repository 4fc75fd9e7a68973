// One notice source for the process (board/board_notices.h), made with the
// first watch and ended with the last. Its thread turns each notice into one
// Tcl event per watch, queued to the watch's thread; there the event
// describes the board (an arrival is opened as trameur::boards -board would;
// a removal gives what the watch last knew of it) and runs the prefix at
// global level, with no board held.
//
// What lives here is plain data on the heap, never destroyed: the notice
// thread, or another thread of a process that exits, may still read it. A
// watch's Tcl objects are its own thread's, touched only there.
#include "tcl/trameur_watch.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board_lock.h"
#include "board/board_notices.h"
#include "board/error_names.h"
#include "board/session.h"
#include "tcl/thread_end.h"
#include "tcl/threaded_tcl.h"
#include "tcl/trameur_commands.h"
#include "tclshare/tcl_size.h"

namespace trameur {

namespace {

struct Watch {
  Tcl_ThreadId thread = nullptr;
  Tcl_Interp* interp = nullptr;
  Tcl_Obj* prefix = nullptr;
  // The last dict told of each board's arrival, by board::PathKey.
  std::map<std::string, Tcl_Obj*> known;
};

struct Watches {
  std::mutex mutex;  // guards `watches`; the notice thread takes it
  std::map<std::uint64_t, Watch> watches;
  // Held while the source is made or ended, never by the notice thread.
  std::mutex sourceMutex;
  board::BoardNotices* source = nullptr;
  bool exitHandler = false;  // under sourceMutex
  bool exiting = false;      // under sourceMutex: the process is ending
};

Watches& TheWatches() {
  static Watches* watches = new Watches;
  return *watches;
}

std::atomic<std::uint64_t> lastWatch{0};
thread_local bool threadHandler = false;

// One notice for one watch. The path is copied in, so that an event that
// its thread's end frees holds nothing else.
struct WatchEvent {
  Tcl_Event header;
  std::uint64_t watch;
  int index;
  int arrived;
  char path[256];
};

std::string WatchName(std::uint64_t id) {
  return "trameur::watch" + std::to_string(id);
}

void ForgetKnown(Watch& watch) {
  for (auto& entry : watch.known) Tcl_DecrRefCount(entry.second);
  watch.known.clear();
}

// Drops what the watches chosen hold (on their own thread), and ends the
// source with the last of them.
template <class Chosen>
void RemoveWatches(Chosen chosen) {
  Watches& all = TheWatches();
  std::lock_guard<std::mutex> source(all.sourceMutex);
  std::vector<Watch> removed;
  bool none = false;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto it = all.watches.begin(); it != all.watches.end();) {
      if (chosen(it->first, it->second)) {
        removed.push_back(std::move(it->second));
        it = all.watches.erase(it);
      } else {
        ++it;
      }
    }
    none = all.watches.empty();
  }
  for (Watch& watch : removed) {
    Tcl_DecrRefCount(watch.prefix);
    ForgetKnown(watch);
  }
  if (none && all.source != nullptr) {
    delete all.source;
    all.source = nullptr;
  }
}

void InterpDeleted(ClientData data, Tcl_Interp*) {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  RemoveWatches([id](std::uint64_t each, const Watch&) { return each == id; });
}

void ThreadEnded(ClientData) {
  threadHandler = false;
  Tcl_ThreadId self = Tcl_GetCurrentThread();
  RemoveWatches([self](std::uint64_t, const Watch& watch) { return watch.thread == self; });
}

// The process ends: the notice thread stops before Tcl goes, and no source
// is made again. The watches of threads that do not end first stay, silent.
void ProcessEnding(ClientData) {
  Watches& all = TheWatches();
  std::lock_guard<std::mutex> source(all.sourceMutex);
  all.exiting = true;
  delete all.source;
  all.source = nullptr;
}

// Apart, and never inlined: these Tcl calls end in a tail call of the
// unlock of Tcl's own mutex, which the thread sanitizer then takes for
// their caller's (tests/tsan.supp).
[[gnu::noinline]] void TclLockingExitHandler() {
  Tcl_CreateExitHandler(ProcessEnding, nullptr);
}
[[gnu::noinline]] void TclLockingPreserve(Tcl_Interp* interp) {
  Tcl_Preserve(interp);
}
[[gnu::noinline]] void TclLockingRelease(Tcl_Interp* interp) {
  Tcl_Release(interp);
}
[[gnu::noinline]] void TclLockingQueue(Tcl_ThreadId thread, Tcl_Event* event) {
  Tcl_ThreadQueueEvent(thread, event, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(thread);
}

int RunWatchEvent(Tcl_Event* event, int flags);

// On the notice thread: one event for each watch, to its thread.
void Tell(const board::BoardNotice& notice) {
  Watches& all = TheWatches();
  std::lock_guard<std::mutex> lock(all.mutex);
  for (const auto& entry : all.watches) {
    auto* event = reinterpret_cast<WatchEvent*>(Tcl_Alloc(sizeof(WatchEvent)));
    std::memset(event, 0, sizeof *event);
    event->header.proc = RunWatchEvent;
    event->watch = entry.first;
    event->index = notice.index;
    event->arrived = notice.arrived ? 1 : 0;
    std::strncpy(event->path, notice.path.c_str(), sizeof event->path - 1);
    // Under the lock: a thread whose watches are gone is never queued to.
    TclLockingQueue(entry.second.thread, &event->header);
  }
}

Tcl_Obj* Placed(int index, const std::string& path) {
  return Pairs().Put("index", index).Put("path", path).obj();
}

// An arriving board opened as trameur::boards -board PATH would open it.
// One gone again before it could be opened is told with its path, the place
// it had and the error of the open that failed.
Tcl_Obj* DescribeArrival(int index, const std::string& path) {
  int place = index >= 0 ? index : board::PresentPlace(path);
  for (int attempt = 0; attempt < 2 && place >= 0; ++attempt) {
    try {
      board::Session session(static_cast<std::uint8_t>(place), false);
      const board::Problem problem = session.failure().problem;
      if (board::PathKey(session.device().devicePath) == board::PathKey(path) &&
          (problem == board::Problem::None || problem == board::Problem::OpenFailed ||
           problem == board::Problem::NoInterface)) {
        Tcl_Obj* described = DescribeBoard(session);
        try {
          session.Close();
        } catch (...) {
          // The description stands; the release is the board's own trouble.
        }
        return described;
      }
      if (problem == board::Problem::Busy)
        return Pairs().Put("index", place).Put("path", path).Put("error", "BUSY").obj();
    } catch (...) {
      break;
    }
    // Another board holds that place now: where is this one?
    place = board::PresentPlace(path);
  }
  return Pairs()
      .Put("index", index)
      .Put("path", path)
      .Put("error", board::Win32ErrorName(ERROR_FILE_NOT_FOUND))
      .obj();
}

int RunWatchEvent(Tcl_Event* header, int flags) {
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  // Left in the queue while this thread holds a board (an update inside a
  // stream's -progress command): a watch's command never runs with one held.
  if (board::HoldsAnyBoard()) return 0;
  const auto* event = reinterpret_cast<const WatchEvent*>(header);
  Watches& all = TheWatches();
  std::string path;
  std::uint64_t id = 0;
  int index = -1;
  bool arrived = false;
  Tcl_Interp* interp = nullptr;
  Tcl_Obj* prefix = nullptr;
  Tcl_Obj* last = nullptr;
  {
    // The event is read under the lock it was written under: it came
    // through Tcl's queue, whose own lock orders nothing for the sanitizer.
    std::lock_guard<std::mutex> lock(all.mutex);
    path = event->path;
    id = event->watch;
    index = event->index;
    arrived = event->arrived != 0;
    auto found = all.watches.find(id);
    if (found == all.watches.end() || found->second.thread != Tcl_GetCurrentThread()) return 1;
    interp = found->second.interp;
    prefix = found->second.prefix;
    auto known = found->second.known.find(board::PathKey(path));
    if (known != found->second.known.end()) {
      last = known->second;
      if (!arrived) found->second.known.erase(known);
    }
  }
  if (Tcl_InterpDeleted(interp)) return 1;
  // This thread alone touches the watch's objects; holds of our own keep
  // them should an unwatch in the prefix drop the watch's.
  Tcl_IncrRefCount(prefix);
  // `board` is held once for this call; the watch keeps an arrival's too.
  Tcl_Obj* board = nullptr;
  if (arrived) {
    board = DescribeArrival(index, path);
    Tcl_IncrRefCount(board);
    std::lock_guard<std::mutex> lock(all.mutex);
    auto found = all.watches.find(id);
    if (found != all.watches.end()) {
      Tcl_Obj*& slot = found->second.known[board::PathKey(path)];
      if (slot != nullptr) Tcl_DecrRefCount(slot);
      slot = board;
      Tcl_IncrRefCount(board);
    }
  } else if (last != nullptr) {
    board = last;  // the watch's hold, taken over
  } else {
    board = Placed(index, path);
    Tcl_IncrRefCount(board);
  }
  Tcl_Obj* command = Tcl_DuplicateObj(prefix);
  Tcl_IncrRefCount(command);
  Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(arrived ? "arrived" : "removed", -1));
  Tcl_ListObjAppendElement(nullptr, command, board);
  TclLockingPreserve(interp);
  // Should the thread end inside the prefix, what the call holds goes.
  OnThreadEnd end([&] {
    Tcl_DecrRefCount(command);
    Tcl_DecrRefCount(board);
    Tcl_DecrRefCount(prefix);
    TclLockingRelease(interp);
    command = board = prefix = nullptr;
    interp = nullptr;
  });
  if (Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL) != TCL_OK) {
    Tcl_AddErrorInfo(interp, "\n    (trameur::watch command)");
    Tcl_BackgroundError(interp);
  }
  if (interp != nullptr) {
    Tcl_DecrRefCount(command);
    Tcl_DecrRefCount(board);
    Tcl_DecrRefCount(prefix);
    TclLockingRelease(interp);
  }
  return 1;
}

}  // namespace

Tcl_Obj* WatchCmd(Tcl_Interp* interp, Words& words) {
  words.Expect(1);
  Tcl_Obj* prefix = words.positional()[0];
  if (!ThreadedTcl(interp))
    throw Failure("trameur::watch needs a Tcl built with threads", {"WATCH", "THREADS"});
  Tcl_Size length = 0;
  if (Tcl_ListObjLength(interp, prefix, &length) != TCL_OK) throw Raised();
  if (length == 0) throw Failure("empty command prefix", {"WATCH", "PREFIX"});
  Watches& all = TheWatches();
  const std::uint64_t id = ++lastWatch;
  {
    std::lock_guard<std::mutex> source(all.sourceMutex);
    if (all.source == nullptr && !all.exiting) {
      auto* made = new board::BoardNotices(Tell);
      if (!made->listening()) {
        delete made;
        throw Failure("cannot hear of boards: the notice window could not be made",
                      {"WATCH", "UNAVAILABLE"});
      }
      all.source = made;
      if (!all.exitHandler) {
        TclLockingExitHandler();
        all.exitHandler = true;
      }
    }
    Watch watch;
    watch.thread = Tcl_GetCurrentThread();
    watch.interp = interp;
    watch.prefix = Tcl_DuplicateObj(prefix);
    Tcl_IncrRefCount(watch.prefix);
    std::lock_guard<std::mutex> lock(all.mutex);
    all.watches.emplace(id, std::move(watch));
  }
  if (!threadHandler) {
    Tcl_CreateThreadExitHandler(ThreadEnded, nullptr);
    threadHandler = true;
  }
  Tcl_CallWhenDeleted(interp, InterpDeleted,
                      reinterpret_cast<ClientData>(static_cast<std::uintptr_t>(id)));
  return StringObj(WatchName(id));
}

Tcl_Obj* UnwatchCmd(Tcl_Interp* interp, Words& words) {
  words.Expect(1);
  const std::string name = Text(words.positional()[0]);
  std::uint64_t id = 0;
  bool mine = false;
  {
    Watches& all = TheWatches();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (const auto& entry : all.watches)
      if (WatchName(entry.first) == name && entry.second.interp == interp &&
          entry.second.thread == Tcl_GetCurrentThread()) {
        id = entry.first;
        mine = true;
      }
  }
  if (!mine) throw Failure("no watch \"" + name + "\"", {"WATCH", name});
  Tcl_DontCallWhenDeleted(interp, InterpDeleted,
                          reinterpret_cast<ClientData>(static_cast<std::uintptr_t>(id)));
  RemoveWatches([id](std::uint64_t each, const Watch&) { return each == id; });
  return nullptr;
}

}  // namespace trameur
