// The ::trameur commands. Each takes the interpreter and its words and
// returns its result (null for an empty one), or throws Failure.
#pragma once

#include <tcl.h>

#include <functional>

#include "tcl/trameur_args.h"

namespace trameur {

using Command = Tcl_Obj* (*)(Tcl_Interp* interp, Words& words);

struct CommandEntry {
  const char* name;  // within ::trameur
  const char* usage;
  OptionNames options;
  Command run;
};

// Registers (trameur_registers.cpp).
Tcl_Obj* ReadCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* WriteCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* VersionCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* FpgaCmd(Tcl_Interp* interp, Words& words);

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
// The table's entry of the ::trameur command `name`.
const CommandEntry& Entry(const char* name);

}  // namespace trameur
