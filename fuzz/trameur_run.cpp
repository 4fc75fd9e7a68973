// Whatever the driver does, a ::trameur command ends in the -errorcode that
// names what the driver did to the request that ended it (or its result,
// when every request went well), having sent only its own frames, in order,
// with the progress command told only what reached the board, and with
// nothing left in the census.
#include "fuzz/trameur_run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "board/error_names.h"
#include "board/frames.h"
#include "board/held_answers.h"
#include "driverside/status_words.h"
#include "fuzz/checks.h"
#include "tcl/hosted/stubs.h"
#include "tcl/trameur_ns.h"
#include "tclshare/tcl_size.h"
#include "tests/faults/queue_claims.h"
#include "tests/support/interp.h"
#include "usb/driver_request.h"

namespace fuzzcheck {

namespace {

// Prepare casts a remainder to this type, so the order of the enumerators decides which head byte
// runs which command: 0xC0 is Read, 0xC4 Configure, 0xC5 Read again. Reordering them changes what
// a saved input does.
enum class Command { Read, Write, Fpga, Boards, Configure };
// Has to equal the number of enumerators above. Smaller, and the last command is not picked;
// larger, and Prepare makes a value that no case handles, leaving an empty script.
constexpr int kCommands = 5;
// Heads from this byte on pick a ::trameur command.
constexpr std::uint8_t kFirstTrameurHead = 0xC0;

// The stream's progress command: none, one that takes note, one that breaks
// at its `stopAt`-th call, one that fails there.
enum class Progress { None, Told, Break, Error };

// A stream in the foreground, or in the background (-command) and then
// waited for: as it is, cancelled (at the progress command's `stopAt`-th
// call, else at once), with trameur::status asked at once and at every
// progress call, or both.
enum class Background { No, Wait, Cancel, Poll, CancelPolled };

struct Run {
  Command command = Command::Read;
  std::uint16_t address = 0;
  std::uint8_t value = 0;
  std::size_t file = 0;
  Progress progress = Progress::None;
  int stopAt = 0;
  int waitMs = -1;     // trameur::boards -wait: its bound, else -1
  unsigned queue = 1;  // trameur::configure -queue
  Background background = Background::No;
  std::string script;

