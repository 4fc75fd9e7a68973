# Runs every .test file of this folder under tcltest, each in a tclsh of its
# own, against the package found on the package path (the build tree's when
# TRAMEUR_LIBDIR names it); ends with one line `tclX.Y: N passed, N failed`
# and exits with 1 when a test fails or a test file does not run to its end.
#
# Written in Tcl 8.4's language, which runs only portable.test.
package require tcltest 2.2
namespace import tcltest::*

eval [list configure -testdir [file dirname [file normalize [info script]]]] $argv

# The totals, as runAllTests tallies them from each file's report; a file
# that stopped before its end (runAllTests keeps a list of them) counts as one
# failure.
proc tcltest::cleanupTestsHook {} {
    variable numTests
    upvar 2 testFileFailures stopped
    set failed $numTests(Failed)
    if {[info exists stopped]} {
        incr failed [llength $stopped]
    }
    set ::totals [list $numTests(Passed) $failed $numTests(Skipped)]
}
runAllTests
foreach {passed failed skipped} $::totals break
puts "tcl[info tclversion]: $passed passed, $failed failed, $skipped skipped"
exit [expr {$failed > 0}]
