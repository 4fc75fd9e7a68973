// The child side of the peak memory measure: sends a file of `bytes` through
// Configuration_PS and prints VmHWM before and after, and the image size.
#pragma once

#include <cstddef>

namespace bench {

int PeakChild(std::size_t bytes, bool trim);

}  // namespace bench
