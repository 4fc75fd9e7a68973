// Tcl's own headers, with Tcl_Size on every Tcl: Tcl 9 counts lengths and
// list sizes in Tcl_Size; older headers count them in int and lack the type.
#pragma once

#include <tcl.h>

#include <climits>

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif
