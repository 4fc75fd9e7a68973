// The Trameursim commands. Each takes the words after its name and returns
// its result (null for an empty one), or throws Failure.
#pragma once

#include <tcl.h>

#include "sim/control.h"
#include "trameursim/arguments.h"

namespace trameursim {

using Command = Tcl_Obj* (*)(Words& words);

struct CommandEntry {
  const char* name;  // within ::trameursim
  const char* usage;
  Command run;
};

// Every command, in the order the documentation lists them.
extern const CommandEntry kCommands[];
extern const std::size_t kCommandCount;

// The emulator that the commands steer, as Trameursim_Init found it.
sim::Control& Emulator();

// Boards (board_commands.cpp, attach.cpp).
Tcl_Obj* ResetCmd(Words& words);
Tcl_Obj* AttachCmd(Words& words);
Tcl_Obj* DetachCmd(Words& words);
Tcl_Obj* BoardsCmd(Words& words);
Tcl_Obj* BoardCmd(Words& words);
Tcl_Obj* RegisterCmd(Words& words);
Tcl_Obj* VersionCmd(Words& words);
Tcl_Obj* FpgaCmd(Words& words);
Tcl_Obj* QueueCmd(Words& words);

// Logs (log_commands.cpp).
Tcl_Obj* FramesCmd(Words& words);
Tcl_Obj* ImageCmd(Words& words);
Tcl_Obj* RequestsCmd(Words& words);
Tcl_Obj* ClearCmd(Words& words);
Tcl_Obj* CensusCmd(Words& words);

// Faults (fault_commands.cpp).
Tcl_Obj* FaultCmd(Words& words);

// The modelled bus time (bustime_command.cpp).
Tcl_Obj* BusTimeCmd(Words& words);

// Result helpers.
Tcl_Obj* NumberObj(std::uint64_t value);
void PutKey(Tcl_Obj* dict, const char* key, Tcl_Obj* value);

}  // namespace trameursim
