# Register reads per second through the libusb driver, under umockdev, for
# LireUSB, trameur::read, an open board's read of one address and its batch
# read of 100: each measured 3 times, in turn, the median printed. Run in the tclsh that has the board plugged in:
#   TRAMEUR_DRIVER=usb TRAMEUR_USB_IDS=6666:4e01 umockdev-wrapper \
#     build/tests/usbhost/usb_board_tclsh bench/openboard_rates.tcl build/tcl
lappend auto_path [lindex $argv 0]
package require Trameur

# Reads per second of `count` runs of `script`, each of `reads` reads.
proc rate {count script {reads 1}} {
    set started [clock microseconds]
    for {set i 0} {$i < $count} {incr i} {
        uplevel #0 $script
    }
    expr {$count * $reads * 1e6 / ([clock microseconds] - $started)}
}

proc median {values} {
    lindex [lsort -real $values] [expr {[llength $values] / 2}]
}

EcrireUSB 16 42
set board [trameur::open]
# A batch of 100 reads, of 100 addresses in turn.
set addresses {}
for {set i 0} {$i < 100} {incr i} {
    lappend addresses [expr {16 + $i}]
}
# Counts chosen for about a second each. The runs take the commands in
# turn, so that a change in the machine's load reaches all alike.
set commands [list \
    LireUSB 100 {LireUSB 16} 1 \
    trameur::read 200 {trameur::read 16} 1 \
    "open board read" 2000 [list $board read 16] 1 \
    "batch of 100" 100 [list $board read {*}$addresses] 100]
set runs {}
foreach run {1 2 3} {
    foreach {name count script reads} $commands {
        dict lappend runs $name [rate $count $script $reads]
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
puts [format "batch of 100 / open board read: %.1fx" \
    [expr {[dict get $rates "batch of 100"] / [dict get $rates "open board read"]}]]
