// What the Trameur package hands to the packages that build on it, as its
// package client data (Tcl_PkgRequireEx gives it to them).
#pragma once

// The emulator's control (a sim::Control*) when the emulated board serves
// this library; null otherwise.
void* CompanionData();
