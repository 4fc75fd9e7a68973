// A library that also holds the emulator's package, Trameursim.
#include "sim/tcl/package.h"
#include "tcl/companion.h"

void OfferCompanionPackages() {
  trameursim::OfferPackage();
}
