#include "tclshare/failure.h"

namespace tclshare {

Failure WrongCount(const std::string& usage) {
  return Failure("wrong # args: should be \"" + usage + "\"", {"USAGE"});
}

std::string Text(Tcl_Obj* word) {
  Tcl_Size length = 0;
  const char* text = Tcl_GetStringFromObj(word, &length);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace tclshare
