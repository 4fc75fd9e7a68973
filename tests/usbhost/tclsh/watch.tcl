# trameur::watch through the libusb driver: a board plugged in and out at
# run time is told arrived with its dict, as trameur::boards gives it, and
# removed with the same dict. Prints one line per check and exits with the
# count of those that failed.
source [file join [file dirname [info script]] checks.tcl]

set events {}
proc heard {event board} {
    lappend ::events [list $event $board [clock microseconds]]
}
# Runs the event loop until `count` events were heard, 5 s at most.
proc await {count} {
    # The timer writes ::events too, so that vwait returns.
    set timer [after 5000 {set ::timedOut 1; set ::events $::events}]
    while {[llength $::events] < $count && ![info exists ::timedOut]} {
        vwait ::events
    }
    after cancel $timer
    unset -nocomplain ::timedOut
}

set id [trameur::watch heard]
set plugged [clock microseconds]
set path [usbtest::plug 3]
await 1
set listed {}
foreach board [trameur::boards] {
    if {[dict get $board path] eq $path} {set listed $board}
}
usbtest::unplug 3
set unplugged [clock microseconds]
await 2
trameur::unwatch $id
lassign [lindex $events 0] event arrival arrivedAt
lassign [lindex $events 1] gone removal removedAt
if {[llength $events] < 2} {
    check count [llength $events] 2
    exit 1
}
check arrived $event arrived
check arrived-path [dict get $arrival path] $path
check arrived-dict [expr {$listed ne {} && $arrival eq $listed}] 1
check removed $gone removed
check removed-dict [expr {$removal eq $arrival}] 1
check count [llength $events] 2
check left [llength [trameur::boards]] 1
set arrivalMs [expr {($arrivedAt - $plugged) / 1000}]
set removalMs [expr {($removedAt - $unplugged) / 1000}]
check "told within 1 s (arrival $arrivalMs ms, removal $removalMs ms)" \
    [expr {$arrivalMs < 1000 && $removalMs < 1000}] 1
exit $failed