  int code = TCL_OK;
  std::string result;
  std::vector<std::string> errorCode;
  std::vector<std::string> told;  // sent, total, sent, total...
  std::string status;             // a background stream's status once waited for
};

bool Cancels(const Run& run) {
  return run.background == Background::Cancel || run.background == Background::CancelPolled;
}

bool Polls(const Run& run) {
  return run.background == Background::Poll || run.background == Background::CancelPolled;
}

const char kProgressProc[] = R"(
proc tell {sent total} {
  lappend ::told $sent $total
  if {$::polling} {poll $sent}
  if {[llength $::told] / 2 != $::stopAt} return
  if {$::stopHow eq "cancel"} {
    trameur::cancel $::token
    return
  }
  if {$::stopHow eq "break"} {return -code break}
  error "progress refused" {} {FUZZ REFUSED}
}
proc poll {told} {
  set status [trameur::status $::token]
  if {[dict get $status state] ni {running done failed cancelled}
      || [dict get $status sent] < $told || [dict get $status sent] > [dict get $status total]} {
    error "a status beside the progress: $status" {} {FUZZ STATUS}
  }
}
proc ended {token} {
  lappend ::ended $token [trameur::status $token]
}
proc usable {boards} {
  foreach board $boards {if {![dict exists $board error]} {return 1}}
  return 0
})";

Tcl_Interp* Interp() {
  static Tcl_Interp* interp = [] {
    Tcl_FindExecutable(nullptr);
    Tcl_Interp* made = Tcl_CreateInterp();
    Require(BindTclStubs(made), "the Tcl stubs not bound");
    Require(RegisterTrameurNamespace(made) == TCL_OK, "the ::trameur commands not registered");
    Require(Tcl_EvalEx(made, kProgressProc, -1, TCL_EVAL_GLOBAL) == TCL_OK, "no progress proc");
    return made;
  }();
  return interp;
}

// Whether a listing waits for a board (a stream runs in the background):
// one head in four, so that most of the kept corpus keeps its meaning.
bool Waits(const std::uint8_t* head) {
  return (head[1] & 0x0C) == 0x0C;
}

Run Prepare(const std::uint8_t* head) {
  Run run;
  run.command = static_cast<Command>((head[0] - kFirstTrameurHead) % kCommands);
  run.address = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
  run.value = head[3];
  switch (run.command) {
    case Command::Read:
      run.script = "trameur::read " + std::to_string(run.address);
      break;
    case Command::Write:
      run.script =
          "trameur::write " + std::to_string(run.address) + " " + std::to_string(run.value);
      break;
    case Command::Fpga:
      run.script = "trameur::fpga";
      break;
    case Command::Boards:
      run.script = "trameur::boards";
      // A short bound: each try is a whole listing, and a plain sleep between two.
      if (Waits(head)) {
        run.waitMs = head[2] % 4 == 3 ? 5 : head[2] % 4;
        run.script += " -wait " + std::to_string(run.waitMs);
      }
      break;
    case Command::Configure: {
      run.file = head[3] % kFiles;
      run.progress = static_cast<Progress>(head[1] & 3);
      run.stopAt = head[2] % 4 + 1;
      // One frame a transfer: the checks below follow the stream frame by
      // frame. One head in two keeps 2 to 9 transfers in flight.
      if ((head[2] & 0x80) != 0) run.queue = 2 + ((head[2] >> 2) & 7);
      run.script = "trameur::configure {" + StreamFile(run.file) + "} -frames 1 -queue " +
                   std::to_string(run.queue);
      if (run.progress != Progress::None) run.script += " -progress tell";
      if (Waits(head)) {
        run.background = static_cast<Background>((head[1] >> 4) % 4 + 1);
        // Only a progress command that takes note cancels at its call.
        if (Cancels(run) && run.progress != Progress::Told) run.stopAt = 0;
        run.script = "set ::token [" + run.script + " -command ended]\n";
        if (Cancels(run) && run.stopAt == 0) run.script += "trameur::cancel $::token\n";
        if (Polls(run)) run.script += "poll 0\n";
        run.script += "trameur::wait $::token";
      }
      break;
    }
  }
  return run;
}

// A background stream, once waited for: its final call comes from the event
// loop (within the wait, or after it), so that the stream is over before
// the input ends; the status it gives there, and after the wait while the
// token lives, says what the wait said; the token is unknown after it.
void FinishBackground(Run& run) {
  Tcl_Interp* interp = Interp();
  auto ended = [interp] {
    return support::Elements(Tcl_GetVar2Ex(interp, "ended", nullptr, TCL_GLOBAL_ONLY));
  };
  if (ended().empty()) {
    Require(Tcl_EvalEx(interp, "trameur::status $::token", -1, TCL_EVAL_GLOBAL) == TCL_OK,
            "no status of a stream waited for, before its final call");
    run.status = Tcl_GetStringResult(interp);
    for (int events = 0; ended().empty(); ++events) {
      Require(events < 1000, "no final call of a stream that ended");
      Tcl_DoOneEvent(TCL_ALL_EVENTS);
    }
    Require(ended().size() == 2 && ended()[1] == run.status,
            "the final call saw another status than the wait");
  }
  Require(ended().size() == 2, "more than one final call");
  run.status = ended()[1];
  Require(Tcl_EvalEx(interp, "trameur::status $::token", -1, TCL_EVAL_GLOBAL) == TCL_ERROR,
          "a token still known after its final call");
  Tcl_ResetResult(interp);
  Tcl_SetVar(interp, "status", run.status.c_str(), TCL_GLOBAL_ONLY);
  auto get = [&](const char* key) {
    std::string script = std::string("dict get $::status ") + key;
    Require(Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) == TCL_OK,
            "a status without its key");
    std::string value = Tcl_GetStringResult(interp);
    Tcl_ResetResult(interp);
    return value;
  };
  const std::string state = get("state");
  const std::string total = std::to_string(kFileSizes[run.file]);
  if (run.code == TCL_OK) {
    Require(state == "done" && get("sent") == run.result && get("total") == total,
            "the status of a stream that was sent whole");
    return;
  }
  Require(state == (run.errorCode.size() > 1 && run.errorCode[1] == "CANCELLED" ? "cancelled"
                                                                                : "failed"),
          "the status's state is not what the wait raised");
  Require(get("message") == run.result, "the status's message is not the wait's");
  Tcl_Obj* code = Tcl_NewStringObj(get("errorcode").c_str(), -1);
  Tcl_IncrRefCount(code);
  const bool same = support::Elements(code) == run.errorCode;
  Tcl_DecrRefCount(code);
  Require(same, "the status's errorcode is not the wait's");
}

