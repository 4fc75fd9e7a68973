#include "tcl/background.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace trameur {

namespace {

// Why a stream was asked to stop; the first reason stays.
enum class Stop { None, Cancel, Break, ProgressError, Gone };

// What the synchronous form would have returned or raised.
struct Conclusion {
  bool ok = true;
  std::uint64_t sent = 0;
  std::string message;
  std::vector<std::string> code;  // the whole -errorcode list
  std::string info;               // appended to -errorinfo
};

struct Stream;
struct Holder;

struct StreamEvent {
  Tcl_Event header;
  Stream* stream;
};

// Every stream of the process, for the exit handler. Allocated once and
// never freed: the process's exit may read it from any thread.
std::mutex& RegistryMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::set<Stream*>& Registry() {
  static std::set<Stream*>* streams = new std::set<Stream*>;
  return *streams;
}

std::atomic<unsigned long> lastToken{0};

// Set once the process's exit has begun: an event serviced after it (by
// another thread, or by what exits) calls nothing any more.
std::atomic<bool> exiting{false};

// The calls into Tcl that a stream thread makes. Tcl's library takes a
// mutex unseen by the thread sanitizer and lets it go by a tail call, which
// the sanitizer sees made by the function that called Tcl: this one, named
// in tests/tsan.supp. A call after Tcl's keeps it in the stack.
std::atomic<unsigned long> tellings{0};

[[gnu::noinline]] void TellThread(Tcl_ThreadId owner, Tcl_Event* event) {
  Tcl_ThreadQueueEvent(owner, event, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(owner);
  tellings.fetch_add(1, std::memory_order_relaxed);
}

struct Stream {
  Stream() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().insert(this);
  }
  ~Stream() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(this);
  }

  void RequestStop(Stop why) {
    int none = static_cast<int>(Stop::None);
    stop.compare_exchange_strong(none, static_cast<int>(why));
  }
  bool Stopping() const { return stop.load() != static_cast<int>(Stop::None); }

  // Stream thread: the latest counts, and an event to tell them when none
  // is on its way and the starting thread has given one.
  void Report(std::uint64_t now, std::uint64_t all) {
    std::lock_guard<std::mutex> lock(mutex);
    sent = now;
    total = all;
    unreported = true;
    if (gone || spare == nullptr || progressQueued) return;
    progressQueued = true;
    TellThread(owner, spare);
    spare = nullptr;
  }

  // Set when started, then read on the starting thread only.
  std::string token;
  Tcl_ThreadId owner = nullptr;
  Tcl_Interp* interp = nullptr;  // null once deleted
  Tcl_Obj* command = nullptr;
  Tcl_Obj* progress = nullptr;
  std::string shown;
  Holder* holder = nullptr;  // null once the final event ran
  bool progressRunning = false;
  std::optional<Conclusion> conclusion;
  std::string progressMessage, progressCode, progressInfo;

  std::atomic<int> stop{static_cast<int>(Stop::None)};

  // Shared with the stream thread, under `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;  // the board is given back and `ending` set
  bool gone = false;      // the starting thread takes no more events
  bool progressQueued = false;
  bool unreported = false;
  std::uint64_t sent = 0;  // the latest counts for -progress
  std::uint64_t total = 0;
  std::uint64_t carriedSent = 0;  // the counts after the last transfer
  std::uint64_t carriedTotal = 0;
  Tcl_Event* spare = nullptr;  // for the next progress event
  Tcl_Event* last = nullptr;   // for the final event
  StreamEnding ending;
};

// The starting thread's hold on a stream: dropped by its final event, or
// by the thread's end.
struct Holder {
  std::shared_ptr<Stream> stream;
};

int ProgressEvent(Tcl_Event* event, int flags);

Tcl_Event* NewEvent(Stream* stream, Tcl_EventProc* proc) {
  auto* event = reinterpret_cast<StreamEvent*>(Tcl_Alloc(sizeof(StreamEvent)));
  event->header.proc = proc;
  event->header.nextPtr = nullptr;
  event->stream = stream;
  return &event->header;
}

