// A library with Trameur alone.
#include "tcl/companion.h"

void OfferCompanionPackages() {}