void Execute(Run& run) {
  Tcl_Interp* interp = Interp();
  const bool stops = run.progress == Progress::Break || run.progress == Progress::Error ||
                     (Cancels(run) && run.stopAt > 0);
  Tcl_SetVar2Ex(interp, "told", nullptr, Tcl_NewObj(), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "stopAt", nullptr, Tcl_NewIntObj(stops ? run.stopAt : 0), TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp, "stopHow",
             Cancels(run)                      ? "cancel"
             : run.progress == Progress::Break ? "break"
                                               : "error",
             TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp, "polling", Polls(run) ? "1" : "0", TCL_GLOBAL_ONLY);
  Tcl_UnsetVar(interp, "ended", TCL_GLOBAL_ONLY);
  run.code = Tcl_EvalEx(interp, run.script.c_str(), -1, TCL_EVAL_GLOBAL);
  run.result = Tcl_GetStringResult(interp);
  if (run.code == TCL_ERROR) run.errorCode = support::ErrorCode(interp, run.code);
  run.told = support::Elements(Tcl_GetVar2Ex(interp, "told", nullptr, TCL_GLOBAL_ONLY));
  Tcl_ResetResult(interp);
  if (run.background != Background::No) FinishBackground(run);
}

// The frames a command must send if nothing goes wrong, in order. For Fpga the version question
// precedes the pin count, and CheckSuccess relies on that order when it reads the two answers.
std::vector<Bytes> Frames(const Run& run) {
  auto frame = [](const board::RegisterFrame& f) { return Bytes(f.begin(), f.end()); };
  switch (run.command) {
    case Command::Read:
      return {frame(board::ReadFrame(run.address))};
    case Command::Write:
      return {frame(board::WriteFrame(run.address, run.value))};
    case Command::Fpga:
      return {frame(board::ReadFrame(board::FpgaVersionRegister)),
              frame(board::ReadFrame(board::FpgaPinCountRegister))};
    case Command::Boards:
      return {};
    case Command::Configure:
      return StreamFrames(kFileSizes[run.file]);
  }
  return {};
}

bool StopsInBackground(const Run& run) {
  if (run.background == Background::No) return false;
  return run.progress == Progress::Break || run.progress == Progress::Error ||
         (Cancels(run) && run.stopAt > 0);
}

// The file bytes in the stream's first `frames` frames.
std::uint64_t BytesIn(const Run& run, std::size_t frames) {
  const std::uint64_t size = kFileSizes[run.file];
  if (frames <= 1) return 0;
  return std::min<std::uint64_t>(size, (frames - 1) * board::ConfigurationPayload);
}

// Bit 7 of a USB endpoint address gives the direction: 0x81 is IN, 0x01 is OUT.
bool IsIn(const Event& event) {
  return (event.endpoint & 0x80) != 0;
}

// What the driver did, as the checks need it.
struct Seen {
  std::vector<const Event*> outs;
  std::vector<const Event*> ins;
  const Event* last = nullptr;  // the last transfer
  bool lastAborted = false;     // an abort or a cancel ended it, or its file's close
  // When the last transfer is an IN sent right after an OUT: that OUT. A
  // question's answer is asked for while the question is pending, and
  // withdrawn when the question fails: the failure is then the question's.
  const Event* question = nullptr;
  bool questionAborted = false;
  bool opened = false;  // some open succeeded
  bool anyOpen = false;
  // The board is taken by the path of its first open; a retry that finds
  // another path in its place (or none) finds the board gone.
  std::string firstOpened;
  bool gone = false;
  bool refusedClose = false;
};

// Whether an abort after events[at] reached its endpoint, or a cancel or its
// file's close ended it.
bool EndedByAbort(const std::vector<Event>& events, std::size_t at) {
  const Event& transfer = events[at];
  if (transfer.endedByClose || (transfer.request && transfer.request->cancelled())) return true;
  for (std::size_t i = at + 1; i < events.size(); ++i)
    if (events[i].call == Call::IoControl && events[i].code == usb::AbortEndpoint &&
        events[i].endpoint == transfer.endpoint)
      return true;
  return false;
}

Seen Look(const std::vector<Event>& events) {
  Seen seen;
  std::size_t lastAt = 0;
  std::size_t outAt = events.size();  // the OUT before the last transfer
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.call == Call::Interfaces && seen.anyOpen)
      seen.gone = !event.pathReadable || event.path != seen.firstOpened;
    if (event.call == Call::Open) {
      if (!seen.anyOpen) seen.firstOpened = event.path;
      seen.anyOpen = true;
      seen.opened |= event.result == 0;
    }
    if (event.call == Call::Close && event.result != 0) seen.refusedClose = true;
    if (event.call != Call::IoControl) continue;
    if (event.transfer) {
      (IsIn(event) ? seen.ins : seen.outs).push_back(&event);
      if (seen.last != nullptr && !IsIn(*seen.last)) outAt = lastAt;
      seen.last = &event;
      lastAt = i;
      seen.lastAborted = event.endedByClose || (event.request && event.request->cancelled());
    } else if (event.code == usb::AbortEndpoint && seen.last != nullptr) {
      seen.lastAborted = true;
    }
  }
  if (seen.last != nullptr && IsIn(*seen.last) && outAt + 1 == lastAt) {
    seen.question = &events[outAt];
    seen.questionAborted = EndedByAbort(events, outAt);
  }
  return seen;
}

