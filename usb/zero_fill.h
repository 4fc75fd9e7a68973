// Clearing the device's text buffers of a few hundred bytes.
#pragma once

#include <cstddef>

namespace usb {

// Zero-fills `size` bytes at `at`. Out of line on purpose: where it sees
// the size, the compiler inlines a string instruction whose start-up costs
// more than the library's memset at these sizes, several times an exchange.
void ZeroFill(void* at, std::size_t size);

}  // namespace usb
