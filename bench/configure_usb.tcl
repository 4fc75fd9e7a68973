# Configuration_PS, trameur::configure -frames 1 and trameur::configure (64
# frames to a transfer), each of the last two with one transfer at a time
# (-queue 1) and with the default transfers in flight, and an open board's
# configure, through the package's libusb driver, against the board played
# at the USB level under umockdev: frames per second, median of -runs runs
# each. Run in the tclsh that has the board plugged in:
#
#   TRAMEUR_DRIVER=usb TRAMEUR_USB_IDS=6666:4e01 umockdev-wrapper \
#     build/tests/usbhost/usb_board_tclsh bench/configure_usb.tcl ?LIBDIR? \
#     ?-size BYTES? ?-oldsize BYTES? ?-runs N?
#
# LIBDIR holds the package (default: build/tcl beside this folder). The
# trameur::configure runs stream -size bytes (default 1 MiB); Configuration_PS,
# which opens the board for every frame, streams -oldsize bytes (default
# 64 KiB): its rate does not depend on the size, and 1 MiB would take minutes
# a run.
package require Tcl 8.5-

set here [file dirname [file normalize [info script]]]
set libdir [file join [file dirname $here] build tcl]
set size [expr {1 << 20}]
set oldSize [expr {1 << 16}]
set runs 3
for {set i 0} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    switch -- $word {
        -size { set size [lindex $argv [incr i]] }
        -oldsize { set oldSize [lindex $argv [incr i]] }
        -runs { set runs [lindex $argv [incr i]] }
        default { set libdir $word }
    }
}
set auto_path [linsert $auto_path 0 $libdir]
package require Trameur

proc median {values} {
    set sorted [lsort -real $values]
    return [lindex $sorted [expr {[llength $sorted] / 2}]]
}

proc group {number} {
    set text [format %.0f $number]
    while {[regsub {^(\d+)(\d{3})} $text {\1,\2} text]} {}
    return $text
}

proc file_of {size} {
    set path [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
                  trameur-usb-bench-[pid]-$size.bin]
    set block {}
    for {set i 0} {$i < 4096} {incr i} {
        append block [binary format c [expr {($i * 7 + 1) & 0xFF}]]
    }
    set channel [open $path wb]
    for {set written 0} {$written + 4096 <= $size} {incr written 4096} {
        puts -nonewline $channel $block
    }
    puts -nonewline $channel [string range $block 0 [expr {$size - $written - 1}]]
    close $channel
    return $path
}

set big [file_of $size]
set small [file_of $oldSize]
# Name, file, its size, script.
set board [trameur::open]
set commands [list \
    Configuration_PS $small $oldSize {expr {[Configuration_PS $path] == 0 ? $size : -1}} \
    {trameur::configure -frames 1 -queue 1} $big $size \
    {trameur::configure $path -frames 1 -queue 1} \
    {trameur::configure -frames 1} $big $size {trameur::configure $path -frames 1} \
    {trameur::configure -queue 1} $big $size {trameur::configure $path -queue 1} \
    trameur::configure $big $size {trameur::configure $path} \
    {$b configure} $big $size {$::board configure $path}]
set rates {}
puts "Through the libusb driver under umockdev, median of $runs runs (Tcl [info patchlevel])"
puts ""
puts "| Command | File, bytes | Frames | Median time, s | Frames/s |"
puts "|---|---|---|---|---|"
trameur::version
foreach {name path size script} $commands {
    set times {}
    for {set run 0} {$run < $runs} {incr run} {
        set started [clock microseconds]
        set got [eval $script]
        lappend times [expr {([clock microseconds] - $started) / 1e6}]
        if {$got != $size} {
            error "$name: $got bytes of $size"
        }
    }
    set frames [expr {$size / 63 + 2}]
    set seconds [median $times]
    dict set rates $name [expr {$frames / $seconds}]
    puts [format "| %s | %s | %s | %.3f | %s |" $name [group $size] [group $frames] $seconds \
              [group [expr {$frames / $seconds}]]]
}
$board close
file delete $big $small
set ratio [expr {[dict get $rates trameur::configure] / [dict get $rates {trameur::configure -frames 1}]}]
puts ""
puts [format "trameur::configure: %.1f x the frames/s of -frames 1, %.0f x those of Configuration_PS" \
          $ratio [expr {[dict get $rates trameur::configure] / [dict get $rates Configuration_PS]}]]
puts [format "queue by default against -queue 1: %.2f x at -frames 1, %.2f x at the default -frames" \
          [expr {[dict get $rates {trameur::configure -frames 1}] / \
                     [dict get $rates {trameur::configure -frames 1 -queue 1}]}] \
          [expr {[dict get $rates trameur::configure] / [dict get $rates {trameur::configure -queue 1}]}]]
