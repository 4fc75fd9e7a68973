# What the scripts run in a tclsh with the board plugged in share: the
# package from the build folder the first argument names, and `check`, which
# prints one line per check and counts in ::failed those that failed.
lappend auto_path [lindex $argv 0]
package require Trameur

set failed 0
proc check {name got expected} {
    if {$got eq $expected} {
        puts "ok $name"
    } else {
        puts "FAILED $name: got {$got}, expected {$expected}"
        incr ::failed
    }
}
