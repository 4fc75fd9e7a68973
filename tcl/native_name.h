// File names as the C library takes them: the interpreter's text is UTF-8,
// the C library's names are in the system encoding, as the script's own
// open converts them.
#pragma once

#include <string>

#include "tcl/tcl_size.h"

// The name in the system encoding; a NUL in the text stays in it, for the
// opener to refuse (board/byte_source.h).
std::string NativeName(const char* text, Tcl_Size length);
