// The census of what the platform layer still holds open for the process:
// the stand-in counts it, and tests read it to prove that nothing leaks.
#pragma once

#include <cstddef>

namespace winapi {

struct Census {
  std::size_t handles = 0;        // open device file, mutex and window handles
  std::size_t events = 0;         // live events
  std::size_t registrations = 0;  // live device notification registrations
  std::size_t infoSets = 0;       // live device information sets
  std::size_t pending = 0;        // DeviceIoControl requests not yet completed
};

}  // namespace winapi
