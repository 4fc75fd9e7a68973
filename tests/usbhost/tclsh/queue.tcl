# Transfers in flight through the libusb driver, against the board played at
# the USB level: configuration at every depth gives the board's frame log and
# image of -queue 1, a stall at each queued position is told as the log has
# it, and register batches read and write what single reads and writes do.
# Prints one line per check and exits with the count of those that failed.
source [file join [file dirname [info script]] checks.tcl]

proc pattern {count} {
    set bytes {}
    for {set i 0} {$i < $count} {incr i} {
        append bytes [binary format c [expr {($i * 7 + 1) & 0xFF}]]
    }
    return $bytes
}

proc write {name bytes} {
    set path [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
        trameur-usb-queue-[pid]-$name]
    set channel [open $path wb]
    puts -nonewline $channel $bytes
    close $channel
    lappend ::paths $path
    return $path
}

# Streams with the options, and gives the board's frames of the stream.
proc frames {script} {
    set from [usbtest::framecount]
    uplevel 1 $script
    usbtest::frames $from
}

# 2,102 frames: several of 64 frames a transfer, and 1024-frame ones.
set bytes [pattern [expr {63 * 2100 + 17}]]
set path [write big.bin $bytes]
set wrong {}
foreach frames {1 64 1024} {
    set one [frames {trameur::configure $path -frames $frames -queue 1}]
    set image [string range [usbtest::image] 0 [expr {[string length $bytes] - 1}]]
    if {$image ne $bytes || [string length $one] != 2102 * 64} {
        lappend wrong $frames 1
    }
    foreach queue {2 7 128 default} {
        set option [expr {$queue eq "default" ? {} : [list -queue $queue]}]
        if {[frames {trameur::configure $path -frames $frames {*}$option}] ne $one} {
            lappend wrong $frames $queue
        }
    }
}
set board [trameur::open]
foreach queue {1 7 default} {
    set option [expr {$queue eq "default" ? {} : [list -queue $queue]}]
    if {[frames {$board configure $path {*}$option}] ne $one} {
        lappend wrong open $queue
    }
}
$board close
check depths $wrong {}

# A stall at each transfer of -frames 1 -queue 4 (12 frames): the board has
# every frame before it and none after; the frames queued behind it were
# held by the halted endpoint, and are told as not sent. Each command's
# close of the board releases it, which clears the halt.
set small [write small.bin [pattern 630]]
set wrong {}
for {set position 0} {$position < 12} {incr position} {
    usbtest::stall 1 $position
    set from [usbtest::framecount]
    catch {trameur::configure $small -frames 1 -queue 4} message options
    set code [dict get $options -errorcode]
    set got [expr {[usbtest::framecount] - $from}]
    set behind [expr {min(3, 11 - $position)}]
    set frame [expr {$position + 1}]
    set expected [list TRAMEUR FRAME $frame OUT ERROR_GEN_FAILURE]
    if {$behind > 0} {
        lappend expected QUEUED [expr {$frame + 1}] 0 0 $behind
    }
    if {$code ne $expected || $got != $position} {
        lappend wrong [list $position $code $got]
    }
}
check stalls $wrong {}

# Batches against single reads and writes.
set board [trameur::open]
set addresses {}
set pairs {}
for {set i 0} {$i < 100} {incr i} {
    lappend addresses [expr {0x100 + $i}]
    lappend pairs [expr {0x100 + $i}] [expr {($i * 3 + 5) & 0xFF}]
}
$board write $pairs
set singles [lmap address $addresses {$board read $address}]
check batch-read [list [$board read {*}$addresses] [llength $singles]] [list $singles 100]
check batch-write [expr {$singles eq [lmap {a v} $pairs {set v}]}] 1
check one-address [list [$board read 0x100] [$board write 0x100 9] [$board read 0x100]] {5 {} 9}

# A stalled frame in a batch write at each position: the positions before it
# were written, none after it. Not at the last one: with nothing behind it
# to withdraw, the halt would stay while the board is open.
set wrong {}
for {set position 0} {$position < 7} {incr position} {
    set writes {}
    for {set i 0} {$i < 8} {incr i} {
        $board write [expr {0x200 + $i}] 0
        lappend writes [expr {0x200 + $i}] [expr {$position * 16 + $i + 1}]
    }
    usbtest::stall 1 $position
    catch {$board write $writes} message options
    set code [dict get $options -errorcode]
    set written {}
    for {set i 0} {$i < $position} {incr i} {
        lappend written $i
    }
    set values [lmap {a v} $writes {$board read $a}]
    set expected [lmap {a v} $writes {expr {$a - 0x200 < $position ? $v : 0}}]
    if {[lrange $code 0 5] ne [list TRAMEUR BATCH WRITE $position $written $position] ||
            $values ne $expected} {
        lappend wrong [list $position $code $values]
    }
}
check batch-stalls $wrong {}
$board close
file delete {*}$paths
exit $failed