// The interpreter's streams by token.
constexpr const char* kAssocKey = "trameur::streams";
using Table = std::map<std::string, std::shared_ptr<Stream>>;

void TableDeleted(void* data, Tcl_Interp*) {
  auto* table = static_cast<Table*>(data);
  for (auto& entry : *table) {
    entry.second->interp = nullptr;
    entry.second->RequestStop(Stop::Gone);
  }
  delete table;
}

Table& TableOf(Tcl_Interp* interp) {
  auto* table = static_cast<Table*>(Tcl_GetAssocData(interp, kAssocKey, nullptr));
  if (table == nullptr) {
    table = new Table;
    Tcl_SetAssocData(interp, kAssocKey, TableDeleted, table);
  }
  return *table;
}

// Waits up to `until` for the stream thread to give the board back.
bool AwaitFinished(Stream& stream, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(stream.mutex);
  return stream.changed.wait_until(lock, until, [&] { return stream.finished; });
}

void DropObjects(Stream& stream) {
  if (stream.command != nullptr) Tcl_DecrRefCount(stream.command);
  if (stream.progress != nullptr) Tcl_DecrRefCount(stream.progress);
  stream.command = stream.progress = nullptr;
}

// The starting thread ends: the stream stops, takes no more events, and is
// waited for within the bound.
void ThreadEnded(void* data) {
  auto* holder = static_cast<Holder*>(data);
  Stream& stream = *holder->stream;
  stream.RequestStop(Stop::Gone);
  {
    std::lock_guard<std::mutex> lock(stream.mutex);
    stream.gone = true;
    if (stream.spare != nullptr) Tcl_Free(reinterpret_cast<char*>(stream.spare));
    if (stream.last != nullptr) Tcl_Free(reinterpret_cast<char*>(stream.last));
    stream.spare = stream.last = nullptr;
  }
  AwaitFinished(stream, std::chrono::steady_clock::now() + kEndWait);
  DropObjects(stream);
  stream.holder = nullptr;
  delete holder;
}

// The process exits: every stream stops and takes no more events; the exit
// waits for them within one bound. The starting threads free the rest.
void ProcessExits(void*) {
  exiting.store(true);
  std::lock_guard<std::mutex> registry(RegistryMutex());
  for (Stream* stream : Registry()) {
    stream->RequestStop(Stop::Gone);
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->gone = true;
  }
  const auto until = std::chrono::steady_clock::now() + kEndWait;
  for (Stream* stream : Registry()) AwaitFinished(*stream, until);
}

bool exitHandlerMade = false;  // under RegistryMutex()

std::string Count(std::uint64_t sent, std::uint64_t total) {
  return std::to_string(sent) + " of " + std::to_string(total) + " bytes";
}

std::vector<std::string> Trameur(std::vector<std::string> code) {
  code.insert(code.begin(), "TRAMEUR");
  return code;
}

// Once the stream thread finished: what the synchronous form gives.
const Conclusion& Conclude(Stream& stream) {
  if (stream.conclusion) return *stream.conclusion;
  StreamEnding ending;
  {
    std::lock_guard<std::mutex> lock(stream.mutex);
    ending = stream.ending;
  }
  Conclusion c;
  c.sent = ending.sent;
  const std::string count = Count(ending.sent, ending.total);
  const std::vector<std::string> numbers{std::to_string(ending.sent), std::to_string(ending.total)};
  switch (ending.kind) {
    case StreamEnding::Sent:
      break;
    case StreamEnding::Failed:
      c.ok = false;
      c.message = ending.message;
      c.code = Trameur(ending.code);
      break;
    case StreamEnding::ReadFailed: {
      // As Tcl_PosixError tells it.
      Tcl_SetErrno(ending.error);
      const char* id = Tcl_ErrnoId();
      const char* text = Tcl_ErrnoMsg(ending.error);
      c.ok = false;
      c.message = "error reading \"" + stream.shown + "\" after " + count + ": " + text;
      c.code = {"POSIX", id, text};
      break;
    }
    case StreamEnding::Stopped:
      c.ok = false;
      switch (static_cast<Stop>(stream.stop.load())) {
        case Stop::Break:
          c.message = "configuration stopped by the progress command after " + count;
          c.code = Trameur({"STOPPED", numbers[0], numbers[1]});
          break;
        case Stop::ProgressError:
          c.message = "progress command failed after " + count + ": " + stream.progressMessage;
          c.code = Trameur({"PROGRESS", numbers[0], numbers[1], stream.progressCode});
          c.info = stream.progressInfo + "\n    (-progress command of trameur::configure)";
          break;
        default:
          c.message = "configuration cancelled after " + count;
          c.code = Trameur({"CANCELLED", numbers[0], numbers[1]});
          break;
      }
      break;
  }
  stream.conclusion = c;
  return *stream.conclusion;
}

