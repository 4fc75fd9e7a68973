// The ::trameur namespace: object commands that take integers read alike in every Tcl,
// check ranges, fail with a message and an -errorcode list, pick a board
// with -board, and stream a configuration in one open session.
#pragma once

#include <tcl.h>

// Creates the commands and exports them from ::trameur.
int RegisterTrameurNamespace(Tcl_Interp* interp);
