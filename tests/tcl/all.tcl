# Runs every .test file of this folder under tcltest, each in a tclsh of its
# own, against the package library of the build tree (TRAMEUR_LIBDIR); exits
# with 1 when a test fails or a test file does not run to its end.
package require Tcl 8.5
package require tcltest 2.2
namespace import tcltest::*

configure -testdir [file dirname [file normalize [info script]]] {*}$argv
if {[runAllTests]} {
    exit 1
}