// A transfer that succeeded whole: completed by its answer, with no error,
// and the answer took the frame (an OUT) or brought one byte (an IN).
bool WentWell(const Event& event, bool aborted) {
  // `aborted` comes from the caller, since the log marks it only for the last transfer. A
  // delivered byte of 0 counts as an answer; -1 means none.
  if (!event.completed || event.error != 0 || aborted) return false;
  return IsIn(event) ? event.delivered >= 0 : event.accepted;
}

void CheckSuccess(const Run& run, const Seen& seen, const std::vector<Bytes>& frames) {
  Require(!seen.refusedClose, "a command succeeded over a refused close");
  Require(seen.outs.size() == frames.size(), "a command succeeded without all its frames");
  for (const Event* out : seen.outs)
    Require(out->completed && out->error == 0 && out->accepted, "a frame not taken, yet success");
  for (const Event* in : seen.ins)
    Require(in->completed && in->error == 0 && in->delivered >= 0, "an answer lost, yet success");
  Require(seen.last == nullptr || !seen.lastAborted, "an aborted transfer, yet success");
  switch (run.command) {
    case Command::Read:
      Require(seen.ins.size() == 1 && run.result == std::to_string(seen.ins[0]->delivered),
              "trameur::read's result is not the byte delivered");
      break;
    case Command::Fpga:
      Require(seen.ins.size() == 2 &&
                  run.result == "version " + std::to_string(seen.ins[0]->delivered) + " pins " +
                                    std::to_string(seen.ins[1]->delivered),
              "trameur::fpga's result is not the bytes delivered");
      break;
    case Command::Write:
      Require(run.result.empty(), "trameur::write's result");
      break;
    case Command::Boards:
      if (run.waitMs >= 0) {
        Tcl_Interp* interp = Interp();
        Tcl_SetVar(interp, "listed", run.result.c_str(), TCL_GLOBAL_ONLY);
        Require(Tcl_EvalEx(interp, "usable $::listed", -1, TCL_EVAL_GLOBAL) == TCL_OK &&
                    std::string(Tcl_GetStringResult(interp)) == "1",
                "a wait ended without a board that opened");
        Tcl_ResetResult(interp);
      }
      break;
    case Command::Configure:
      Require(run.result == std::to_string(kFileSizes[run.file]),
              "trameur::configure's result is not the file's size");
      // A stop asked of a background stream that had sent its last frame
      // comes too late, and the progress command is told no more.
      if (run.progress != Progress::None && !StopsInBackground(run))
        Require(run.told.size() >= 2 && run.told[run.told.size() - 2] == run.result,
                "the progress command was not told the whole file at the end");
      break;
  }
}

// The stream's progress command is told, before each data frame, the file
// bytes in the frames that reached the board, and the file's size.
void CheckTold(const Run& run, const Seen& seen) {
  // sums[f] is the count of file bytes in frames 0 to f, so it shares its index with seen.outs.
  // Frame 0 counts for none, and the last frame only for what remains: a file of two payloads P
  // and 5 bytes gives 0, P, 2P, 2P+5.
  std::vector<std::uint64_t> sums{0};
  const std::vector<Bytes> frames = StreamFrames(kFileSizes[run.file]);
  std::uint64_t sum = 0;
  for (std::size_t f = 1; f < frames.size(); ++f) {
    sum += std::min<std::uint64_t>(board::ConfigurationPayload, kFileSizes[run.file] - sum);
    sums.push_back(sum);
  }
  Require(run.told.size() % 2 == 0, "the progress command told an odd count");
  // Moves only forward through the sums, so a count that falls back is not found and fails the
  // check, as does one that matches no frame boundary.
  std::size_t at = 0;
  for (std::size_t i = 0; i < run.told.size(); i += 2) {
    Require(run.told[i + 1] == std::to_string(kFileSizes[run.file]), "a wrong total told");
    while (at < sums.size() && std::to_string(sums[at]) != run.told[i]) ++at;
    Require(at < sums.size() && at < seen.outs.size(),
            "the progress command told bytes that did not reach the board");
    // The abort mark belongs to the last transfer, so it is applied only when this frame is the
    // last one sent.
    Require(WentWell(*seen.outs[at], at + 1 == seen.outs.size() && seen.lastAborted),
            "the progress command told a frame that failed");
  }
  if (run.progress == Progress::None) Require(run.told.empty(), "told without a progress command");
}

