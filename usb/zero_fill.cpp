/*
 * Hands the caller's range to memset; a size of 0 writes nothing.
 */
#include "usb/zero_fill.h"

#include <cstring>

namespace usb {

void ZeroFill(void* at, std::size_t size) {
  std::memset(at, 0, size);
}

}  // namespace usb
