# Modelled bus time of the register and configuration commands on the
# emulated board, at full and high speed: what the same requests would cost
# on a real USB 2.0 bus (sim/bus_time.h), read with trameursim::bustime.
# The model is deterministic: one run gives the figures.
#
#   tclsh bench/bustime.tcl ?LIBDIR? ?-reads N? ?-size BYTES?
#
# LIBDIR holds libtrameur.so and its pkgIndex.tcl (default: build/tcl beside
# this folder, or TRAMEUR_LIBDIR). -reads: register reads per command
# (default 100); -size: the configuration file (default 1 MiB). A command
# this build does not have (trameur::open, trameur::configure -frames) gives
# "n/a".
package require Tcl 8.5-

set here [file dirname [file normalize [info script]]]
set libdir [file join [file dirname $here] build tcl]
if {[info exists env(TRAMEUR_LIBDIR)]} {
    set libdir $env(TRAMEUR_LIBDIR)
}
set size [expr {1 << 20}]
set reads 100
for {set i 0} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    switch -- $word {
        -size { set size [lindex $argv [incr i]] }
        -reads { set reads [lindex $argv [incr i]] }
        default { set libdir $word }
    }
}
set auto_path [linsert $auto_path 0 $libdir]
package require Trameur
package require Trameursim

set path [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
              trameur-bustime-[pid].bin]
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
set channel [open $path rb]
set content [read $channel]
close $channel

# The first board, modelled at `speed` (as the driver answers it: 1 full, 2 high).
proc board {speed} {
    trameursim::reset
    trameursim::detach
    trameursim::attach -speed $speed
}

# Modelled microseconds of `script`, the board's clock reset after `setup`.
proc modelled {script {setup {}}} {
    uplevel #0 $setup
    trameursim::bustime -reset
    uplevel #0 $script
    set ::last [trameursim::bustime]
    return [dict get $::last microseconds]
}

# Register reads: microseconds per read, or n/a. A real driver completes
# every transfer after the call that sent it, so the data transfers here
# complete 1 ms late: a command that sends its next transfer while one is
# pending (an answer asked for beside its question) is modelled as it would
# go on the bus.
proc perRead {command} {
    trameursim::fault request late -code DirectTransfer -delay 1 -count all
    set failed [catch {readTime $command} result options]
    trameursim::fault clear
    return -options $options $result
}

proc readTime {command} {
    global reads
    switch -- $command {
        LireUSB { set script "for {set i 0} {\$i < $reads} {incr i} { LireUSB 16 }" }
        trameur::read { set script "for {set i 0} {\$i < $reads} {incr i} { trameur::read 16 }" }
        open {
            if {[info commands ::trameur::open] eq ""} {
                return n/a
            }
            set ::opened [trameur::open]
            set time [modelled "for {set i 0} {\$i < $reads} {incr i} { \$::opened read 16 }"]
            $::opened close
            return [expr {$time / $reads}]
        }
    }
    return [expr {[modelled $script] / $reads}]
}

# A configuration of the file: microseconds, or n/a when the option is unknown.
proc configuration {script} {
    global path size content
    trameursim::clear
    if {[catch {set time [modelled [string map [list @ [list $path]] $script]]} message]} {
        if {[string match {*-frames*} $message]} {
            return n/a
        }
        return -code error $message
    }
    # The image is the file padded to whole frames.
    if {[string range [trameursim::image] 0 [expr {$size - 1}]] ne $content} {
        error "$script: the board does not hold the file"
    }
    return $time
}

proc ms {us} {
    if {$us eq "n/a"} {
        return n/a
    }
    if {$us >= 1e6} {
        return [format "%.3f s" [expr {$us / 1e6}]]
    }
    return [format "%.3f ms" [expr {$us / 1000.0}]]
}

set speeds {1 full 2 high}
array set figure {}
foreach {speed name} $speeds {
    board $speed
    set frame [dict get [trameursim::bustime] frame]
    set perframe [dict get [trameursim::bustime] perframe]
    # The bus limit: the file in 64-byte bulk packets, full (micro)frames of them.
    set figure($name,limit) [expr {ceil($size / 64.0) / $perframe * $frame}]
    foreach command {LireUSB trameur::read open} {
        set figure($name,$command) [perRead $command]
        set counts($command) [expr {$figure($name,$command) eq "n/a" ? "n/a" : $::last}]
    }
    set figure($name,Configuration_PS) [configuration {Configuration_PS @}]
    set figure($name,frames1) [configuration {trameur::configure @ -frames 1}]
    set figure($name,default) [configuration {trameur::configure @}]
}
file delete $path

proc row {label key} {
    global figure
    set cells {}
    foreach name {full high} {
        lappend cells [ms $figure($name,$key)]
    }
    puts "| $label | [join $cells { | }] |"
}

proc configurationRow {label key} {
    global figure
    set cells {}
    foreach name {full high} {
        set time $figure($name,$key)
        if {$time eq "n/a"} {
            lappend cells n/a
            continue
        }
        set limit $figure($name,limit)
        lappend cells [format "%s, %.2f× the limit, %.3g%% of the bus rate" [ms $time] \
                           [expr {$time / $limit}] [expr {100.0 * $limit / $time}]]
    }
    puts "| $label | [join $cells { | }] |"
}

puts "Modelled bus time ($reads register reads per command, a file of $size bytes)"
puts ""
puts "| Measure | Full speed | High speed |"
puts "|---|---|---|"
row "`LireUSB`, per read" LireUSB
row "`trameur::read`, per read" trameur::read
row "open-board read, per read" open
row "bus limit for the file (64-byte bulk packets)" limit
configurationRow "`Configuration_PS`" Configuration_PS
configurationRow "`trameur::configure -frames 1`" frames1
configurationRow "`trameur::configure` (its default)" default
puts ""
puts "Requests per read, at either speed"
puts ""
set keys {enumerations opens controls queries transfers bulk}
puts "| Command | [join $keys { | }] |"
puts "|---|[string repeat ---| [llength $keys]]"
foreach {command label} {LireUSB `LireUSB` trameur::read `trameur::read` open "open board"} {
    set cells {}
    foreach key $keys {
        lappend cells [expr {$counts($command) eq "n/a" ? "n/a" :
                             [format %g [expr {[dict get $counts($command) $key] / double($reads)}]]}]
    }
    puts "| $label | [join $cells { | }] |"
}
puts ""

# What must hold of the model.
proc check {label holds} {
    puts "- $label: $holds"
}
proc within {name factor} {
    global figure
    if {$figure($name,default) eq "n/a"} {
        return n/a
    }
    set ratio [expr {$figure($name,default) / $figure($name,limit)}]
    return [format "%.2f× (%s)" $ratio [expr {$ratio <= $factor ? "holds" : "fails"}]]
}
proc faster {name other factor} {
    global figure
    if {$figure($name,open) eq "n/a"} {
        return n/a
    }
    set ratio [expr {$figure($name,$other) / $figure($name,open)}]
    return [format "%.1f× (%s)" $ratio [expr {$ratio >= $factor ? "holds" : "fails"}]]
}
check "high speed, the default trameur::configure within 2.5× of the bus limit" [within high 2.5]
check "full speed, the default trameur::configure within 1.5× of the bus limit" [within full 1.5]
foreach name {high full} {
    check "$name speed, open-board read at least 20× faster than trameur::read" \
        [faster $name trameur::read 20]
    check "$name speed, open-board read at least 30× faster than LireUSB" \
        [faster $name LireUSB 30]
}
