// A failed release of a board's driver handle, as the device layer throws it
// from a close: what() is the message, code() the Win32 error.
#pragma once

#include "usb/release_error.h"

namespace board {

using usb::ReleaseError;

}  // namespace board
