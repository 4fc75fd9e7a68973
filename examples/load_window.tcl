# A window that loads a configuration file into the board, with a progress
# bar and a Cancel button, and stays alive while it loads: the file goes to
# the board on a background stream, and its progress comes back as events.
#
#   wish examples/load_window.tcl ?-board BOARD? ?FILE?
#
# Without FILE, a file dialog asks for one; "Open..." loads another. BOARD is what trameur::configure's
# -board takes. The environment variable TRAMEUR_LIBDIR may name the
# directory of the built package (build/tcl in the build tree).

package require Tk
if {[info exists env(TRAMEUR_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 [file normalize $env(TRAMEUR_LIBDIR)]]
}
package require Trameur

set board {}   ;# the -board option and its value, or nothing
set file {}
set words $argv
while {[llength $words] > 0} {
    set words [lassign $words word]
    if {$word eq "-board"} {
        set words [lassign $words value]
        set board [list -board $value]
    } else {
        set file $word
    }
}

# The stream's token while a load runs, else empty.
set token {}

wm title . "Load the FPGA"
ttk::frame .f -padding 12
ttk::label .f.file -text "No file" -width 48
ttk::progressbar .f.bar -length 360 -maximum 1 -value 0
ttk::label .f.state -text "" -wraplength 360
ttk::button .f.open -text "Open..." -command chooseFile
ttk::button .f.cancel -text Cancel -command cancel -state disabled
grid .f.file - -sticky w
grid .f.bar - -sticky ew -pady 8
grid .f.state - -sticky w
grid .f.open .f.cancel -sticky e -pady {8 0}
grid columnconfigure .f 0 -weight 1
pack .f -fill both -expand 1

proc chooseFile {} {
    set path [tk_getOpenFile -title "Configuration file"]
    if {$path ne ""} {
        startLoad $path
    }
}

# Starts a load. trameur::configure returns at once with a token; the frames
# go out on a thread of the package's own.
proc startLoad {path} {
    .f.file configure -text [file tail $path]
    .f.bar configure -maximum 1 -value 0
    if {[catch {
        set ::token [trameur::configure $path {*}$::board \
                         -progress progress -command finished]
    } message]} {
        # Refused before any frame: no file, no threads in this Tcl...
        .f.state configure -text "Failed: $message"
        return
    }
    .f.state configure -text "Loading..."
    .f.open state disabled
    .f.cancel state !disabled
}

# Called from the event loop with the bytes sent so far and the total.
proc progress {sent total} {
    .f.bar configure -maximum [expr {max($total, 1)}] -value $sent
    .f.state configure -text [format "%.1f of %.1f MiB" \
        [expr {$sent / 1048576.0}] [expr {$total / 1048576.0}]]
}

# The stream stops after the transfer in progress; finished tells the end.
proc cancel {} {
    if {$::token ne ""} {
        trameur::cancel $::token
        .f.state configure -text "Cancelling..."
        .f.cancel state disabled
    }
}

# Called once when the stream has ended, whichever way, with its token.
proc finished {token} {
    set status [trameur::status $token]
    set sent [dict get $status sent]
    switch -- [dict get $status state] {
        done {
            .f.state configure -text "Done: $sent bytes loaded"
        }
        cancelled {
            .f.state configure -text "Cancelled after $sent bytes"
        }
        default {
            .f.state configure -text "Failed: [dict get $status message]"
        }
    }
    set ::token {}
    .f.open state !disabled
    .f.cancel state disabled
}

if {$file ne ""} {
    startLoad $file
} else {
    after idle chooseFile
}
