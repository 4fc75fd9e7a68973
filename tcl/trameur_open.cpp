// trameur::open: a board opened once for many operations, as a command of
// its own in ::trameur. The board lock is taken for one subcommand at a
// time, so other threads and the six commands get the board between two.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "board/frames.h"
#include "board/release_error.h"
#include "tcl/trameur_commands.h"

namespace trameur {

namespace {

constexpr std::int64_t kLastAddress = 0xFFFF;
constexpr std::int64_t kLastByte = 0xFF;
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
  const char* usage;  // after the command's name; null: trameur::configure's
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

std::uint8_t Ask(board::Session& session, const board::RegisterFrame& frame) {
  std::uint8_t answer = 0;
  if (!session.Ask(frame, answer)) throw FaultFailure(session.fault(), session);
  return answer;
}

std::uint16_t Address(Words& words) {
  return static_cast<std::uint16_t>(
      ParseInteger(words.positional()[0], "address", 0, kLastAddress));
}

std::uint8_t Byte(Tcl_Obj* word, const char* what) {
  return static_cast<std::uint8_t>(ParseInteger(word, what, 0, kLastByte));
}

Tcl_Obj* ReadSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  words.Expect(1);
  std::uint16_t address = Address(words);
  return IntegerObj(Ask(Live(opened), board::ReadFrame(address)));
}

Tcl_Obj* WriteSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  words.Expect(2);
  std::uint16_t address = Address(words);
  board::RegisterFrame frame = board::WriteFrame(address, Byte(words.positional()[1], "value"));
  board::Session& session = Live(opened);
  if (!session.Send(frame.data(), static_cast<std::int32_t>(frame.size())))
    throw FaultFailure(session.fault(), session);
  return nullptr;
}

Tcl_Obj* VersionSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  words.Expect(0);
  return IntegerObj(Ask(Live(opened), board::VersionFrame()));
}

Tcl_Obj* FpgaSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  words.Expect(0);
  board::Session& session = Live(opened);
  std::uint8_t version = Ask(session, board::ReadFrame(board::FpgaVersionRegister));
  std::uint8_t pins = Ask(session, board::ReadFrame(board::FpgaPinCountRegister));
  return Pairs().Put("version", version).Put("pins", pins).obj();
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Reads until (byte & mask) == value, each read under a hold of its own.
Tcl_Obj* PollSub(OpenedBoard& opened, Tcl_Interp*, Words& words) {
  words.Expect(3);
  std::uint16_t address = Address(words);
  std::uint8_t mask = Byte(words.positional()[1], "mask");
  std::uint8_t value = Byte(words.positional()[2], "value");
  std::int64_t timeout = kDefaultPollMs;
  if (Tcl_Obj* word = words.Option("-timeout"))
    timeout = ParseInteger(word, "timeout", 0, board::kMaxBoardWaitMs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    std::uint8_t byte = Ask(Live(opened), board::ReadFrame(address));
    if ((byte & mask) == value) return IntegerObj(byte);
    if (std::chrono::steady_clock::now() >= end) {
      throw Failure("address " + std::to_string(address) + " did not give (byte & " + Hex2(mask) +
                        ") == " + Hex2(value) + " within " + std::to_string(timeout) +
                        " ms: the last byte read was " + Hex2(byte),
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

std::vector<std::string> StreamOptions() {
  std::vector<std::string> options;
  for (const std::string& option : Entry("configure").options.list())
    if (option != "-board") options.push_back(option);
  return options;
}

// trameur::configure's usage, without the command and its -board.
std::string StreamUsage() {
  std::string usage = Entry("configure").usage;
  usage.replace(0, usage.find(' '), "configure");
  const std::string board = " ?-board N|SERIAL?";
  std::size_t at = usage.find(board);
  if (at != std::string::npos) usage.erase(at, board.size());
  return usage;
}

// Constant-initialized and without destructors: another thread may still
// run a subcommand while the process exits.
constexpr Subcommand kSubcommands[] = {
    {"close", "close", {}, CloseSub, false},
    {"configure", nullptr, {}, ConfigureSub, true},
    {"fpga", "fpga", {}, FpgaSub, true},
    {"info", "info", {}, InfoSub, false},
    {"poll", "poll ADDRESS MASK VALUE ?-timeout MS?", {"-timeout"}, PollSub, false},
    {"read", "read ADDRESS", {}, ReadSub, true},
    {"version", "version", {}, VersionSub, true},
    {"write", "write ADDRESS VALUE", {}, WriteSub, true},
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
  const bool stream = found->usage == nullptr;
  std::string usage = opened.called + " " + (stream ? StreamUsage() : found->usage);
  Words words(usage.c_str(), objc - 1, objv + 1, stream ? StreamOptions() : found->options.list());
  std::optional<board::BoardLock> lock;
  if (found->wholeLock && !opened.gone && opened.session) {
    lock.emplace();
    if (!lock->owns()) throw BusyFailure();
  }
  try {
    return found->run(opened, interp, words);
  } catch (const Failure&) {
    // A board removed under it fails every later subcommand.
    if (opened.session && board::BoardGone(opened.session->fault())) opened.gone = true;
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
