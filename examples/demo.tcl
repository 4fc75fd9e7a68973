# Drives the board through the Trameur package: reads the board's and the
# FPGA's versions, writes a few registers and reads them back, then loads a
# small configuration file into the board.
#
#   tclsh examples/demo.tcl ?LIBDIR?
#
# LIBDIR, or else the environment variable TRAMEUR_LIBDIR, is the directory of
# the built library and its pkgIndex.tcl (build/tcl in the build tree);
# without either, the installed package is used. Outside Windows the library
# drives an emulated board, and the demo also shows what that board received.
# Exits with 1 when the board did not do what it was asked.

set libdir ""
if {$argc > 0} {
    set libdir [lindex $argv 0]
} elseif {[info exists env(TRAMEUR_LIBDIR)]} {
    set libdir $env(TRAMEUR_LIBDIR)
}
if {$libdir ne ""} {
    set auto_path [linsert $auto_path 0 [file normalize $libdir]]
}
puts "Trameur [package require Trameur]"

set emulated [expr {![catch {package require Trameursim}]}]
if {$emulated} {
    puts "emulated board (Trameursim [package present Trameursim])"
    trameursim::clear
}

proc show {label byte} {
    puts [format "%-22s %3d (0x%02X)" $label $byte $byte]
}

show "board version" [LireVersion]
show "FPGA version" [LireVersionFPGA]
show "FPGA pin count" [LireNbrPinFPGA]

set failures 0

# Register numbers are decimal: 4096 is 0x1000.
foreach {address value} {16 42 17 255 4096 165 4097 0} {
    EcrireUSB $address $value
    set back [LireUSB $address]
    set verdict [expr {$back == $value ? "ok" : "MISMATCH"}]
    puts [format "register %5d <- %3d, reads back %3d  %s" $address $value $back $verdict]
    if {$back != $value} {
        incr failures
    }
}

# A small configuration file: 200 bytes, sent as a start frame and 4 data frames.
set temp /tmp
foreach name {TMPDIR TEMP TMP} {
    if {[info exists env($name)] && [file isdirectory $env($name)]} {
        set temp $env($name)
        break
    }
}
set directory [file join $temp trameur-demo-[pid]]
file mkdir $directory
set path [file join $directory fpga.bin]
set bitstream ""
for {set i 0} {$i < 200} {incr i} {
    append bitstream [binary format c [expr {($i * 37 + 11) & 0xFF}]]
}
set channel [open $path w]
fconfigure $channel -translation binary
puts -nonewline $channel $bitstream
close $channel

set loaded [Configuration_PS $path]
file delete -force $directory
if {$loaded eq "0"} {
    puts "configuration file of [string length $bitstream] bytes: sent"
} else {
    puts "configuration file of [string length $bitstream] bytes: NOT sent (no board)"
    incr failures
}

if {$emulated && [llength [trameursim::boards]] == 0} {
    puts "no emulated board is attached"
} elseif {$emulated} {
    set registerFrames 0
    set configurationFrames 0
    foreach frame [trameursim::frames] {
        if {[string length $frame] == 8} {
            incr registerFrames
        } else {
            incr configurationFrames
        }
    }
    set image [trameursim::image]
    set same [string equal [string range $image 0 [expr {[string length $bitstream] - 1}]] \
                  $bitstream]
    puts "the emulated board received $registerFrames register frames and\
          $configurationFrames configuration frames; its configuration image holds\
          [string length $image] bytes ([expr {$same ? "the file, then padding" : "NOT the file"}])"
    if {!$same} {
        incr failures
    }
}

if {$failures > 0} {
    puts "$failures step(s) failed"
    exit 1
}
