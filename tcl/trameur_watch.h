// trameur::watch and trameur::unwatch: boards that arrive and are removed,
// told to a command prefix from the event loop of the thread that asked.
#pragma once

#include <tcl.h>

#include <string>

namespace trameur {

// Makes both commands in ::trameur; returns their names for the export.
std::string RegisterWatchCommands(Tcl_Interp* interp);

}  // namespace trameur
