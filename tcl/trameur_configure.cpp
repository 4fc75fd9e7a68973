// trameur::configure: the configuration stream of a file in one session,
// with a progress command.
#include <cerrno>
#include <cstring>

#include "board/stream.h"
#include "board/stream_claim.h"
#include "tcl/trameur_commands.h"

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

// The progress command's error, under a code of ours that ends with its
// own; -errorinfo keeps its trace.
[[noreturn]] void ProgressFailure(Tcl_Interp* interp, const board::StreamOutcome& outcome,
                                  std::uint64_t total) {
  std::string message = Text(Tcl_GetObjResult(interp));
  Tcl_Obj* code = Tcl_GetVar2Ex(interp, "errorCode", nullptr, TCL_GLOBAL_ONLY);
  std::string ownCode = code != nullptr ? Text(code) : "NONE";
  Tcl_AddErrorInfo(interp, "\n    (-progress command of trameur::configure)");
  throw Failure("progress command failed after " + Count(outcome.sent, total) + ": " + message,
                {"PROGRESS", std::to_string(outcome.sent), std::to_string(total), ownCode});
}

}  // namespace

Tcl_Obj* ConfigureCmd(Tcl_Interp* interp, Words& words) {
  words.Expect(1);
  Tcl_Obj* progressPrefix = words.Option("-progress");
  Tcl_Size prefixWords = 0;
  // A prefix that is not a list would fail at its first call, after the
  // start frame; an empty one, as with Tcl's own callbacks, is none.
  if (progressPrefix != nullptr &&
      Tcl_ListObjLength(interp, progressPrefix, &prefixWords) != TCL_OK)
    throw Raised{};
  if (prefixWords == 0) progressPrefix = nullptr;
  std::string shown = Text(words.positional()[0]);

  // The interpreter's text is UTF-8; the C library takes names in the
  // system encoding.
  Tcl_DString path;
  Tcl_UtfToExternalDString(nullptr, shown.data(), static_cast<Tcl_Size>(shown.size()), &path);
  // A NUL inside the name would open another file, the one named by the part before it.
  bool cut =
      std::strlen(Tcl_DStringValue(&path)) != static_cast<std::size_t>(Tcl_DStringLength(&path));
  board::ConfigurationFile file;
  file.error = EINVAL;
  if (!cut) file = board::OpenConfigurationFile(Tcl_DStringValue(&path));
  Tcl_DStringFree(&path);
  if (file.error != 0) PosixFailure(interp, "couldn't read \"" + shown + "\"", file.error);

  std::unique_ptr<board::Session> session = OpenBoard(words);
  // No other process's stream to this board comes between its frames.
  board::StreamClaim claim(session->index());
  if (!claim.owns()) throw BusyFailure();
  ProgressCommand command(interp, progressPrefix);
  board::Progress progress;
  if (progressPrefix != nullptr) progress = std::ref(command);
  board::StreamOutcome outcome = board::StreamConfiguration(*session, file, progress);

  switch (outcome.status) {
    case board::StreamOutcome::Sent:
      break;
    case board::StreamOutcome::FrameFailed:
      throw FaultFailure(session->fault(), *session,
                         "frame " + std::to_string(outcome.frame) + " failed after " +
                             Count(outcome.sent, file.size) + ": ",
                         {"FRAME", std::to_string(outcome.frame)});
    case board::StreamOutcome::ReadFailed:
      PosixFailure(interp,
                   "error reading \"" + shown + "\" after " + Count(outcome.sent, file.size),
                   outcome.error);
    case board::StreamOutcome::Stopped:
      if (command.status() == TCL_BREAK) {
        throw Failure(
            "configuration stopped by the progress command after " + Count(outcome.sent, file.size),
            {"STOPPED", std::to_string(outcome.sent), std::to_string(file.size)});
      }
      ProgressFailure(interp, outcome, file.size);
  }
  session->Close();
  return IntegerObj(static_cast<std::int64_t>(outcome.sent));
}

}  // namespace trameur