Tcl_Obj* ListOf(const std::vector<std::string>& words) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const std::string& word : words) Tcl_ListObjAppendElement(nullptr, list, StringObj(word));
  return list;
}

void RunProgress(Stream& stream, std::uint64_t sent, std::uint64_t total) {
  Tcl_Interp* interp = stream.interp;
  Tcl_Obj* script = Tcl_DuplicateObj(stream.progress);
  Tcl_ListObjAppendElement(nullptr, script, IntegerObj(static_cast<std::int64_t>(sent)));
  Tcl_ListObjAppendElement(nullptr, script, IntegerObj(static_cast<std::int64_t>(total)));
  Tcl_Preserve(interp);
  stream.progressRunning = true;
  Tcl_IncrRefCount(script);
  int status = Tcl_EvalObjEx(interp, script, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(script);
  stream.progressRunning = false;
  if (Tcl_InterpDeleted(interp)) {
    stream.RequestStop(Stop::Gone);
  } else if (status == TCL_BREAK) {
    stream.RequestStop(Stop::Break);
  } else if (status == TCL_ERROR) {
    if (!stream.Stopping()) {
      stream.progressMessage = Text(Tcl_GetObjResult(interp));
      Tcl_Obj* code = Tcl_GetVar2Ex(interp, "errorCode", nullptr, TCL_GLOBAL_ONLY);
      stream.progressCode = code != nullptr ? Text(code) : "NONE";
      Tcl_Obj* info = Tcl_GetVar2Ex(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
      stream.progressInfo = info != nullptr ? Text(info) : "";
    }
    stream.RequestStop(Stop::ProgressError);
  }
  if (!Tcl_InterpDeleted(interp)) Tcl_ResetResult(interp);
  Tcl_Release(interp);
}

// Whether the stream's interpreter can still be called: one being deleted
// while an outer command holds it is not yet gone.
bool Alive(const Stream& stream) {
  return !exiting.load() && stream.interp != nullptr && !Tcl_InterpDeleted(stream.interp);
}

int ProgressEvent(Tcl_Event* event, int flags) {
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  Stream& stream = *reinterpret_cast<StreamEvent*>(event)->stream;
  // A nested event loop inside the progress command: after it returns.
  if (stream.progressRunning) return 0;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(stream.mutex);
    stream.progressQueued = false;
    stream.unreported = false;
    sent = stream.sent;
    total = stream.total;
  }
  if (Alive(stream) && stream.progress != nullptr && !stream.Stopping())
    RunProgress(stream, sent, total);
  // The next event: queued here for counts that came meanwhile, else given
  // to the stream for its next report.
  std::lock_guard<std::mutex> lock(stream.mutex);
  if (stream.gone) return 1;
  if (stream.unreported && !stream.progressQueued) {
    stream.progressQueued = true;
    Tcl_QueueEvent(NewEvent(&stream, ProgressEvent), TCL_QUEUE_TAIL);
  } else if (stream.spare == nullptr) {
    stream.spare = NewEvent(&stream, ProgressEvent);
  }
  return 1;
}

int FinalEvent(Tcl_Event* event, int flags) {
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  Stream& raw = *reinterpret_cast<StreamEvent*>(event)->stream;
  // Its progress is told first.
  if (raw.progressRunning) return 0;
  {
    std::lock_guard<std::mutex> lock(raw.mutex);
    if (raw.progressQueued) return 0;
    if (raw.spare != nullptr) Tcl_Free(reinterpret_cast<char*>(raw.spare));
    raw.spare = nullptr;
  }
  Holder* holder = raw.holder;
  std::shared_ptr<Stream> stream = holder->stream;
  Tcl_DeleteThreadExitHandler(ThreadEnded, holder);
  raw.holder = nullptr;
  delete holder;
  Conclude(raw);
  Tcl_Interp* interp = raw.interp;
  if (Alive(raw) && raw.command != nullptr) {
    Tcl_Obj* script = Tcl_DuplicateObj(raw.command);
    Tcl_ListObjAppendElement(nullptr, script, StringObj(raw.token));
    Tcl_Preserve(interp);
    Tcl_IncrRefCount(script);
    int status = Tcl_EvalObjEx(interp, script, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(script);
    if (!Tcl_InterpDeleted(interp)) {
      if (status == TCL_ERROR) {
        Tcl_AddErrorInfo(interp, "\n    (-command of trameur::configure)");
        Tcl_BackgroundError(interp);
      }
      Tcl_ResetResult(interp);
    }
    Tcl_Release(interp);
  }
  // The token is unknown from now on.
  if (raw.interp != nullptr) TableOf(raw.interp).erase(raw.token);
  DropObjects(raw);
  return 1;
}

// The stream thread: the body, then its ending to the starting thread.
void RunStream(std::shared_ptr<Stream> stream, StreamBody body, bool told) {
  Stream& s = *stream;
  board::StreamHooks hooks;
  // Without -progress the transfers are those of the synchronous form.
  if (told) {
    hooks.progress = [&s](std::uint64_t sent, std::uint64_t total) {
      s.Report(sent, total);
      return !s.Stopping();
    };
  }
  hooks.carried = [&s](std::uint64_t sent, std::uint64_t total) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.carriedSent = sent;
    s.carriedTotal = total;
  };
  hooks.interrupted = [&s] { return s.Stopping(); };
  StreamEnding ending;
  try {
    ending = body(hooks);
  } catch (const std::exception& error) {
    ending.kind = StreamEnding::Failed;
    ending.message = error.what();
    ending.code = {"INTERNAL"};
  }
  // What it read from goes with the board, before the stream is told done.
  body = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ending = ending;
    s.finished = true;
    if (!s.gone) {
      TellThread(s.owner, s.last);
      s.last = nullptr;
    }
  }
  s.changed.notify_all();
}