// The command's deadline may run out before a transfer goes out at all: its
// message says so.
bool Unsent(const Run& run) {
  // Depends on the wording of the package's message. If that changes, these time-outs are judged
  // as errors of a transfer that was sent.
  return run.result.find("transfer was not sent") != std::string::npos;
}

void CheckTransferCode(const Run& run, const Seen& seen, const std::vector<std::string>& code,
                       std::size_t at, std::size_t frameLength) {
  if (Unsent(run)) {
    Require(code.size() > at + 1 && code[at + 1] == "TIMEOUT", "an unsent transfer not timed out");
    return;
  }
  Require(seen.last != nullptr, "a transfer error without a transfer");
  const bool withdrawn = code[at] == "OUT" && IsIn(*seen.last) && seen.question != nullptr;
  const Event& last = withdrawn ? *seen.question : *seen.last;
  const bool lastAborted = withdrawn ? seen.questionAborted : seen.lastAborted;
  Require((code[at] == "IN") == IsIn(last), "a transfer error names the other direction");
  Require(code.size() > at + 1, "a transfer error without its reason");
  const std::string& reason = code[at + 1];
  // Given up on: aborted or cancelled after its wait, or kept by the driver.
  const bool givenUp = lastAborted || !last.completed;
  if (reason == "TIMEOUT") {
    Require(givenUp || last.error == ERROR_OPERATION_ABORTED,
            "a time-out named for a transfer that ended");
  } else if (reason == "STATUS" || reason == "COUNT" || reason == "SHORT") {
    Require(last.completed && last.error == 0, "a transfer's answer blamed for what an error did");
    Require(!WentWell(last, false) || reason == "SHORT" || reason == "COUNT",
            "a transfer that went well blamed");
    if (reason == "SHORT")
      Require(!IsIn(last) && code.size() == at + 4 && code[at + 3] == std::to_string(frameLength),
              "a short OUT transfer's counts");
  } else if (last.completed && last.error != 0 && reason == board::Win32ErrorName(last.error)) {
    // The driver's own error.
  } else {
    // A transfer that was given up on is named as cancelled (or timed out).
    Require(givenUp && reason == "ERROR_OPERATION_ABORTED",
            "a transfer error that is not the driver's");
  }
}

// By the driver's answer: the frame was taken whole (success, both status
// words 0, every byte counted), its bytes were counted done, or it was not
// carried at all (no request, or one that ended cancelled with no byte
// counted).
bool TakenWhole(const Event& out) {
  return out.completed && out.error == 0 && out.requestStatus == 0 && out.transferStatus == 0 &&
         out.count == static_cast<std::int64_t>(board::ConfigurationFrameLength);
}

// The driver reported every byte of the frame done, whatever else it said:
// as for the failed transfer of several frames, those bytes reached the board.
bool CountedWhole(const Event& out) {
  return out.completed && out.count == static_cast<std::int64_t>(board::ConfigurationFrameLength);
}

bool NotCarried(const Event* out) {
  if (out == nullptr) return true;
  const bool cancelled = out->error == ERROR_OPERATION_ABORTED ||
                         out->requestStatus == driverside::kRequestStatusCancelled ||
                         out->transferStatus == driverside::kTransferStatusCancelled;
  return out->completed && cancelled && (out->reported == 0 || out->count == 0);
}

// A frame's transfer failed with others in flight behind it: every frame
// before it was taken whole, and of those behind it, the error calls
// reached only frames counted done and not sent only frames not carried;
// none was sent past those it tells of.
void CheckQueuedFrame(const Run& run, const Seen& seen) {
  const faults::QueueClaims claims = faults::ReadQueueClaims(run.errorCode);
  Require(claims.read && claims.direction == "OUT" && claims.first == claims.last,
          "a queued stream's frame error of another form");
  const std::size_t sent = seen.outs.size();
  auto out = [&](std::uint64_t frame) -> const Event* {
    return frame >= 1 && frame <= sent ? seen.outs[frame - 1] : nullptr;
  };
  Require(claims.first <= sent + (Unsent(run) ? 1 : 0), "the stream names a frame never sent");
  for (std::uint64_t f = 1; f < claims.first; ++f)
    Require(TakenWhole(*out(f)), "a frame before the failed one told sent, not taken whole");
  Require(claims.queuedBehind() < run.queue, "more frames told queued than were in flight");
  std::uint64_t f = claims.first + 1;
  for (std::uint64_t n = 0; n < claims.reachedBehind; ++n, ++f)
    Require(out(f) != nullptr && CountedWhole(*out(f)), "a frame told reached, not counted done");
  f += claims.mayHaveBehind;
  for (std::uint64_t n = 0; n < claims.notSentBehind; ++n, ++f)
    Require(NotCarried(out(f)), "a frame told not sent that the driver may have carried");
  Require(sent < f, "a frame sent past those the error tells of");
}

