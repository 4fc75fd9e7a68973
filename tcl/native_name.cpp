#include "tcl/native_name.h"

#include "board/byte_source.h"

std::string NativeName(const char* text, Tcl_Size length) {
  // No name: the system encoding, which Tcl takes as a null encoding.
  const char* wanted = board::FileNameEncoding();
  Tcl_Encoding encoding = wanted != nullptr ? Tcl_GetEncoding(nullptr, wanted) : nullptr;
  Tcl_DString name;
  Tcl_UtfToExternalDString(encoding, text, length, &name);
  std::string native(Tcl_DStringValue(&name), static_cast<std::size_t>(Tcl_DStringLength(&name)));
  Tcl_DStringFree(&name);
  if (encoding != nullptr) Tcl_FreeEncoding(encoding);
  return native;
}