std::shared_ptr<Stream> Find(Tcl_Interp* interp, Words& words, const char* name) {
  words.Expect(1);
  std::string token = Text(words.positional()[0]);
  Table& table = TableOf(interp);
  auto found = table.find(token);
  if (found == table.end()) {
    throw Failure(std::string("trameur::") + name + ": no stream \"" + token +
                      "\": it ended, or was never started in this interpreter",
                  {"TOKEN", token});
  }
  return found->second;
}

bool Finished(Stream& stream) {
  std::lock_guard<std::mutex> lock(stream.mutex);
  return stream.finished;
}

// Finished, with the progress it told last run too (unless the wait is
// inside the progress command), as the synchronous form has it on return.
bool Settled(Stream& stream) {
  std::lock_guard<std::mutex> lock(stream.mutex);
  return stream.finished && (!stream.progressQueued || stream.progressRunning);
}

void Tick(void* data) {
  *static_cast<bool*>(data) = true;
}

}  // namespace

}  // namespace trameur

namespace trameur {

Tcl_Obj* StartBackground(Tcl_Interp* interp, Tcl_Obj* command, Tcl_Obj* progress,
                         const std::string& shown, StreamBody body) {
  {
    std::lock_guard<std::mutex> registry(RegistryMutex());
    if (!exitHandlerMade) Tcl_CreateExitHandler(ProcessExits, nullptr);
    exitHandlerMade = true;
  }
  auto stream = std::make_shared<Stream>();
  Stream& s = *stream;
  s.token = "trameur::stream" + std::to_string(++lastToken);
  s.owner = Tcl_GetCurrentThread();
  s.interp = interp;
  s.shown = shown;
  if (command != nullptr) Tcl_IncrRefCount(s.command = Tcl_DuplicateObj(command));
  if (progress != nullptr) Tcl_IncrRefCount(s.progress = Tcl_DuplicateObj(progress));
  // Every event the stream thread queues is this thread's, allocated here.
  s.spare = NewEvent(&s, ProgressEvent);
  s.last = NewEvent(&s, FinalEvent);
  s.holder = new Holder{stream};
  Tcl_CreateThreadExitHandler(ThreadEnded, s.holder);
  TableOf(interp)[s.token] = stream;
  try {
    // Detached: whoever waits for it waits for `finished`, which it sets
    // once it touches nothing of the caller's; one still in a transfer past
    // the bound at the process's exit owns what it uses.
    std::thread(RunStream, stream, std::move(body), s.progress != nullptr).detach();
  } catch (const std::system_error& error) {
    TableOf(interp).erase(s.token);
    Tcl_DeleteThreadExitHandler(ThreadEnded, s.holder);
    delete s.holder;
    s.holder = nullptr;
    Tcl_Free(reinterpret_cast<char*>(s.spare));
    Tcl_Free(reinterpret_cast<char*>(s.last));
    s.spare = s.last = nullptr;
    DropObjects(s);
    throw Failure(std::string("cannot start the stream's thread: ") + error.what(), {"THREAD"});
  }
  return StringObj(s.token);
}

Tcl_Obj* StatusCmd(Tcl_Interp* interp, Words& words) {
  std::shared_ptr<Stream> stream = Find(interp, words, "status");
  Stream& s = *stream;
  Pairs pairs;
  if (!Finished(s)) {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      sent = s.carriedSent;
      total = s.carriedTotal;
    }
    pairs.Put("state", std::string("running"))
        .Put("sent", static_cast<std::int64_t>(sent))
        .Put("total", static_cast<std::int64_t>(total));
    return pairs.obj();
  }
  const Conclusion& c = Conclude(s);
  StreamEnding ending;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ending = s.ending;
  }
  std::string state = "done";
  if (!c.ok) state = c.code.size() > 1 && c.code[1] == "CANCELLED" ? "cancelled" : "failed";
  pairs.Put("state", state)
      .Put("sent", static_cast<std::int64_t>(ending.sent))
      .Put("total", static_cast<std::int64_t>(ending.total));
  if (!c.ok) pairs.Put("message", c.message).Put("errorcode", ListOf(c.code));
  return pairs.obj();
}

