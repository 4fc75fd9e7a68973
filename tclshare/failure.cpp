/*
 * Builds the wording of argument errors and takes words out of Tcl objects, for commands that
 * report trouble by throwing Failure.
 */
#include "tclshare/failure.h"

namespace tclshare {

std::string OneOf(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The comma comes only with three words or more.
    if (i > 0) text += words.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == words.size()) text += "or ";
    text += words[i];
  }
  return text;
}

Failure WrongCount(const std::string& usage) {
  return Failure("wrong # args: should be \"" + usage + "\"", {"USAGE"});
}

std::string Text(Tcl_Obj* word) {
  Tcl_Size length = 0;
  const char* text = Tcl_GetStringFromObj(word, &length);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace tclshare
