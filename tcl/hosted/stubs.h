// The commands in a program of one's own, beside the Tcl library itself:
// they are built for the package library, through Tcl's stubs, which the
// program binds once to its interpreters' table before any command runs.
#pragma once

#include <tcl.h>

// True once bound; the first call binds, from any interpreter of the process.
bool BindTclStubs(Tcl_Interp* interp);
