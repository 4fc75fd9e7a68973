// The package's hex formatter, for the Tcl layer, which reaches the device
// library only through board/.
#pragma once

#include "usb/hex.h"

namespace board {

using usb::Hex;

}  // namespace board
