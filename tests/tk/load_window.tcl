# Runs examples/load_window.tcl in this wish against the emulated board: a
# whole load, during which the event loop keeps turning and a screenshot of
# the window is taken, then a load cancelled part-way by its button. The
# example is known by its widgets (.f.bar, .f.state, .f.cancel) and its
# procedures (startLoad, and progress and finished, which are traced).
#
#   wish load_window.tcl EXAMPLE ARTEFACTS IMPORT
#
# EXAMPLE is the example's path, ARTEFACTS the folder that gets
# load_window.png, IMPORT the screenshot tool (ImageMagick's import). Ends
# with `tk.window: N passed, N failed`.
package require tcltest 2.2
namespace import tcltest::*
lassign $argv example artefacts import
set argv {}
configure -verbose {body error}

if {[info exists env(TRAMEUR_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 [file normalize $env(TRAMEUR_LIBDIR)]]
}
package require Trameursim
trameursim::reset

set screenshot [file join $artefacts load_window.png]
file mkdir $artefacts
file delete $screenshot

# 16 MiB, each 64 KiB block numbered, so that a block sent twice or out of
# place shows in the image.
set block {}
for {set i 0} {$i < 16384} {incr i} {
    append block [binary format I [expr {$i * 2654435761 & 0xFFFFFFFF}]]
}
set data {}
for {set i 0} {$i < 256} {incr i} {
    append data [binary format I $i] [string range $block 4 end]
}
set size [string length $data]
set path [file join [pwd] load_window.bin]
set channel [open $path wb]
puts -nonewline $channel $data
close $channel

# The emulator takes 16 MiB in some 40 ms: 100 of its transfers, spread over
# the load, complete 12 ms late, so that the load lasts over a second.
proc slowBoard {} {
    for {set k 1} {$k <= 100} {incr k} {
        trameursim::fault request late -code DirectTransfer -ordinal [expr {$k * 40}] \
            -delay 12
    }
}

# What the run saw: the ticker's largest gap, the bar at each progress call,
# the stream's status and the window's last words at its end.
proc tick {} {
    set now [clock milliseconds]
    set ::gap [expr {max($::gap, $now - $::lastTick)}]
    set ::lastTick $now
    set ::ticker [after 20 tick]
}
proc startTicker {} {
    set ::gap 0
    set ::lastTick [clock milliseconds]
    set ::ticker [after 20 tick]
}

proc sawProgress {command code result op} {
    lappend ::values [.f.bar cget -value]
    set fraction [expr {double([.f.bar cget -value]) / [.f.bar cget -maximum]}]
    foreach hook $::onProgress {
        {*}$hook $fraction
    }
}
proc sawFinish {command op} {
    set ::status [trameur::status [lindex $command 1]]
}
proc sawFinished {command code result op} {
    after cancel $::ticker
    set ::ended [clock milliseconds]
    set ::gap [expr {max($::gap, $::ended - $::lastTick)}]
    set ::bar [list [.f.bar cget -value] [.f.bar cget -maximum]]
    set ::words [.f.state cget -text]
    set ::finished 1
}

# The screenshot, once the bar is part-way: taken by a child process, so that
# the event loop goes on meanwhile.
proc shoot {fraction} {
    if {$fraction < 0.4 || [info exists ::shooting]} {
        return
    }
    update idletasks
    set ::shooting [open |[list $::import -window [winfo id .] png:$::screenshot 2>@1] r]
    fileevent $::shooting readable {
        if {[eof $::shooting]} {
            catch {close $::shooting} ::shot
            set ::shotDone 1
        } else {
            append ::shot [read $::shooting]
        }
    }
}
proc pressCancel {fraction} {
    if {$fraction >= 0.25 && ![info exists ::pressedAt]} {
        set ::pressedAt [.f.bar cget -value]
        .f.cancel invoke
    }
}

# Until the load's end; one refused at once, or that does not end within
# 30 s, ends with no status.
proc awaitEnd {} {
    set ::status {}
    set ::finished {}
    if {$::token ne ""} {
        set watchdog [after 30000 {set ::finished timeout}]
        vwait ::finished
        after cancel $watchdog
    }
    if {$::finished ne "1"} {
        after cancel $::ticker
        set ::ended [clock milliseconds]
        set ::bar [list [.f.bar cget -value] [.f.bar cget -maximum]]
        set ::words [.f.state cget -text]
        puts "the load did not end: $::words"
    }
}

# The image's first bytes are the file's, and what follows them only zeros.
proc imageHolds {bytes image} {
    set n [string length $bytes]
    expr {[string equal [string range $image 0 [expr {$n - 1}]] $bytes]
          && [string trimleft [string range $image $n end] \x00] eq ""}
}

# The first load, from the command line, as a user starts it.
slowBoard
set values {}
set onProgress shoot
startTicker
set started [clock milliseconds]
set argv [list $path]
source $example
set argv {}
# The example's procedures exist now; the stream's calls come from the event
# loop, not yet turning.
trace add execution progress leave sawProgress
trace add execution finished enter sawFinish
trace add execution finished leave sawFinished
awaitEnd
if {[info exists shooting] && ![info exists shotDone]} {
    vwait shotDone
}
puts "load of $size bytes: [expr {$ended - $started}] ms, [llength $values] progress calls,\
      largest gap between ticks $gap ms"

test tk.window-1.1 {the event loop kept turning during a load of over a second} -body {
    list [expr {$ended - $started >= 1000}] [expr {$gap <= 100}]
} -result {1 1}

test tk.window-1.2 {the bar moved on step by step and reached its maximum} -body {
    list [expr {[llength $values] >= 50}] [expr {[lsort -integer $values] eq $values}] $bar
} -result [list 1 1 [list $size $size]]

test tk.window-1.3 {the stream says done, the window too} -body {
    list [dict get $status state] [dict get $status sent] [dict get $status total] $words
} -result [list done $size $size "Done: $size bytes loaded"]

test tk.window-1.4 {the board holds the whole file} -body {
    set image [trameursim::image]
    list [string length $image] [imageHolds $data $image]
} -result [list [expr {($size + 62) / 63 * 63}] 1]

test tk.window-1.5 {a screenshot part-way, a PNG of the window's size} -body {
    set channel [open $screenshot rb]
    set head [read $channel 24]
    close $channel
    binary scan $head a8x8II magic width height
    list $shot [string equal $magic "\x89PNG\r\n\x1a\n"] [expr {[file size $screenshot] > 1000}] \
        $width $height
} -result [list {} 1 1 [winfo width .] [winfo height .]]

# The second load, cancelled by its button a quarter of the way.
trameursim::clear
slowBoard
set values {}
set onProgress pressCancel
startTicker
startLoad $path
awaitEnd
trameursim::fault clear
puts "cancelled at [dict get $status sent] of $size bytes"

test tk.window-2.1 {the stream says cancelled, with TRAMEUR CANCELLED} -body {
    list [dict get $status state] [lrange [dict get $status errorcode] 0 1] \
        [expr {[dict get $status message] ne ""}] $words
} -result [list cancelled {TRAMEUR CANCELLED} 1 "Cancelled after [dict get $status sent] bytes"]

test tk.window-2.2 {the bar stopped short, past where the button was pressed} -body {
    lassign $bar value maximum
    list [expr {$pressedAt <= $value && $value < $maximum}] $maximum
} -result [list 1 $size]

test tk.window-2.3 {the board holds a prefix of the file, the bytes sent} -body {
    set image [trameursim::image]
    set sent [dict get $status sent]
    list [expr {$sent < $size}] [expr {[string length $image] == ($sent + 62) / 63 * 63}] \
        [imageHolds [string range $data 0 [expr {$sent - 1}]] $image]
} -result {1 1 1}

# tcltest's cleanupTests would end a wish with status 0 whatever failed.
set failed $tcltest::numTests(Failed)
set passed $tcltest::numTests(Passed)
file delete $path
puts "tk.window: $passed passed, $failed failed"
exit [expr {$failed > 0 || $passed == 0}]
