// trameur::open: a board opened once for many operations, as a command of
// its own in ::trameur. The board lock is taken for one subcommand at a
// time, so other threads and the six commands get the board between two.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "board/hex.h"
#include "board/release_error.h"
#include "tcl/thread_end.h"
#include "tcl/trameur_commands.h"

namespace trameur {

namespace {

// A poll that is not given -timeout.
constexpr std::int64_t kDefaultPollMs = 1000;
// Between two reads of a poll: the board is not asked faster than this.
constexpr auto kPollPause = std::chrono::milliseconds(1);

// Names are unique in the process, so that no two threads' boards share one.
std::atomic<unsigned long> lastNumber{0};

struct OpenedBoard {
  std::unique_ptr<board::Session> session;  // null once closed
  Tcl_Command token = nullptr;
  std::string name;      // as open made it
  std::string called;    // as the running subcommand's caller named it (after a rename)
  unsigned depth = 0;    // subcommands running (a -progress command may call another)
  bool gone = false;     // the board was removed: closed once no subcommand runs
  bool deleted = false;  // the command is gone: freed once no subcommand runs
  bool exitHandled = false;
};

struct Subcommand {
  const char* name;
  const char* words;  // the usage's words after the subcommand's name
  OptionNames options;
  Tcl_Obj* (*run)(OpenedBoard& opened, Tcl_Interp* interp, Words& words);
  bool wholeLock;  // holds the board from its first frame to its last
};

void CloseSession(OpenedBoard& opened) {
  if (!opened.session) return;
  try {
    opened.session->Close();
  } catch (const board::ReleaseError&) {
    // The device layer releases what is left when the session goes.
  }
  opened.session.reset();
}

board::Session& Live(OpenedBoard& opened) {
  if (opened.gone) {
    throw Failure(opened.called + ": the board was removed; only close is left", {"GONE"});
  }
  if (!opened.session) throw Failure(opened.called + ": the board is closed", {"CLOSED"});
  return *opened.session;
}

SessionOf LiveOf(OpenedBoard& opened) {
  return [&opened]() -> board::Session& { return Live(opened); };
}

Tcl_Obj* ReadSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  return ReadBatchOn(words, LiveOf(opened));
}

Tcl_Obj* WriteSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  return WriteBatchOn(words, LiveOf(opened));
}

Tcl_Obj* VersionSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  return VersionOn(words, LiveOf(opened));
}

Tcl_Obj* FpgaSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  return FpgaOn(words, LiveOf(opened));
}

// Reads until (byte & mask) == value, each read under a hold of its own.
Tcl_Obj* PollSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  words.Expect(3);
  std::uint16_t address = ParseAddress(words.positional()[0]);
  std::uint8_t mask = ParseByte(words.positional()[1], "mask");
  std::uint8_t value = ParseByte(words.positional()[2], "value");
  std::int64_t timeout = kDefaultPollMs;
  if (Tcl_Obj* word = words.Option("-timeout"))
    timeout = ParseInteger(word, "timeout", 0, board::kMaxBoardWaitMs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    board::Session& session = Live(opened);
    std::uint8_t byte = 0;
    Check(session, session.Read(address, byte));
    if ((byte & mask) == value) return IntegerObj(byte);
    if (std::chrono::steady_clock::now() >= end) {
      throw Failure("address " + std::to_string(address) + " did not give (byte & " +
                        board::Hex(mask, 2) + ") == " + board::Hex(value, 2) + " within " +
                        std::to_string(timeout) + " ms: the last byte read was " +
                        board::Hex(byte, 2),
                    {"POLL", std::to_string(address), std::to_string(byte)});
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

Tcl_Obj* ConfigureSub(OpenedBoard& opened, Tcl_Interp* interp, Words& words) {
  return ConfigureOn(interp, words, &Live(opened));
}

Tcl_Obj* InfoSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  words.Expect(0);
  board::Session& session = Live(opened);
  // The index of trameur::boards now, not the one it had when opened.
  session.Relocate();
  return DescribeBoard(session);
}

Tcl_Obj* CloseSub(OpenedBoard& opened, Tcl_Interp* interp, Words& words) {
  words.Expect(0);
  // Inside another subcommand of this board, the device stays open for it
  // and is closed when that ends (FreeBoard).
  std::unique_ptr<board::Session> session;
  if (opened.depth == 1) session = std::move(opened.session);
  Tcl_DeleteCommandFromToken(interp, opened.token);
  // A failed release is told; the device layer frees what is left.
  if (session) session->Close();
  return nullptr;
}

// Constant-initialized and without destructors: another thread may still
// run a subcommand while the process exits.
constexpr Subcommand kSubcommands[] = {
    {"close", "", {}, CloseSub, false},
    {"configure", kStreamWords, kStreamOptions, ConfigureSub, true},
    {"fpga", "", {}, FpgaSub, true},
    {"info", "", {}, InfoSub, false},
    {"poll", "ADDRESS MASK VALUE ?-timeout MS?", {"-timeout"}, PollSub, false},
    {"read", "ADDRESS ?ADDRESS ...?", {}, ReadSub, true},
    {"version", "", {}, VersionSub, true},
    {"write", "ADDRESS VALUE|{ADDRESS VALUE ...}", {}, WriteSub, true},
};

std::string Names() {
  std::string text;
  const std::size_t count = sizeof kSubcommands / sizeof kSubcommands[0];
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? ", or " : ", ";
    text += kSubcommands[i].name;
  }
  return text;
}