void CheckFailure(const Run& run, const Seen& seen) {
  const std::vector<std::string>& code = run.errorCode;
  Require(code.size() >= 2 && code[0] == "TRAMEUR", "an error code not of the package");
  std::size_t at = 1;
  const bool stream = run.command == Command::Configure;
  if (code[at] == "FRAME") {
    Require(stream && code.size() >= 4, "a frame named outside a stream");
    at = 3;
  }
  const bool framed = at == 3;
  const std::string& what = code[at];
  const std::size_t frameLength = stream ? board::ConfigurationFrameLength : 4;
  if (what == "RELEASE") {
    Require(seen.refusedClose, "a release error without a refused close");
  } else if (what == "NOBOARD") {
    Require(!seen.anyOpen || seen.gone, "no board, yet one was opened and is still listed");
    Require(run.waitMs < 0, "a wait gave up as if it had not waited");
  } else if (what == "WAIT") {
    // Only a board missing or refusing its open is waited out; other errors are the listing's.
    Require(run.waitMs >= 0 && code.size() == 2, "a wait's error without a wait");
    Require(run.result.find("within " + std::to_string(run.waitMs) + " ms") != std::string::npos,
            "a wait's message without its bound");
  } else if (what == "OPEN") {
    Require(seen.last == nullptr, "an open error after a transfer");
    if (code.size() > at + 1 && code[at + 1] == "NOINTERFACE")
      Require(seen.opened, "no interface on a board never opened");
  } else if (what == "ENDPOINT") {
    Require(seen.last == nullptr && seen.opened, "an endpoint missing after a transfer");
    Require(!stream || framed, "a stream's missing endpoint without its frame");
  } else if (what == "OUT" || what == "IN") {
    CheckTransferCode(run, seen, code, at, frameLength);
    Require(!stream || framed, "a stream's transfer error without its frame");
  } else if (what == "NOANSWER") {
    Require(seen.last != nullptr && IsIn(*seen.last) && seen.last->completed &&
                seen.last->error == 0 && seen.last->delivered < 0 && !seen.lastAborted,
            "no answer named for an IN that brought one");
  } else if (what == "STOPPED" || what == "PROGRESS" || what == "CANCELLED") {
    if (what == "CANCELLED")
      Require(Cancels(run), "a stream cancelled that no one cancelled");
    else
      Require(
          run.progress == (what == "STOPPED" ? Progress::Break : Progress::Error) && !Cancels(run),
          "a stop the progress command did not ask for");
    Require(run.stopAt == 0 || static_cast<int>(run.told.size() / 2) == run.stopAt,
            "stopped at another call of the progress command");
    if (what == "PROGRESS")
      Require(code.back() == "FUZZ REFUSED", "the progress command's own code");
    // It names the bytes that reached the board.
    std::size_t taken = 0;
    for (std::size_t i = 0; i < seen.outs.size(); ++i)
      taken += WentWell(*seen.outs[i], i + 1 == seen.outs.size() && seen.lastAborted) ? 1 : 0;
    Require(code.size() >= 4 && code[2] == std::to_string(BytesIn(run, taken)) &&
                code[3] == std::to_string(kFileSizes[run.file]),
            "a stopped stream's counts are not what reached the board");
  } else {
    Fail("an error code that no driver action calls for");
  }
  if (framed) {
    const std::string frame = code[2];
    const std::size_t sent = seen.outs.size();
    Require(frame == std::to_string(sent) || (what == "ENDPOINT" && frame == "1") ||
                (Unsent(run) && frame == std::to_string(sent + 1)),
            "the stream names another frame than the one that failed");
  }
}

std::string Describe(const Run& run) {
  std::string text = run.script + " -> " + std::to_string(run.code) + " " + run.result;
  if (!run.errorCode.empty()) {
    text += " {";
    for (const std::string& word : run.errorCode) text += " " + word;
    text += " }";
  }
  if (!run.told.empty()) {
    text += " told";
    for (const std::string& word : run.told) text += " " + word;
  }
  return text;
}