Tcl_Obj* WaitCmd(Tcl_Interp* interp, Words& words) {
  std::shared_ptr<Stream> stream = Find(interp, words, "wait");
  Stream& s = *stream;
  Tcl_Preserve(interp);
  bool deleted = false;
  while (!Settled(s)) {
    // A final event held back behind a running progress command wakes no
    // one: a tick comes back to look.
    bool ticked = false;
    Tcl_TimerToken timer = Tcl_CreateTimerHandler(10, Tick, &ticked);
    Tcl_DoOneEvent(TCL_ALL_EVENTS);
    if (!ticked) Tcl_DeleteTimerHandler(timer);
    if (Tcl_InterpDeleted(interp)) {
      deleted = true;
      break;
    }
  }
  Tcl_Release(interp);
  if (deleted) throw Failure("trameur::wait: the interpreter was deleted", {"DELETED"});
  const Conclusion& c = Conclude(s);
  if (c.ok) return IntegerObj(static_cast<std::int64_t>(c.sent));
  Tcl_SetObjResult(interp, StringObj(c.message));
  if (!c.info.empty()) Tcl_AddErrorInfo(interp, c.info.c_str());
  Tcl_SetObjErrorCode(interp, ListOf(c.code));
  throw Raised{};
}

Tcl_Obj* CancelCmd(Tcl_Interp* interp, Words& words) {
  std::shared_ptr<Stream> stream = Find(interp, words, "cancel");
  stream->RequestStop(Stop::Cancel);
  return nullptr;
}

}  // namespace trameur
