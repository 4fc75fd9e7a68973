// Names of the Win32 errors the device layer meets, for messages and error
// codes that a script can test.
#pragma once

#include <cstdint>
#include <string>

namespace board {

// "ERROR_ACCESS_DENIED" for 5; an error without a name here gives its
// number in decimal.
std::string Win32ErrorName(std::uint32_t error);

}  // namespace board
