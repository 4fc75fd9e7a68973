# trameur::configure (64 frames to a transfer) and trameur::configure -frames 1
# against Configuration_PS on the emulated board: driver requests per frame,
# frames (exchanges) per second and file bytes per second, side by side in one
# run.
#
#   tclsh bench/configure.tcl ?LIBDIR? ?-size BYTES? ?-runs N?
#
# LIBDIR holds libtrameur.so and its pkgIndex.tcl (default: build/tcl beside
# this folder, or TRAMEUR_LIBDIR). Each command streams the same file -runs
# times (default 3); the median time counts.
package require Tcl 8.5-

set here [file dirname [file normalize [info script]]]
set libdir [file join [file dirname $here] build tcl]
if {[info exists env(TRAMEUR_LIBDIR)]} {
    set libdir $env(TRAMEUR_LIBDIR)
}
set size [expr {1 << 20}]
set runs 3
for {set i 0} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    switch -- $word {
        -size { set size [lindex $argv [incr i]] }
        -runs { set runs [lindex $argv [incr i]] }
        default { set libdir $word }
    }
}
set auto_path [linsert $auto_path 0 $libdir]
package require Trameur
package require Trameursim

proc median {values} {
    set sorted [lsort -real $values]
    return [lindex $sorted [expr {[llength $sorted] / 2}]]
}

# The sequence number of the driver's latest request.
proc lastRequest {} {
    return [dict get [lindex [trameursim::requests] end] sequence]
}

proc group {number} {
    set text [format %.0f $number]
    while {[regsub {^(\d+)(\d{3})} $text {\1,\2} text]} {}
    return $text
}

set path [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
              trameur-bench-[pid].bin]
set channel [open $path wb]
set block {}
for {set i 0} {$i < 4096} {incr i} {
    append block [binary format c [expr {($i * 7 + 1) & 0xFF}]]
}
for {set written 0} {$written + 4096 <= $size} {incr written 4096} {
    puts -nonewline $channel $block
}
puts -nonewline $channel [string range $block 0 [expr {$size - $written - 1}]]
close $channel
set frames [expr {$size / 63 + 2}]

set commands {
    Configuration_PS {Configuration_PS $path}
    {trameur::configure -frames 1} {trameur::configure $path -frames 1}
    trameur::configure {trameur::configure $path}
}
set figures {}
foreach {name script} $commands {
    set times {}
    for {set run 0} {$run < $runs} {incr run} {
        trameursim::reset
        trameur::version
        set before [lastRequest]
        set started [clock microseconds]
        eval $script
        lappend times [expr {([clock microseconds] - $started) / 1e6}]
        set requests [expr {[lastRequest] - $before}]
        set image [trameursim::image]
        if {[string length $image] < $size} {
            error "$name: the board holds [string length $image] bytes of $size"
        }
    }
    set seconds [median $times]
    dict set figures $name [list $seconds [expr {double($requests) / $frames}] \
                                [expr {$frames / $seconds}] [expr {$size / $seconds}] $requests]
}
file delete $path

# The request mix of each command on a small file, by operation, for the
# estimate on hardware below (the log keeps too few entries for 1 MiB).
set small [file join [file dirname $path] trameur-bench-small-[pid].bin]
set channel [open $small wb]
puts -nonewline $channel [string range $block 0 629]
close $channel
set mixes {}
foreach {name script} [string map [list {$path} {$small}] $commands] {
    trameursim::reset
    trameursim::clear
    eval $script
    set mix {}
    foreach request [trameursim::requests] {
        dict incr mix [dict get $request operation]
    }
    dict set mixes $name $mix
}
file delete $small
set old [dict get $figures Configuration_PS]
set one [dict get $figures {trameur::configure -frames 1}]
set new [dict get $figures trameur::configure]
puts "File: [group $size] bytes, $frames frames; median of $runs runs (Tcl [info patchlevel])"
puts ""
puts "| Measure | Configuration_PS | trameur::configure -frames 1 | trameur::configure | Ratio, -frames 1 / Configuration_PS | Ratio, default / -frames 1 |"
puts "|---|---|---|---|---|---|"
puts [format "| Time, s | %.3f | %.3f | %.4f | %.1f x faster | %.1f x faster |" [lindex $old 0] \
          [lindex $one 0] [lindex $new 0] [expr {[lindex $old 0] / [lindex $one 0]}] \
          [expr {[lindex $one 0] / [lindex $new 0]}]]
puts "| Driver requests | [group [lindex $old 4]] | [group [lindex $one 4]] | [group [lindex $new 4]] | | |"
puts [format "| Driver requests per frame | %.3f | %.3f | %.3f | %.1f x fewer | %.1f x fewer |" \
          [lindex $old 1] [lindex $one 1] [lindex $new 1] [expr {[lindex $old 1] / [lindex $one 1]}] \
          [expr {[lindex $one 1] / [lindex $new 1]}]]
foreach {label at} {{Frames (exchanges) per second} 2 {File bytes per second} 3} {
    puts "| $label | [group [lindex $old $at]] | [group [lindex $one $at]] |\
            [group [lindex $new $at]] | [format %.1f [expr {[lindex $one $at] / [lindex $old $at]}]] x |\
            [format %.1f [expr {[lindex $new $at] / [lindex $one $at]}]] x |"
}

# On paper, for a real board: milliseconds per kind of work, as assumed in
# bench/README.md (a control transfer that reaches the bus, a query the driver
# answers itself, a 64-byte bulk OUT, and the SetupAPI walks, file opens
# and closes of an open).
set costs {ControlRequest 0.5 query 0.03 DirectTransfer 0.25 BufferedTransfer 0.25}
# An exchange walks SetupAPI five times for its two opens: 2.5 walks an open.
set openCost [expr {2.5 * 0.3 + 0.5 + 0.5}]
puts ""
puts "On hardware, on paper (ms: control 0.5, query 0.03, bulk OUT 0.25, per open 1.75 of SetupAPI and files):"
puts ""
puts "| Command | Requests for 630 bytes (12 frames) | Estimate for [group $size] bytes |"
puts "|---|---|---|"
# A stream with one frame to a transfer, as the estimate assumes.
foreach name {Configuration_PS {trameur::configure -frames 1}} {
    set mix [dict get $mixes $name]
    set ms 0.0
    set opens [expr {[dict exists $mix DeviceName] ? [dict get $mix DeviceName] : 0}]
    dict for {operation count} $mix {
        set cost [expr {[dict exists $costs $operation] ? [dict get $costs $operation]
                        : [dict get $costs query]}]
        set ms [expr {$ms + $count * $cost}]
    }
    set ms [expr {$ms + $opens * $openCost}]
    # Scaled by frames: 12 in the small file.
    set seconds [expr {$ms / 12.0 * $frames / 1000.0}]
    if {$name ne "Configuration_PS"} {
        # One open for the whole stream: only the transfers scale.
        set transfers [expr {[dict exists $mix DirectTransfer] ? [dict get $mix DirectTransfer] : 0}]
        set seconds [expr {($ms - $transfers * 0.25) / 1000.0 + $frames * 0.25 / 1000.0}]
    }
    puts [format "| %s | %s | %.1f s |" $name [lsort -stride 2 $mix] $seconds]
}
