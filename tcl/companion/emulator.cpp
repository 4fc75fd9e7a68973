// A library whose stand-in may be served by the emulator: Trameursim steers it
// through the emulator's control.
#include "sim/control.h"
#include "tcl/companion.h"

void* CompanionData() {
  return sim::LocalControl();
}