// Heads from this byte on run a register batch on an open board: a read of
// 2 to 20 addresses, or a write of as many pairs.
constexpr std::uint8_t kFirstBatchHead = 0xF8;

struct Batch {
  bool writes = false;
  std::vector<std::uint16_t> addresses;
  std::vector<std::uint8_t> values;
  std::vector<Bytes> frames;
  std::string script;
};

Batch PrepareBatch(const std::uint8_t* head) {
  Batch batch;
  batch.writes = (head[1] & 1) != 0;
  const std::size_t count = 2 + (head[1] >> 1) % 19;
  const auto base = static_cast<std::uint16_t>(head[2] << 8 | head[3]);
  std::string words;
  for (std::size_t i = 0; i < count; ++i) {
    const auto address = static_cast<std::uint16_t>(base + i);
    const auto value = static_cast<std::uint8_t>(head[3] + 7 * i);
    batch.addresses.push_back(address);
    batch.values.push_back(value);
    const board::RegisterFrame frame =
        batch.writes ? board::WriteFrame(address, value) : board::ReadFrame(address);
    batch.frames.emplace_back(frame.begin(), frame.end());
    words += " " + std::to_string(address);
    if (batch.writes) words += " " + std::to_string(value);
  }
  batch.script = batch.writes ? "$::b write {" + words + "}" : "$::b read" + words;
  return batch;
}

std::vector<std::size_t> Positions(const std::string& list) {
  Tcl_Obj* words = Tcl_NewStringObj(list.c_str(), -1);
  Tcl_IncrRefCount(words);
  std::vector<std::size_t> positions;
  for (const std::string& word : support::Elements(words)) positions.push_back(std::stoul(word));
  Tcl_DecrRefCount(words);
  return positions;
}

bool Has(const std::vector<std::size_t>& positions, std::size_t position) {
  return std::find(positions.begin(), positions.end(), position) != positions.end();
}

// Whatever the driver did, a batch sends its frames in order, each once, a
// question's answer asked after it; it succeeds only when every frame was
// taken whole and every answer came, its values those the answers
// delivered; a failure names its position, gives the values of the reads
// before it as delivered, and calls written only frames whose bytes the
// driver counted done and not written only those it did not carry.
void CheckBatch(const Batch& batch, int code, const std::string& result,
                const std::vector<std::string>& errorCode, const std::vector<Event>& events) {
  const Seen seen = Look(events);
  const std::size_t count = batch.frames.size();
  Require(seen.outs.size() <= count, "more frames than the batch has");
  for (std::size_t i = 0; i < seen.outs.size(); ++i)
    Require(seen.outs[i]->sent == batch.frames[i], "a batch's frame out of order or not its own");
  Require(batch.writes ? seen.ins.empty() : seen.ins.size() <= seen.outs.size(),
          "an answer asked for that no question called for");
  const std::int64_t frameLength = board::RegisterFrameLength;
  auto whole = [&](const Event& out) {
    return out.completed && out.error == 0 && out.requestStatus == 0 && out.transferStatus == 0 &&
           out.count == frameLength;
  };
  auto answered = [&](std::size_t i) {
    return i < seen.ins.size() && seen.ins[i]->completed && seen.ins[i]->error == 0 &&
           seen.ins[i]->delivered >= 0;
  };
  if (code == TCL_OK) {
    Require(seen.outs.size() == count, "a batch succeeded without all its frames");
    for (std::size_t i = 0; i < count; ++i) {
      Require(whole(*seen.outs[i]), "a batch's frame not taken, yet success");
      if (!batch.writes) Require(answered(i), "a batch's answer lost, yet success");
    }
    if (batch.writes) {
      Require(result.empty(), "a write batch's result");
      return;
    }
    std::string values;
    for (std::size_t i = 0; i < count; ++i)
      values += (i == 0 ? "" : " ") + std::to_string(seen.ins[i]->delivered);
    Require(result == values, "a read batch's values are not the answers delivered");
    return;
  }
  Require(errorCode.size() >= 4 && errorCode[0] == "TRAMEUR",
          "a batch's error code not of the package");
  Require(errorCode[1] == "BATCH", "a batch error without its form");
  Require(errorCode[2] == (batch.writes ? "WRITE" : "READ"), "a batch error of the other kind");
  const std::size_t failed = std::stoul(errorCode[3]);
  Require(failed < count, "a batch failed at a position it does not have");
  for (std::size_t i = 0; i < failed; ++i)
    Require(i < seen.outs.size() && whole(*seen.outs[i]),
            "a position before the failed one told done, its frame not taken");
  if (!batch.writes) {
    Require(errorCode.size() >= 5, "a read batch's error without its values");
    const std::vector<std::size_t> values = Positions(errorCode[4]);
    Require(values.size() == failed, "a read batch gives values past the failed position");
    for (std::size_t i = 0; i < failed; ++i)
      Require(answered(i) && values[i] == static_cast<std::size_t>(seen.ins[i]->delivered),
              "a read batch's value is not the answer delivered");
    return;
  }
  Require(errorCode.size() >= 6, "a write batch's error without what was written");
  const std::vector<std::size_t> written = Positions(errorCode[4]);
  const std::vector<std::size_t> mayHave = Positions(errorCode[5]);
  for (std::size_t i = 0; i < count; ++i) {
    const Event* out = i < seen.outs.size() ? seen.outs[i] : nullptr;
    Require(!(Has(written, i) && Has(mayHave, i)), "a position told both written and in doubt");
    if (i < failed) Require(Has(written, i), "a position before the failed one not told written");
    if (Has(written, i))
      Require(out != nullptr && out->completed && out->count == frameLength,
              "a position told written whose bytes the driver did not count done");
    else if (!Has(mayHave, i))
      Require(NotCarried(out), "a position told not written that the driver may have carried");
  }
}

