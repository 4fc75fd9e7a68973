// Other packages that live in this library file.
#pragma once

// Tcl 8 loads a library file under one prefix only. Once the file is loaded
// for Trameur, the other packages of the file are offered as static packages,
// which `load {} PREFIX` (see pkgIndex.tcl) then finds.
void OfferCompanionPackages();
