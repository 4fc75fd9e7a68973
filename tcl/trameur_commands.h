// The ::trameur commands. Each takes the interpreter and its words and
// returns its result (null for an empty one), or throws Failure.
#pragma once

#include <tcl.h>

#include "tcl/trameur_args.h"

namespace trameur {

using Command = Tcl_Obj* (*)(Tcl_Interp* interp, Words& words);

struct CommandEntry {
  const char* name;  // within ::trameur
  const char* usage;
  std::vector<std::string> options;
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

}  // namespace trameur
