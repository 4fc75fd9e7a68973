// Whether an interpreter's Tcl was built with threads: what a background
// stream and a watch need, as both get their news from a thread of the
// package's own through the interpreter's event queue.
#pragma once

#include <tcl.h>

namespace trameur {

bool ThreadedTcl(Tcl_Interp* interp);

}  // namespace trameur