Tcl_Obj* RunSubcommand(OpenedBoard& opened, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 2) {
    throw Failure("wrong # args: should be \"" + opened.called + " subcommand ?arg ...?\"",
                  {"USAGE"});
  }
  std::string word = Text(objv[1]);
  const Subcommand* found = nullptr;
  for (const Subcommand& sub : kSubcommands)
    if (word == sub.name) found = &sub;
  if (found == nullptr) {
    throw Failure("bad subcommand \"" + word + "\": must be " + Names(), {"USAGE", word});
  }
  const std::string usage = Usage(opened.called + " " + found->name, found->words);
  Words words(usage.c_str(), objc - 1, objv + 1, found->options.list());
  std::optional<board::BoardLock> lock;
  if (found->wholeLock && !opened.gone && opened.session) {
    lock.emplace(opened.session->path());
    if (!lock->owns()) throw BusyFailure();
  }
  // The thread may end inside the subcommand (its -progress command), its
  // board's session closed by ThreadExit after this.
  OnThreadEnd end([&] { lock.reset(); });
  try {
    return found->run(opened, interp, words);
  } catch (const Failure&) {
    // A board removed under it fails every later subcommand.
    if (opened.session && board::BoardGone(opened.session->failure())) opened.gone = true;
    throw;
  }
}

void ThreadExit(void* data) {
  auto* opened = static_cast<OpenedBoard*>(data);
  opened->exitHandled = true;
  CloseSession(*opened);
}

void FreeBoard(OpenedBoard* opened) {
  if (!opened->exitHandled) Tcl_DeleteThreadExitHandler(ThreadExit, opened);
  CloseSession(*opened);
  delete opened;
}

// The command's delete proc: on close, rename, or the interpreter's deletion.
void DeleteBoard(void* data) {
  auto* opened = static_cast<OpenedBoard*>(data);
  opened->token = nullptr;
  opened->deleted = true;
  if (opened->depth == 0) FreeBoard(opened);
}

int BoardCommand(void* data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* opened = static_cast<OpenedBoard*>(data);
  ++opened->depth;
  // A -progress command may call it by another name: each keeps its own.
  std::string outer = std::move(opened->called);
  opened->called = Text(objv[0]);
  int status = Guard(interp, [&] { return RunSubcommand(*opened, interp, objc, objv); });
  opened->called = std::move(outer);
  if (--opened->depth > 0) return status;
  if (opened->deleted) {
    FreeBoard(opened);
  } else if (opened->gone) {
    CloseSession(*opened);
  }
  return status;
}

}  // namespace

Tcl_Obj* OpenCmd(Tcl_Interp* interp, Words& words) {
  words.Expect(0);
  std::unique_ptr<board::Session> session = OpenBoard(words);
  session->HoldPerOperation();
  auto* opened = new OpenedBoard;
  opened->session = std::move(session);
  opened->name = "::trameur::board" + std::to_string(++lastNumber);
  opened->token =
      Tcl_CreateObjCommand(interp, opened->name.c_str(), BoardCommand, opened, DeleteBoard);
  // An interpreter that is never deleted still closes its boards when its
  // thread ends (and the process's main thread at exit).
  Tcl_CreateThreadExitHandler(ThreadExit, opened);
  return StringObj(opened->name);
}

}  // namespace trameur
