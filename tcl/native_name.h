// File names as the opener takes them (board/byte_source.h): the
// interpreter's text is UTF-8; the opener takes the system encoding, as the
// script's own open converts names, or UTF-8 where the platform opens names
// by their characters (Windows).
#pragma once

#include <string>

#include "tclshare/tcl_size.h"

// The name in the opener's encoding; a NUL in the text stays in it, for the
// opener to refuse (board/byte_source.h).
std::string NativeName(const char* text, Tcl_Size length);
