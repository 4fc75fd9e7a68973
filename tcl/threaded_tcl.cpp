#include "tcl/threaded_tcl.h"

#include <string>

namespace trameur {

bool ThreadedTcl(Tcl_Interp* interp) {
  int major = 0;
  int minor = 0;
  Tcl_GetVersion(&major, &minor, nullptr, nullptr);
  // Every Tcl 9 has threads; before it, tcl_platform says.
  if (major >= 9) return true;
  const char* threaded = Tcl_GetVar2(interp, "tcl_platform", "threaded", TCL_GLOBAL_ONLY);
  return threaded != nullptr && std::string(threaded) == "1";
}

}  // namespace trameur
