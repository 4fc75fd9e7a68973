// The six script commands, on Tcl's string-argument interface: argv[0] is the
// command's own name, so argc counts it too.
#pragma once

#include <tcl.h>

// Tcl 8.4 headers make the argument strings const only with CONST84; later
// headers have them const and, from Tcl 9 on, no longer define the macro.
#ifndef CONST84
#define CONST84 const
#endif

int EcrireUSBCmd(void* clientData, Tcl_Interp* interp, int argc, CONST84 char* argv[]);
int LireUSBCmd(void* clientData, Tcl_Interp* interp, int argc, CONST84 char* argv[]);
int LireVersionCmd(void* clientData, Tcl_Interp* interp, int argc, CONST84 char* argv[]);
int LireVersionFPGACmd(void* clientData, Tcl_Interp* interp, int argc, CONST84 char* argv[]);
int LireNbrPinFPGACmd(void* clientData, Tcl_Interp* interp, int argc, CONST84 char* argv[]);
int Configuration_PSCmd(void* clientData, Tcl_Interp* interp, int argc, CONST84 char* argv[]);
