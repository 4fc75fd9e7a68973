# Modelled bus time of the register and configuration commands on the three
# emulated boards (trameursim::attach -profile): full speed with 64-byte bulk
# packets, high speed with 512-byte ones, and the default board, high speed
# with 64-byte packets (outside USB 2.0 for bulk). What the same requests
# would cost on a real USB 2.0 bus (sim/bus_time.h), read with
# trameursim::bustime. The model is deterministic: one run gives the figures.
# Configuration goes on at each depth of its queue of transfers in flight
# (-queue), on a board already open and with trameur::configure, which opens
# the board itself.
#
#   tclsh bench/bustime.tcl ?LIBDIR? ?-reads N? ?-size BYTES?
#
# LIBDIR holds libtrameur.so and its pkgIndex.tcl (default: build/tcl beside
# this folder, or TRAMEUR_LIBDIR). -reads: register reads per command
# (default 100); -size: the configuration file (default 1 MiB).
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

# The boards, by profile: the speed the driver answers (1 full, 2 high) and
# the bulk packet size, for a build whose attach has no -profile.
array set profiles {full64 {1 64} high512 {2 512} high64 {2 64}}
proc board {profile} {
    trameursim::reset
    trameursim::detach
    if {[catch {trameursim::attach -profile $profile}]} {
        lassign $::profiles($profile) speed packet
        set size [string range [format %04x $packet] 2 3][string range [format %04x $packet] 0 1]
        trameursim::attach -speed $speed -configuration \
            0902200001010080320904000002ff00000007050102${size}0007058102${size}00
    }
}

# Bulk packets of `size` bytes in one (micro)frame of the board's clock: from
# its bytes and the overhead of a transaction, or, on a build whose bustime
# has no such keys, the 64-byte packets it gives, a larger packet taking one
# place per 64 bytes.
proc perFrame {size} {
    set figures [trameursim::bustime]
    if {[dict exists $figures framebytes]} {
        return [expr {[dict get $figures framebytes] / ([dict get $figures overhead] + $size)}]
    }
    return [expr {[dict get $figures perframe] / (($size + 63) / 64)}]
}

# The bus limit for the file: its bytes in `size`-byte bulk packets, whole
# (micro)frames of them back to back.
proc limit {packet} {
    global size
    set frame [dict get [trameursim::bustime] frame]
    return [expr {ceil($size / double($packet)) / [perFrame $packet] * $frame}]
}

# Modelled microseconds of `script`, the board's clock reset after `setup`.
proc modelled {script {setup {}}} {
    uplevel #0 $setup
    trameursim::bustime -reset
    uplevel #0 $script
    set ::last [trameursim::bustime]
    return [dict get $::last microseconds]
}

# Register reads: microseconds per read. A real driver completes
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
            set ::opened [trameur::open]
            set time [modelled "for {set i 0} {\$i < $reads} {incr i} { \$::opened read 16 }"]
            $::opened close
            return [expr {$time / $reads}]
        }
    }
    return [expr {[modelled $script] / $reads}]
}

# A configuration of the file: microseconds. `open`: the script runs on a
# board already open, $::opened, whose open is not counted.
proc configuration {script {open 0}} {
    global path size content
    trameursim::clear
    set script [string map [list @ [list $path]] $script]
    if {$open} {
        set ::opened [trameur::open]
        set time [modelled $script]
        $::opened close
    } else {
        set time [modelled $script]
    }
    # The image is the file padded to whole frames.
    if {[string range [trameursim::image] 0 [expr {$size - 1}]] ne $content} {
        error "$script: the board does not hold the file"
    }
    return $time
}

proc ms {us} {
    if {$us >= 1e6} {
        return [format "%.3f s" [expr {$us / 1e6}]]
    }
    return [format "%.3f ms" [expr {$us / 1000.0}]]
}

set boards {full64 high512 high64}
# The depths of the configuration queue reported, beside its default.
set depths {1 2 4 16 64 128}
array set figure {}
foreach name $boards {
    board $name
    lassign $profiles($name) speed packet
    set figure($name,packet) $packet
    set figure($name,limit) [limit $packet]
    set figure($name,limit64) [limit 64]
    foreach command {LireUSB trameur::read open} {
        set figure($name,$command) [perRead $command]
        set counts($name,$command) $::last
    }
    set figure($name,Configuration_PS) [configuration {Configuration_PS @}]
    set figure($name,frames1) [configuration {trameur::configure @ -frames 1}]
    set figure($name,default) [configuration {trameur::configure @}]
    set figure($name,frames1024) [configuration {trameur::configure @ -frames 1024}]
    set figure($name,opendefault) [configuration {$::opened configure @} 1]
    foreach depth $depths {
        set figure($name,q$depth) [configuration "trameur::configure @ -queue $depth"]
        set figure($name,openq$depth) [configuration "\$::opened configure @ -queue $depth" 1]
    }
}
file delete $path

proc row {label key} {
    global figure boards
    set cells {}
    foreach name $boards {
        lappend cells [ms $figure($name,$key)]
    }
    puts "| $label | [join $cells { | }] |"
}

# A configuration's time against its board's bus limit and, where the
# board's packets are larger, against the limit for 64-byte packets.
proc configurationRow {label key} {
    global figure boards
    set cells {}
    foreach name $boards {
        set time $figure($name,$key)
        set cell [format "%s, %.2f× the limit" [ms $time] [expr {$time / $figure($name,limit)}]]
        if {$figure($name,packet) != 64} {
            append cell [format " (%.2f× the 64-byte one)" [expr {$time / $figure($name,limit64)}]]
        }
        lappend cells $cell
    }
    puts "| $label | [join $cells { | }] |"
}

