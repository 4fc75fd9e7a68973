/*
 * Copies Tcl values into plain strings, so that the results outlive the objects they came from.
 */
#include "tests/support/interp.h"

namespace support {

std::vector<std::string> Elements(Tcl_Obj* list) {
  std::vector<std::string> words;
  Tcl_Size count = 0;
  Tcl_Obj** items = nullptr;
  if (list == nullptr || Tcl_ListObjGetElements(nullptr, list, &count, &items) != TCL_OK)
    return words;
  for (Tcl_Size i = 0; i < count; ++i) words.emplace_back(Tcl_GetString(items[i]));
  return words;
}

std::vector<std::string> ErrorCode(Tcl_Interp* interp, int code) {
  Tcl_Obj* options = Tcl_GetReturnOptions(interp, code);
  // Held until the words are copied, since value is borrowed from this dictionary.
  Tcl_IncrRefCount(options);
  Tcl_Obj* key = Tcl_NewStringObj("-errorcode", -1);
  Tcl_IncrRefCount(key);
  // Stays null without an -errorcode, and Elements then gives no words.
  Tcl_Obj* value = nullptr;
  Tcl_DictObjGet(nullptr, options, key, &value);
  std::vector<std::string> words = Elements(value);
  Tcl_DecrRefCount(key);
  Tcl_DecrRefCount(options);
  return words;
}

}  // namespace support
