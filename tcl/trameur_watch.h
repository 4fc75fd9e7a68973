// trameur::watch and trameur::unwatch: boards that arrive and are removed,
// told to a command prefix from the event loop of the thread that asked.
#pragma once

#include "tcl/trameur_commands.h"

namespace trameur {

Tcl_Obj* WatchCmd(Tcl_Interp* interp, Words& words);
Tcl_Obj* UnwatchCmd(Tcl_Interp* interp, Words& words);

}  // namespace trameur
