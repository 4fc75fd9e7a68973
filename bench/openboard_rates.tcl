# Register reads per second through the libusb driver, under umockdev, for
# LireUSB, trameur::read and an open board's read: each measured 3 times,
# in turn, the median printed. Run in the tclsh that has the board plugged in:
#   TRAMEUR_DRIVER=usb TRAMEUR_USB_IDS=6666:4e01 umockdev-wrapper \
#     build/tests/usbhost/usb_board_tclsh bench/openboard_rates.tcl build/tcl
lappend auto_path [lindex $argv 0]
package require Trameur

# Reads per second of `count` runs of `script`.
proc rate {count script} {
    set started [clock microseconds]
    for {set i 0} {$i < $count} {incr i} {
        uplevel #0 $script
    }
    expr {$count * 1e6 / ([clock microseconds] - $started)}
}

proc median {values} {
    lindex [lsort -real $values] [expr {[llength $values] / 2}]
}

EcrireUSB 16 42
set board [trameur::open]
# Counts chosen for about a second each. The runs take the commands in
# turn, so that a change in the machine's load reaches all three alike.
set commands [list \
    LireUSB 100 {LireUSB 16} \
    trameur::read 200 {trameur::read 16} \
    "open board read" 2000 [list $board read 16]]
set runs {}
foreach run {1 2 3} {
    foreach {name count script} $commands {
        dict lappend runs $name [rate $count $script]
    }
}
$board close
set rates {}
dict for {name measured} $runs {
    dict set rates $name [median $measured]
    puts [format "%-16s %8.0f reads/s (runs: %s)" $name [median $measured] \
        [join [lmap r $measured {format %.0f $r}] " "]]
}
puts [format "open board / trameur::read: %.1fx; open board / LireUSB: %.1fx" \
    [expr {[dict get $rates "open board read"] / [dict get $rates trameur::read]}] \
    [expr {[dict get $rates "open board read"] / [dict get $rates LireUSB]}]]
