#include "tcl/native_name.h"

std::string NativeName(const char* text, Tcl_Size length) {
  Tcl_DString name;
  Tcl_UtfToExternalDString(nullptr, text, length, &name);
  std::string native(Tcl_DStringValue(&name), static_cast<std::size_t>(Tcl_DStringLength(&name)));
  Tcl_DStringFree(&name);
  return native;
}
