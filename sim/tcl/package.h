// The Trameursim package's entry, and its offer as a static package.
#pragma once

#include <tcl.h>

extern "C" __attribute__((visibility("default"))) int Trameursim_Init(Tcl_Interp* interp);

namespace trameursim {

// Tcl refuses a second `load FILE PREFIX` of a file already loaded with
// another prefix. The init function of the library's other package calls this
// so that `load {} Trameursim` finds the emulator's package.
void OfferPackage();

}  // namespace trameursim
