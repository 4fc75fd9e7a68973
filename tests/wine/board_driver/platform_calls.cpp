// The stand-in's own calls that the emulator makes. Here the platform's
// calls serve the programs, and the fixture cannot make them fail nor count
// what they hold: that census is the calling process's to take.
#include <stdexcept>

#include "winapi/standin/control.h"

namespace winapi {

void ClearFaults() {}

void FailUnregisterNotification(DWORD, unsigned count) {
  if (count != 0) throw std::runtime_error("the fixture board driver cannot play this fault");
}

void FailCreateEvent(DWORD, unsigned count) {
  if (count != 0) throw std::runtime_error("the fixture board driver cannot play this fault");
}

Census CurrentCensus() {
  return Census();
}

}  // namespace winapi
