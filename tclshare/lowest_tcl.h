// The lowest Tcl that a package library asks Tcl_InitStubs for: headers of
// Tcl 9 build a library that only a Tcl 9 interpreter can load, and a lower
// requirement would refuse that interpreter.
#pragma once

#include <tcl.h>

namespace tclshare {

// `tcl8`, the lowest Tcl 8 the package loads into, under Tcl 8 headers.
constexpr const char* LowestTcl([[maybe_unused]] const char* tcl8) {
#if TCL_MAJOR_VERSION >= 9
  return "9.0";
#else
  return tcl8;
#endif
}

}  // namespace tclshare
