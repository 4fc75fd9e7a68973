// What a test reads back from an interpreter: a list's words, and the
// -errorcode of a script that failed.
#pragma once

#include <string>
#include <vector>

#include "tclshare/tcl_size.h"

namespace support {

// The words of a list, as text; none for a null or a malformed list.
std::vector<std::string> Elements(Tcl_Obj* list);
// The words of -errorcode from the return options of `code`.
std::vector<std::string> ErrorCode(Tcl_Interp* interp, int code);

}  // namespace support
