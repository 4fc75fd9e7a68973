// Background configuration streams: trameur::configure ... -command PREFIX
// runs its stream on a thread of the package's own and returns a token at
// once; trameur::status, trameur::wait and trameur::cancel take the token.
//
// The stream thread never touches Tcl but to queue an event to the thread
// that started it (Tcl_ThreadQueueEvent, with events that thread allocated
// beforehand) and alert it. Progress is coalesced: the latest counts wait
// in the stream for that thread's event loop, and the stream goes on. The
// -progress and final calls run in the starting thread, at global level.
// The token lives until its final call has returned.
//
// An interpreter deleted, the starting thread ended or the process exiting
// stops the stream after the transfer in progress and drops its calls; a
// thread's end and the process's exit wait for the stream thread up to
// kEndWait, so that the board is given back before they go on.
#pragma once

#include <tcl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/stream.h"
#include "tcl/threaded_tcl.h"
#include "tcl/trameur_args.h"

namespace trameur {

// How a stream thread's work ended, in words that need no interpreter.
struct StreamEnding {
  enum Kind { Sent, Failed, ReadFailed, Stopped };
  Kind kind = Sent;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  std::string message;            // Failed
  std::vector<std::string> code;  // Failed: after TRAMEUR
  int error = 0;                  // ReadFailed: errno
};

// The stream's work, run on the stream thread with the hooks that report
// its progress and stop it; the board is opened and given back inside.
using StreamBody = std::function<StreamEnding(const board::StreamHooks& hooks)>;

// The longest a thread's end or the process's exit waits for a stream
// thread to give the board back.
constexpr std::chrono::milliseconds kEndWait{5000};

// Starts `body` on a thread of its own and returns the token. `command` and
// `progress` are command prefixes (lists), null or empty for none; `shown`
// names the source in a read error.
Tcl_Obj* StartBackground(Tcl_Interp* interp, Tcl_Obj* command, Tcl_Obj* progress,
                         const std::string& shown, StreamBody body);

// trameur::status, trameur::wait and trameur::cancel.
Tcl_Obj* StatusCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* WaitCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* CancelCmd(Tcl_Interp* interp, Words& words);

}  // namespace trameur
