// The ::trameur commands. Each takes the interpreter and its words and
// returns its result (null for an empty one), or throws Failure.
#pragma once

#include <tcl.h>

#include <functional>
#include <string>

#include "tcl/trameur_args.h"

namespace trameur {

using Command = Tcl_Obj* (*)(Tcl_Interp* interp, Words& words);

struct CommandEntry {
  const char* name;     // within ::trameur
  const char* words;    // the usage's words after the name, but -board
  OptionNames options;  // but -board
  Command run;
  bool board = true;  // takes -board; a stream's token or a watch's id names what it acts on
};

// What trameur::configure and an open board's configure take alike.
inline constexpr const char* kStreamWords =
    "PATH|-channel CHAN|-data BYTES ?-frames N? ?-queue N? ?-progress COMMAND? "
    "?-interruptible BOOLEAN? ?-command PREFIX?";
inline constexpr OptionNames kStreamOptions = {
    {"-channel", "-command", "-data", "-frames", "-interruptible", "-progress", "-queue"}};

// "NAME WORDS", or "NAME" when a command takes no words.
std::string Usage(const std::string& name, const char* words);

// Registers (trameur_registers.cpp).
Tcl_Obj* ReadCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* WriteCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* VersionCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* FpgaCmd(Tcl_Interp* interp, Words& words);
// The same operations for any session: each reads its words, then runs on
// the session that `session` gives (opened only once the words are good).
using SessionOf = std::function<board::Session&()>;
Tcl_Obj* ReadOn(Words& words, const SessionOf& session);
Tcl_Obj* WriteOn(Words& words, const SessionOf& session);
Tcl_Obj* VersionOn(Words& words, const SessionOf& session);
Tcl_Obj* FpgaOn(Words& words, const SessionOf& session);
// Throws the session's failure unless the operation went well.
void Check(const board::Session& session, bool ok);
// An open board's read of ADDRESS ?ADDRESS ...? and write of ADDRESS VALUE
// or {ADDRESS VALUE ...}: several as one batch, one as ReadOn and WriteOn
// (trameur_batch.cpp).
Tcl_Obj* ReadBatchOn(Words& words, const SessionOf& session);
Tcl_Obj* WriteBatchOn(Words& words, const SessionOf& session);

// The board listing (trameur_boards.cpp).
Tcl_Obj* BoardsCmd(Tcl_Interp* interp, Words& words);

// The configuration stream (trameur_configure.cpp).
Tcl_Obj* ConfigureCmd(Tcl_Interp* interp, Words& words);
// The same on the session `open`, left open; with `open` null, on the board
// of -board, opened for the stream and closed after it.
Tcl_Obj* ConfigureOn(Tcl_Interp* interp, Words& words, board::Session* open);

// A board's dict, as trameur::boards lists it (trameur_boards.cpp).
Tcl_Obj* DescribeBoard(board::Session& session);

// trameur::open and the commands of the boards it opens (trameur_open.cpp).
Tcl_Obj* OpenCmd(Tcl_Interp* interp, Words& words);
// Runs `body` for a command: its result (null for an empty one) becomes the
// interpreter's, a Failure or any other exception an error (trameur_ns.cpp).
int Guard(Tcl_Interp* interp, const std::function<Tcl_Obj*()>& body);

}  // namespace trameur
