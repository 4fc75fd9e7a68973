# Index of the Trameur package for Windows. Four libraries stand in this
# folder: for Tcl 8 and for Tcl 9 (whose names start with tcl9), each 32- and
# 64-bit; the interpreter that reads this loads the one built for its Tcl and
# its pointer size.
if {[package vcompare [info tclversion] 9.0] >= 0} {
    set trameurBuild tcl9trameur
} else {
    set trameurBuild trameur
}
if {[info exists ::tcl_platform(pointerSize)]} {
    append trameurBuild [expr {8 * $::tcl_platform(pointerSize)}]
} else {
    append trameurBuild [expr {8 * $::tcl_platform(wordSize)}]
}
package ifneeded Trameur 1.0 [list load [file join $dir $trameurBuild.dll] Trameur]
unset trameurBuild
