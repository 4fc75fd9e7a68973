#include "tcl/hosted/stubs.h"

#include <mutex>

bool BindTclStubs(Tcl_Interp* interp) {
  // Every interpreter of the one Tcl library shares its table, so that once is enough; the
  // flag keeps threads that make interpreters side by side from writing it together.
  static std::once_flag once;
  static bool bound = false;
  std::call_once(once, [interp] { bound = Tcl_InitStubs(interp, TCL_VERSION, 0) != nullptr; });
  return bound;
}