void RunBatch(const std::uint8_t* head) {
  hostile::HostileDriver& driver = Driver();
  Tcl_Interp* interp = Interp();
  const Batch batch = PrepareBatch(head);
  const int opened = Tcl_EvalEx(interp, "set ::b [trameur::open]", -1, TCL_EVAL_GLOBAL);
  Tcl_ResetResult(interp);
  const std::vector<Event> opening = driver.Events();
  CheckOpens(opening);
  if (opened != TCL_OK) {
    CheckNothingLeft(driver, Abandoned(opening));
    return;
  }
  const std::size_t before = opening.size();
  const int code = Tcl_EvalEx(interp, batch.script.c_str(), -1, TCL_EVAL_GLOBAL);
  const std::string result = Tcl_GetStringResult(interp);
  const std::vector<std::string> errorCode =
      code == TCL_ERROR ? support::ErrorCode(interp, code) : std::vector<std::string>{};
  Tcl_ResetResult(interp);
  std::vector<Event> events = driver.Events();
  Trace(batch.script + " -> " + std::to_string(code) + " " + result, events);
  CheckFrames(batch.frames, batch.writes ? 0 : static_cast<int>(batch.frames.size()), events);
  Require(code == TCL_OK || code == TCL_ERROR, "a batch ended in neither way");
  CheckBatch(
      batch, code, result, errorCode,
      std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()));
  Tcl_EvalEx(interp, "$::b close", -1, TCL_EVAL_GLOBAL);
  Tcl_ResetResult(interp);
  CheckNothingLeft(driver, Abandoned(driver.Events()));
}

}  // namespace

// Heads 0xC0 to 0xFF, a quarter of the byte's values, belong to this file's commands. Ask this
// before RunTrameurCommand.
bool PicksTrameurCommand(const std::uint8_t* head) {
  return head[0] >= kFirstTrameurHead;
}

void RunTrameurCommand(const std::uint8_t* head, hostile::Script script) {
  hostile::HostileDriver& driver = Driver();
  // A mark left by an earlier input's failed read would add its drain's reads.
  if (head[0] >= kFirstBatchHead) {
    board::ForgetAnswersHeld();
    driver.Begin(script);
    RunBatch(head);
    return;
  }
  Run run = Prepare(head);
  // A mark left by an earlier input's failed read would add its drain's reads.
  board::ForgetAnswersHeld();
  driver.Begin(script);
  Execute(run);
  const std::vector<Event> events = driver.Events();
  Trace(Describe(run), events);
  const std::vector<Bytes> frames = Frames(run);
  CheckOpens(events, run.command == Command::Boards);
  const int questions = run.command == Command::Read ? 1 : run.command == Command::Fpga ? 2 : 0;
  CheckFrames(frames, questions, events);
  const Seen seen = Look(events);
  Require(run.code == TCL_OK || run.code == TCL_ERROR, "a command ended in neither way");
  const std::vector<std::string>& code = run.errorCode;
  if (run.code == TCL_OK) {
    CheckSuccess(run, seen, frames);
  } else if (run.queue > 1 && code.size() > 3 && code[1] == "FRAME" && code[3] == "OUT") {
    CheckQueuedFrame(run, seen);
  } else {
    CheckFailure(run, seen);
  }
  if (run.command == Command::Configure) CheckTold(run, seen);
  CheckNothingLeft(driver, Abandoned(events));
}

}  // namespace fuzzcheck
