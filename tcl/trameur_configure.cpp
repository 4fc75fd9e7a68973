// trameur::configure: the configuration stream of a file, a channel or a
// byte array in one session,
// many frames to a transfer and several transfers in flight, with a progress
// command, and Ctrl-C when asked.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "board/interruption.h"
#include "board/process_claim.h"
#include "board/release_error.h"
#include "board/stream.h"
#include "tcl/background.h"
#include "tcl/channel_source.h"
#include "tcl/thread_end.h"
#include "tcl/trameur_commands.h"
#include "usb/transfer_queue.h"

namespace trameur {

namespace {

// Calls the -progress command at global level with the bytes sent and the
// total appended; remembers how it ended.
class ProgressCommand {
 public:
  ProgressCommand(Tcl_Interp* interp, Tcl_Obj* prefix) : interp_(interp), prefix_(prefix) {}

  bool operator()(std::uint64_t sent, std::uint64_t total) {
    Tcl_Obj* command = Tcl_DuplicateObj(prefix_);
    Tcl_IncrRefCount(command);
    Tcl_ListObjAppendElement(nullptr, command, IntegerObj(static_cast<std::int64_t>(sent)));
    Tcl_ListObjAppendElement(nullptr, command, IntegerObj(static_cast<std::int64_t>(total)));
    status_ = Tcl_EvalObjEx(interp_, command, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(command);
    // The interpreter deleted from inside: nothing is left to tell.
    if (Tcl_InterpDeleted(interp_)) status_ = TCL_ERROR;
    if (status_ == TCL_BREAK || status_ == TCL_ERROR) return false;
    Tcl_ResetResult(interp_);
    return true;
  }

  int status() const { return status_; }

 private:
  Tcl_Interp* interp_;
  Tcl_Obj* prefix_;
  int status_ = TCL_OK;
};

std::string Count(std::uint64_t sent, std::uint64_t total) {
  return std::to_string(sent) + " of " + std::to_string(total) + " bytes";
}

// A file error in Tcl's own form: {POSIX ENOENT {no such file or directory}}.
[[noreturn]] void PosixFailure(Tcl_Interp* interp, const std::string& what, int error) {
  Tcl_SetErrno(error);
  std::string message = what + ": " + Tcl_PosixError(interp);
  Tcl_SetObjResult(interp, StringObj(message));
  throw Raised{};
}

// A channel's own error, message and code, as Tcl's read reports it.
[[noreturn]] void ChannelFailure(Tcl_Interp* interp, const std::string& what,
                                 const ChannelSource& channel) {
  Tcl_SetObjResult(interp, StringObj(what + ": " + channel.message()));
  Tcl_SetObjErrorCode(interp, StringObj(channel.errorCode()));
  throw Raised{};
}

// The progress command's error, under a code of ours that ends with its
// own; -errorinfo keeps its trace.
[[noreturn]] void ProgressFailure(Tcl_Interp* interp, const board::StreamOutcome& outcome) {
  std::string message = Text(Tcl_GetObjResult(interp));
  Tcl_Obj* code = Tcl_GetVar2Ex(interp, "errorCode", nullptr, TCL_GLOBAL_ONLY);
  std::string ownCode = code != nullptr ? Text(code) : "NONE";
  Tcl_AddErrorInfo(interp, "\n    (-progress command of trameur::configure)");
  throw Failure(
      "progress command failed after " + Count(outcome.sent, outcome.total) + ": " + message,
      {"PROGRESS", std::to_string(outcome.sent), std::to_string(outcome.total), ownCode});
}

// -progress: a command prefix, a list. One that is not would fail at its
// first call, after the start frame; an empty one, as with Tcl's own
// callbacks, is none.
Tcl_Obj* ProgressPrefix(Tcl_Interp* interp, const Words& words) {
  Tcl_Obj* prefix = words.Option("-progress");
  if (prefix == nullptr) return nullptr;
  Tcl_Size length = 0;
  if (Tcl_ListObjLength(interp, prefix, &length) != TCL_OK) {
    std::string text = Text(prefix);
    std::string why = Text(Tcl_GetObjResult(interp));
    throw Failure(
        "expected a command prefix (a list) for -progress but got \"" + text + "\": " + why,
        {"VALUE", "-progress", text});
  }
  return length == 0 ? nullptr : prefix;
}

bool Interruptible(const Words& words) {
  Tcl_Obj* word = words.Option("-interruptible");
  if (word == nullptr) return false;
  int value = 0;
  if (Tcl_GetBooleanFromObj(nullptr, word, &value) != TCL_OK) {
    std::string text = Text(word);
    throw Failure("expected a boolean for -interruptible but got \"" + text + "\"",
                  {"VALUE", "-interruptible", text});
  }
  return value != 0;
}

unsigned FramesOption(const Words& words) {
  Tcl_Obj* word = words.Option("-frames");
  if (word == nullptr) return board::kDefaultFramesPerTransfer;
  return static_cast<unsigned>(ParseInteger(word, "-frames", 1, board::kMostFramesPerTransfer));
}

// -queue N: the transfers in flight; 0, the default, lets the stream choose
// by the frames a transfer carries (board::QueueDepth).
unsigned QueueOption(const Words& words) {
  Tcl_Obj* word = words.Option("-queue");
  if (word == nullptr) return 0;
  return static_cast<unsigned>(ParseInteger(word, "-queue", 1, usb::kMostQueued));
}

// "frame 7" or "frames 7 to 9".
std::string Frames(std::uint64_t first, std::uint64_t count) {
  if (count == 1) return "frame " + std::to_string(first);
  return "frames " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

// What became of the transfers withdrawn behind a failed one: a clause
// after the failure's own message for each of the runs that is not empty,
// and after its own code QUEUED with the first frame behind it and the
// length of each run: {... QUEUED 7 1 2 0}.
[[noreturn]] void WithQueued(const Failure& error, const board::StreamOutcome& outcome) {
  if (outcome.queuedBehind() == 0) throw error;
  const std::uint64_t next = outcome.lastFrame + 1;
  const std::pair<std::uint64_t, const char*> runs[] = {
      {outcome.reachedBehind, " reached the board"},
      {outcome.mayHaveBehind, " may have reached the board"},
      {outcome.notSentBehind, " did not reach the board"},
  };
  std::vector<std::string> clauses;
  std::uint64_t first = next;
  for (const auto& run : runs) {
    if (run.first > 0) clauses.push_back(Frames(first, run.first) + run.second);
    first += run.first;
  }
  std::string message = std::string(error.what()) + "; of the frames queued behind it, ";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) message += i + 1 == clauses.size() ? " and " : ", ";
    message += clauses[i];
  }
  std::vector<std::string> code = error.code();
  code.push_back("QUEUED");
  for (const std::uint64_t number :
       {next, outcome.reachedBehind, outcome.mayHaveBehind, outcome.notSentBehind})
    code.push_back(std::to_string(number));
  throw Failure(message, code);
}

// A failed transfer: its frames, and the bytes the driver reported done
// (those of a transfer of one frame tell them as they always did).
[[noreturn]] void TransferFailure(const board::Session& session,
                                  const board::StreamOutcome& outcome, const std::string& count) {
  const board::Failure& failure = session.failure();
  const std::string first = std::to_string(outcome.frame);
  if (outcome.lastFrame == outcome.frame)
    WithQueued(FailureOf(failure, session, "frame " + first + " failed after " + count + ": ",
                         {"FRAME", first}),
               outcome);
  const std::string last = std::to_string(outcome.lastFrame);
  const std::string done = std::to_string(failure.transferred);
  Failure error = FailureOf(failure, session,
                            "frames " + first + " to " + last + " failed after " + count + ": ",
                            {"FRAMES", first, last, done});
  const std::vector<std::string>& code = error.code();
  // A short transfer, or one failed with neither error nor status, told them already.
  bool told = (failure.problem != board::Problem::TransferFailed &&
               failure.problem != board::Problem::OutOfTime) ||
              std::find(code.begin(), code.end(), "COUNT") != code.end();
  if (told) WithQueued(error, outcome);
  WithQueued(Failure(std::string(error.what()) + " (the driver reported " + done + " of " +
                         std::to_string(failure.requested) + " bytes done)",
                     code),
             outcome);
}

// Where the bytes come from, and the name its errors show.
struct Source {
  std::unique_ptr<board::ByteSource> bytes;
  std::string shown;
  ChannelSource* channel = nullptr;  // the channel among them, if any
};

// -channel CHAN: from its position to its end, left open. A channel that
// would change the bytes as it reads them is refused rather than set:
// its configuration is the script's. A non-blocking one is read blocking,
// to its end, and given its mode back.
Source FromChannel(Tcl_Interp* interp, Tcl_Obj* word) {
  std::string name = Text(word);
  int mode = 0;
  Tcl_Channel channel = Tcl_GetChannel(interp, name.c_str(), &mode);
  if (channel == nullptr) {
    std::string why = Text(Tcl_GetObjResult(interp));
    Tcl_ResetResult(interp);
    throw Failure(why, {"VALUE", "-channel", name});
  }
  if ((mode & TCL_READABLE) == 0)
    throw Failure("channel \"" + name + "\" wasn't opened for reading",
                  {"VALUE", "-channel", name});
  std::string how = NotBinary(interp, channel);
  if (!how.empty()) {
    throw Failure("channel \"" + name + "\" is not binary (" + how +
                      "): fconfigure it with -translation binary",
                  {"VALUE", "-channel", name});
  }
  auto source = std::make_unique<ChannelSource>(channel, RemainingBytes(channel), false);
  if (!source->blocking()) {
    throw Failure("channel \"" + name + "\" cannot read in blocking mode",
                  {"VALUE", "-channel", name});
  }
  ChannelSource* kept = source.get();
  return {std::move(source), name, kept};
}

// -data BYTES: a byte array. A character beyond \xFF, which Tcl 8 cuts to
// its low byte and Tcl 9 refuses, is refused in every Tcl with Tcl 9's words.
Source FromData(Tcl_Obj* word) {
  Tcl_Size length = 0;
  const unsigned char* bytes = Tcl_GetByteArrayFromObj(word, &length);
  // A value with no string form is bytes only; Tcl 8 keeps the string form
  // of the characters it cut.
  if (bytes == nullptr || word->bytes != nullptr) {
    std::string beyond = BeyondByte(word);
    if (!beyond.empty())
      throw Failure("expected byte sequence for -data but " + beyond, {"VALUE", "-data"});
  }
  if (bytes == nullptr)
    throw Failure("expected byte sequence for -data but got characters beyond \\xFF",
                  {"VALUE", "-data"});
  return {std::make_unique<BytesSource>(std::vector<std::uint8_t>(bytes, bytes + length)), "-data"};
}

Source FromPath(Tcl_Interp* interp, Tcl_Obj* path) {
  std::string shown = Text(path);
  OpenedChannel file = OpenPath(path);
  if (file.error != 0) PosixFailure(interp, "couldn't read \"" + shown + "\"", file.error);
  return {std::move(file.source), shown};
}

// One of PATH, -channel and -data.
Source OpenSource(Tcl_Interp* interp, const Words& words) {
  Tcl_Obj* channel = words.Option("-channel");
  Tcl_Obj* data = words.Option("-data");
  if (channel != nullptr && data != nullptr) words.Expect(SIZE_MAX);
  words.Expect(channel != nullptr || data != nullptr ? 0 : 1);
  if (channel != nullptr) return FromChannel(interp, channel);
  if (data != nullptr) return FromData(data);
  return FromPath(interp, words.positional()[0]);
}

bool SamePath(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A file read through one of Tcl's file systems is a channel, which only
// its thread may read: its bytes are read here, before the stream starts.
void ReadAhead(Tcl_Interp* interp, Source& source) {
  if (dynamic_cast<ChannelSource*>(source.bytes.get()) == nullptr) return;
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    std::size_t got = source.bytes->Read(block, sizeof block);
    if (got == 0) break;
    bytes.insert(bytes.end(), block, block + got);
  }
  if (source.bytes->error() != 0)
    PosixFailure(interp, "error reading \"" + source.shown + "\"", source.bytes->error());
  source.bytes = std::make_unique<BytesSource>(std::move(bytes));
}

// -command PREFIX: the stream on a thread of its own, the token at once.
// The board is opened on that thread (an open board's anew, by its path),
// so that the lock and the claim are the stream thread's.
Tcl_Obj* Background(Tcl_Interp* interp, Words& words, board::Session* open, Tcl_Obj* word) {
  Tcl_Size length = 0;
  if (Tcl_ListObjLength(interp, word, &length) != TCL_OK) {
    std::string text = Text(word);
    std::string why = Text(Tcl_GetObjResult(interp));
    throw Failure(
        "expected a command prefix (a list) for -command but got \"" + text + "\": " + why,
        {"VALUE", "-command", text});
  }
  if (!ThreadedTcl(interp)) {
    throw Failure(
        "-command needs a Tcl built with threads, and this one has none: "
        "run the stream without -command",
        {"USAGE", "-command"});
  }
  Tcl_Obj* command = length == 0 ? nullptr : word;
  Tcl_Obj* progressPrefix = ProgressPrefix(interp, words);
  if (Interruptible(words)) {
    throw Failure(
        "-interruptible cannot go with -command: a background stream stops with "
        "trameur::cancel",
        {"USAGE", "-interruptible"});
  }
  unsigned frames = FramesOption(words);
  unsigned queue = QueueOption(words);
  if (words.Option("-channel") != nullptr) {
    throw Failure(
        "-channel cannot go with -command: a channel is read by its own thread "
        "only; give a file's path or -data",
        {"USAGE", "-channel"});
  }
  Source source = OpenSource(interp, words);
  ReadAhead(interp, source);
  board::Choice choice;
  std::string key = "0";
  std::string path;
  if (open != nullptr) {
    // The index that the open board has now.
    open->Relocate();
    choice.index = open->index();
    key = std::to_string(open->index());
    path = open->device().devicePath;
  } else if (Tcl_Obj* board = words.Option("-board")) {
    choice = ParseChoice(board);
    key = Text(board);
  }
  auto bytes = std::make_shared<std::unique_ptr<board::ByteSource>>(std::move(source.bytes));
  StreamBody body = [bytes, choice, key, path, frames, queue](const board::StreamHooks& hooks) {
    StreamEnding ending;
    try {
      std::unique_ptr<board::Session> session = OpenBoardOf(choice, key);
      if (!path.empty() && !SamePath(session->device().devicePath, path)) {
        throw Failure("board " + key + " was removed before its stream started", {"GONE"});
      }
      std::optional<board::ProcessClaim> claim;
      claim.emplace(session->path());
      if (!claim->owns()) throw BusyFailure();
      board::StreamOutcome outcome =
          board::StreamConfiguration(*session, **bytes, hooks, frames, queue);
      ending.sent = outcome.sent;
      ending.total = outcome.total;
      switch (outcome.status) {
        case board::StreamOutcome::Sent:
          session->Close();
          break;
        case board::StreamOutcome::FrameFailed:
          TransferFailure(*session, outcome, Count(outcome.sent, outcome.total));
        case board::StreamOutcome::ReadFailed:
          ending.kind = StreamEnding::ReadFailed;
          ending.error = outcome.error;
          break;
        case board::StreamOutcome::Stopped:
        case board::StreamOutcome::Interrupted:
        case board::StreamOutcome::Nested:
          ending.kind = StreamEnding::Stopped;
          break;
      }
    } catch (const Failure& failure) {
      ending.kind = StreamEnding::Failed;
      ending.message = failure.what();
      ending.code = failure.code();
    } catch (const board::ReleaseError& error) {
      ending.kind = StreamEnding::Failed;
      ending.message = error.what();
      ending.code = {"RELEASE", error.what()};
    }
    return ending;
  };
  return StartBackground(interp, command, progressPrefix, source.shown, std::move(body));
}

}  // namespace

Tcl_Obj* ConfigureCmd(Tcl_Interp* interp, Words& words) {
  return ConfigureOn(interp, words, nullptr);
}

Tcl_Obj* ConfigureOn(Tcl_Interp* interp, Words& words, board::Session* open) {
  if (Tcl_Obj* command = words.Option("-command")) return Background(interp, words, open, command);
  Tcl_Obj* progressPrefix = ProgressPrefix(interp, words);
  bool interruptible = Interruptible(words);
  unsigned frames = FramesOption(words);
  unsigned queue = QueueOption(words);
  Source source = OpenSource(interp, words);
  const std::string& shown = source.shown;
  const ChannelSource* channel = source.channel;

  std::unique_ptr<board::Session> own;
  board::Session* session = open != nullptr ? open : (own = OpenBoard(words)).get();
  // No other process's stream to this board comes between its frames.
  std::optional<board::ProcessClaim> claim;
  claim.emplace(session->path());
  if (!claim->owns()) throw BusyFailure();
  ProgressCommand command(interp, progressPrefix);
  board::StreamHooks hooks;
  if (progressPrefix != nullptr) hooks.progress = std::ref(command);
  // Installed once the board is held, given back however the stream ends.
  std::optional<board::SigintWatch> watch;
  if (interruptible) {
    watch.emplace();
    hooks.interrupted = &board::SigintWatch::Raised;
  }
  // The transfers in flight, the SIGINT handler, the claim and the board,
  // in the order of a return; an open board's session and lock are its
  // command's to give back.
  board::StreamTransfers transfers;
  hooks.transfers = &transfers;
  OnThreadEnd end([&] {
    transfers.Abandon();
    watch.reset();
    claim.reset();
    own.reset();
  });
  board::StreamOutcome outcome =
      board::StreamConfiguration(*session, *source.bytes, hooks, frames, queue);
  watch.reset();
  std::string count = Count(outcome.sent, outcome.total);
  std::vector<std::string> numbers{std::to_string(outcome.sent), std::to_string(outcome.total)};

  switch (outcome.status) {
    case board::StreamOutcome::Sent:
      break;
    case board::StreamOutcome::FrameFailed:
      TransferFailure(*session, outcome, count);
    case board::StreamOutcome::ReadFailed:
      if (channel != nullptr && !channel->message().empty()) {
        ChannelFailure(interp, "error reading \"" + shown + "\" after " + count, *channel);
      }
      PosixFailure(interp, "error reading \"" + shown + "\" after " + count, outcome.error);
    case board::StreamOutcome::Stopped:
      if (command.status() == TCL_BREAK) {
        throw Failure("configuration stopped by the progress command after " + count,
                      {"STOPPED", numbers[0], numbers[1]});
      }
      ProgressFailure(interp, outcome);
    case board::StreamOutcome::Interrupted:
      throw Failure("configuration interrupted after " + count,
                    {"INTERRUPTED", numbers[0], numbers[1]});
    case board::StreamOutcome::Nested:
      throw Failure("board " + std::to_string(session->index()) +
                        " is receiving a configuration stream already: a stream cannot start "
                        "inside another on the same board",
                    {"NESTED"});
  }
  if (own) session->Close();
  return IntegerObj(static_cast<std::int64_t>(outcome.sent));
}

}  // namespace trameur