puts "Modelled bus time ($reads register reads per command, a file of $size bytes)"
puts ""
puts "| Measure | full64: full speed, 64-byte | high512: high speed, 512-byte | high64: high speed, 64-byte (default) |"
puts "|---|---|---|---|"
row "`LireUSB`, per read" LireUSB
row "`trameur::read`, per read" trameur::read
row "open-board read, per read" open
row "bus limit for the file, the board's bulk packets" limit
row "bus limit for the file, 64-byte bulk packets" limit64
configurationRow "`Configuration_PS`" Configuration_PS
configurationRow "`trameur::configure -frames 1`" frames1
configurationRow "`trameur::configure` (its default)" default
configurationRow "`trameur::configure -frames 1024`" frames1024
configurationRow "an open board's `configure` (its default)" opendefault
puts ""
puts "Configuration by transfers in flight (`-queue`): an open board's `configure`, then"
puts "`trameur::configure` with, in parentheses, what its own open and close add"
puts ""
puts "| `-queue` | full64: full speed, 64-byte | high512: high speed, 512-byte | high64: high speed, 64-byte (default) |"
puts "|---|---|---|---|"
proc depthCell {name open whole} {
    global figure
    set time $figure($name,$open)
    set limit [expr {$figure($name,packet) == 64 ? "limit" : "limit64"}]
    return [format "%s, %.2f× the %s; %s (+%s)" [ms $time] \
                [expr {$time / $figure($name,$limit)}] \
                [expr {$limit eq "limit" ? "limit" : "64-byte limit"}] \
                [ms $figure($name,$whole)] [ms [expr {$figure($name,$whole) - $time}]]]
}
foreach depth [concat $depths default] {
    set cells {}
    foreach name $boards {
        if {$depth eq "default"} {
            lappend cells [depthCell $name opendefault default]
        } else {
            lappend cells [depthCell $name openq$depth q$depth]
        }
    }
    puts "| [expr {$depth eq "default" ? "its default" : $depth}] | [join $cells { | }] |"
}
puts ""
puts "Requests per read"
puts ""
set keys {enumerations opens controls queries transfers bulk}
puts "| Board, command | [join $keys { | }] |"
puts "|---|[string repeat ---| [llength $keys]]"
foreach name $boards {
    foreach {command label} {LireUSB `LireUSB` trameur::read `trameur::read` open "open board"} {
        set cells {}
        foreach key $keys {
            lappend cells [format %g [expr {[dict get $counts($name,$command) $key] / double($reads)}]]
        }
        puts "| $name, $label | [join $cells { | }] |"
    }
}
puts ""

# What must hold of the model.
proc check {label holds} {
    puts "- $label: $holds"
}
proc within {name key limit factor} {
    global figure
    set ratio [expr {$figure($name,$key) / $figure($name,$limit)}]
    return [format "%.2f× (%s)" $ratio [expr {$ratio <= $factor ? "holds" : "fails"}]]
}
proc faster {name other factor} {
    global figure
    set ratio [expr {$figure($name,$other) / $figure($name,open)}]
    return [format "%.1f× (%s)" $ratio [expr {$ratio >= $factor ? "holds" : "fails"}]]
}
check "high64, the default trameur::configure within 2.5× of the bus limit" \
    [within high64 default limit 2.5]
check "full64, the default trameur::configure within 1.5× of the bus limit" \
    [within full64 default limit 1.5]
check "full64, an open board's default configure within 1.05× of the bus limit" \
    [within full64 opendefault limit 1.05]
check "high512, an open board's default configure within 1.5× of the 64-byte bus limit" \
    [within high512 opendefault limit64 1.5]
check "high64, an open board's default configure within 1.1× of the bus limit" \
    [within high64 opendefault limit 1.1]
foreach name $boards {
    check "$name, open-board read at least 20× faster than trameur::read" \
        [faster $name trameur::read 20]
    check "$name, open-board read at least 30× faster than LireUSB" \
        [faster $name LireUSB 30]
}

# ---- Register batches ----
# An open board's read of many addresses in one batch against as many
# single reads on the open board, per board, the data transfers 1 ms late
# as for perRead: the batch keeps several questions and answers in flight.
proc batchFigures {} {
    global boards reads
    puts ""
    puts "Register batches ($reads reads on an open board)"
    puts ""
    puts "| Board | $reads single reads | one batch of $reads | faster |"
    puts "|---|---|---|---|"
    set ratios {}
    foreach name $boards {
        board $name
        set opened [trameur::open]
        trameursim::fault request late -code DirectTransfer -delay 1 -count all
        trameursim::bustime -reset
        for {set i 0} {$i < $reads} {incr i} {
            $opened read 16
        }
        set single [dict get [trameursim::bustime -reset] microseconds]
        $opened read {*}[lrepeat $reads 16]
        set batch [dict get [trameursim::bustime -reset] microseconds]
        trameursim::fault clear
        $opened close
        set ratio [expr {$single / $batch}]
        lappend ratios $name $ratio
        puts [format "| %s | %s | %s | %.1f× |" $name [ms $single] [ms $batch] $ratio]
    }
    puts ""
    foreach {name ratio} $ratios {
        check "$name, a batch of $reads reads at least 10× faster than single open-board reads" \
            [format "%.1f× (%s)" $ratio [expr {$ratio >= 10 ? "holds" : "fails"}]]
    }
}
batchFigures
